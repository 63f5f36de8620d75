#include "logging/log_thread.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include "logging/log_format.h"
#include "logging/log_settings.h"
#include "logging/render.h"
#include "platform/heap.h"
#include "platform/time_text.h"

namespace logging {

namespace {

std::atomic<BeforeWriteHook> before_write_hook{nullptr};

// The reason given when the log's file no longer has a name.
constexpr const char* kFileGoneReason = "The file no longer exists: it, or the folder that held it, was deleted";

// How many names OpenFN tries for one stamp and suffix before it gives up.
constexpr uint32_t kMaxNameTries = 9999;

// "YYYYMMDD_hhmmss ": every field zero-filled to its width and never cut.
std::string TimeStamp(const platform::LocalTime& t) {
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%.4d%.2d%.2d_%.2d%.2d%.2d ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return stamp;
}

}  // namespace

void SetBeforeWriteHook(BeforeWriteHook hook) { before_write_hook.store(hook); }

TLogThread::TLogThread()
    : format_(LogFormat.load(std::memory_order_relaxed)), size_(DMADataSize.load(std::memory_order_relaxed)) {}

TLogThread::~TLogThread() {
  // The end-of-queue count: the body's take that finds the queue empty
  // consumes it and ends the loop.
  hItemSem.Release(1);
  // Start (a no-op once started) and wait, without asking for termination
  // first: the thread base skips the body of a thread that sees a
  // termination request before it begins, which would leave the queue
  // unwritten. The body never reads the request, so the wait ends at the
  // end-of-queue count (or at once when the body has already ended). When
  // no thread can be made there is nothing to wait for.
  bool started = true;
  try {
    Start();
  } catch (...) {
    started = false;
  }
  if (started) {
    WaitFor();
    EndThread();
  }
  // Every byte the log holds reaches the disk before the worker's final
  // record says the run is complete.
  if (LogFil) {
    try {
      LogFil->Sync();
    } catch (const platform::FileError& e) {
      if (Record) Record->SetWriteError(e.what());
      PostText(e.what());
    }
  }
  // A body that ended early (a failed write, an unknown format) left buffers
  // behind; they are still ours to free.
  for (void* item : Items) platform::FreeZeroed(item);
  Items.clear();
  LogFil.reset();
}

void TLogThread::OpenFN(const std::string& Suffix) {
  const int32_t format = LogFormat.load(std::memory_order_relaxed);
  // The file holds this format for its whole life, whatever LogFormat holds
  // later (a Go that follows a failed Stop rewrites it while this writer
  // still has buffers to write).
  format_.store(format, std::memory_order_relaxed);
  size_.store(DMADataSize.load(std::memory_order_relaxed), std::memory_order_relaxed);
  const std::string stem = TimeStamp(platform::GetLocalTime()) + Suffix;
  const std::string ending(FileNameEnding(format));
  if (format == kFormatNone) {
    LogFil.reset();
    return;
  }
  // A log is never overwritten: a name already taken (a run started within
  // the same second, a clock set back) gets " (2)", " (3)", ... before the
  // ending. The exclusive create decides, so two runs racing to one name
  // never share it.
  std::string name = stem + ending;
  // Created and held open as one step: the file written is the file
  // created, whatever appears under its name later.
  for (uint32_t n = 2; !(LogFil = platform::LogFile::CreateNew(name)); ++n) {
    if (n > kMaxNameTries) {
      throw platform::FileError("Cannot create file \"" + name + "\". Every name up to (" +
                                    std::to_string(kMaxNameTries) + ") is taken",
                                EEXIST);
    }
    name = stem + " (" + std::to_string(n) + ")" + ending;
  }
  if (name != stem + ending) {
    PostText("Log file \"" + stem + ending + "\" exists; logging to \"" + name + "\".");
  }
  file_name_ = LogFil->FullName();
  const std::string_view header = Header(format);
  if (!header.empty()) {
    const std::string ansi = platform::Utf8ToAnsi(header);
    LogFil->Write(ansi.data(), ansi.size());
    if (Progress) Progress->bytes_written.fetch_add(ansi.size(), std::memory_order_relaxed);
  }
  if (Record) {
    const std::string failure = Record->LogCreated(file_name_);
    if (!failure.empty()) PostText(failure);
  }
}

void TLogThread::PutItem(void* NewItem) {
  size_t depth;
  {
    platform::MutexLock lock(hItemMutex);
    Items.push_back(NewItem);
    depth = Items.size();
    if (Progress) {
      Progress->queued.store(depth, std::memory_order_relaxed);
      if (depth > Progress->deepest.load(std::memory_order_relaxed)) {
        Progress->deepest.store(depth, std::memory_order_relaxed);
      }
    }
  }
  platform::PostNotice(hDepthWnd, platform::WM_QUEUEDEPTH, 0, static_cast<intptr_t>(depth));
  hItemSem.Release(1);
}

void* TLogThread::GetItem() {
  if (!hItemSem.Wait(platform::kInfinite)) return nullptr;
  void* item = nullptr;
  size_t depth = 0;
  {
    platform::MutexLock lock(hItemMutex);
    if (!Items.empty()) {
      item = Items.front();
      Items.pop_front();
      depth = Items.size();
      if (Progress) Progress->queued.store(depth, std::memory_order_relaxed);
    }
  }
  if (item != nullptr) {
    platform::PostNotice(hDepthWnd, platform::WM_QUEUEDEPTH, 0, static_cast<intptr_t>(depth));
  }
  return item;
}

void TLogThread::Execute() {
  SetName("TLogThread");
  LogRenderState state;
  // One output string for the whole run; its capacity is kept between buffers.
  std::string out;
  while (void* item = GetItem()) {
    // The buffer is released on every path once its bytes are written.
    const std::unique_ptr<void, void (*)(void*)> buffer(item, platform::FreeZeroed);
    const int32_t format = format_.load(std::memory_order_relaxed);
    const uint32_t size = size_.load(std::memory_order_relaxed);
    // The bytes to append: the buffer itself for Raw, else its text.
    const char* bytes = out.data();
    size_t count = 0;
    switch (format) {
      case kFormatNone:
        break;
      case kFormatRaw:
        bytes = static_cast<const char*>(item);
        count = size;
        break;
      case kFormatSingleSample:
      case kFormatAllChannels:
      case kFormatClearAll:
        RenderBuffer(state, out, format, item, size);
        bytes = out.data();
        count = out.size();
        break;
      default:
        PostText("Invalid log format #" + std::to_string(format) + ".");
        Terminate();
        return;
    }
    if (count != 0 && LogFil) {
      try {
        if (const BeforeWriteHook hook = before_write_hook.load()) hook(count);
        LogFil->Write(bytes, count);
        // Bytes written to a file that was deleted (or whose folder was)
        // reach nobody: that ends the log as a failed write does.
        if (LogFil->IsGone()) {
          throw platform::FileError("Error writing file \"" + file_name_ + "\". " + kFileGoneReason, ENOENT);
        }
        if (Progress) Progress->bytes_written.fetch_add(count, std::memory_order_relaxed);
      } catch (const platform::FileError& e) {
        // Disk full, file too large, the file deleted: say so once, then
        // stop writing. The file ends at the last whole buffer (a write that
        // failed part way is cut back); later buffers stay queued and the
        // climbing depth lets the window halt the run.
        if (Record) Record->SetWriteError(e.what());
        PostText(e.what());
        return;
      }
    }
    out.clear();
    if (Progress) Progress->buffers_written.fetch_add(1, std::memory_order_relaxed);
  }
}

void TLogThread::PostText(const std::string& text) {
  if (Record) Record->AddLine(text);
  platform::PostText(platform::MainWindow(), text);
}

}  // namespace logging
