#include "logging/log_thread.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "logging/log_format.h"
#include "logging/log_settings.h"
#include "logging/path_text.h"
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
  if (LogFil && !sync_failed_) {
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

namespace {

// Creates the log file stem + ending, or, when that name is taken (a run
// started within the same second, a clock set back), stem + " (2)" +
// ending, " (3)", ...: a log is never overwritten. The exclusive create
// decides, so two runs racing to one name never share it, and the file is
// created and held open in one step: the file written is the file created,
// whatever appears under its name later. *name is the name used.
// The file is made in folder (empty: the current directory; else ending in
// a separator); *name has no folder.
std::unique_ptr<platform::LogFile> CreateLogFile(const std::string& folder, const std::string& stem,
                                                 const std::string& ending, std::string* name) {
  *name = stem + ending;
  std::unique_ptr<platform::LogFile> file;
  for (uint32_t n = 2; !(file = platform::LogFile::CreateNew(folder + *name)); ++n) {
    if (n > kMaxNameTries) {
      throw platform::FileError("Cannot create file \"" + folder + *name + "\". Every name up to (" +
                                    std::to_string(kMaxNameTries) + ") is taken",
                                EEXIST);
    }
    *name = stem + " (" + std::to_string(n) + ")" + ending;
  }
  return file;
}

// The line that says a log's first name was taken.
std::string NameTakenLine(const std::string& wanted, const std::string& used) {
  return "Log file \"" + wanted + "\" exists; logging to \"" + used + "\".";
}

}  // namespace

std::string TLogThread::FileName() const {
  std::lock_guard<std::mutex> lock(name_mutex_);
  return file_name_;
}

void TLogThread::OpenFN(const std::string& Suffix) {
  const int32_t format = LogFormat.load(std::memory_order_relaxed);
  // The file holds this format for its whole life, whatever LogFormat holds
  // later (a Go that follows a failed Stop rewrites it while this writer
  // still has buffers to write).
  format_.store(format, std::memory_order_relaxed);
  size_.store(DMADataSize.load(std::memory_order_relaxed), std::memory_order_relaxed);
  suffix_ = Suffix;
  first_part_created_ = std::chrono::steady_clock::now();
  const std::string stem = TimeStamp(platform::GetLocalTime()) + Suffix;
  const std::string ending(FileNameEnding(format));
  if (format == kFormatNone) {
    LogFil.reset();
    return;
  }
  std::string name;
  LogFil = CreateLogFile("", stem, ending, &name);
  if (name != stem + ending) PostText(NameTakenLine(stem + ending, name));
  {
    std::lock_guard<std::mutex> lock(name_mutex_);
    file_name_ = LogFil->FullName();
  }
  // Later parts go beside the first, wherever the current directory is by
  // then.
  folder_ = FolderOf(LogFil->FullName());
  const std::string_view header = Header(format);
  if (!header.empty()) {
    const std::string ansi = platform::Utf8ToAnsi(header);
    LogFil->Write(ansi.data(), ansi.size());
    part_bytes_ = ansi.size();
    if (Progress) Progress->bytes_written.fetch_add(ansi.size(), std::memory_order_relaxed);
  }
  if (Record) {
    const std::string failure = Record->LogCreated(LogFil->FullName());
    if (!failure.empty()) PostText(failure);
  }
}

bool TLogThread::SplitDue(size_t count) const {
  // A part holds at least one buffer, so a limit below one buffer's bytes
  // still moves on.
  if (!LogFil || part_buffers_ == 0) return false;
  if (Split.max_bytes != 0 && part_bytes_ + count > Split.max_bytes) return true;
  if (Split.every.count() > 0) {
    // In whole milliseconds, so that no period overflows the clock's ticks.
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             first_part_created_);
    if (since.count() / Split.every.count() > part_period_) return true;
  }
  return false;
}

bool TLogThread::StartNextPart() {
  const int32_t format = format_.load(std::memory_order_relaxed);
  // Every byte of the part ends on the disk before its record says it is
  // complete, as at the end of a run.
  try {
    LogFil->Sync();
  } catch (const platform::FileError& e) {
    sync_failed_ = true;
    if (Record) Record->SetWriteError(e.what());
    PostText(e.what());
    return false;
  }
  // The next part is created before the current one's record is completed:
  // when it cannot be, the current part is the run's last, and its record
  // says how the run ended.
  const std::string stem = TimeStamp(platform::GetLocalTime()) + suffix_;
  const std::string ending(FileNameEnding(format));
  std::string name;
  std::unique_ptr<platform::LogFile> next;
  try {
    next = CreateLogFile(folder_, stem, ending, &name);
  } catch (const platform::FileError& e) {
    if (Record) Record->SetWriteError(e.what());
    PostText(e.what());
    return false;
  }
  if (Record) {
    const std::string failure = Record->EndPart(part_buffers_, part_bytes_,
                                                Progress ? Progress->deepest.load(std::memory_order_relaxed) : 0);
    if (!failure.empty()) PostText(failure);
  }
  LogFil = std::move(next);  // closes the part that ended
  {
    std::lock_guard<std::mutex> lock(name_mutex_);
    file_name_ = LogFil->FullName();
  }
  part_buffers_ = 0;
  part_bytes_ = 0;
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first_part_created_);
  if (Split.every.count() > 0) part_period_ = since.count() / Split.every.count();
  // The part has its record before anything more is said, so the lines that
  // follow are its own.
  std::optional<std::string> header_failure;
  const std::string_view header = Header(format);
  if (!header.empty()) {
    const std::string ansi = platform::Utf8ToAnsi(header);
    try {
      LogFil->Write(ansi.data(), ansi.size());
      part_bytes_ = ansi.size();
      if (Progress) Progress->bytes_written.fetch_add(ansi.size(), std::memory_order_relaxed);
    } catch (const platform::FileError& e) {
      header_failure = e.what();
    }
  }
  if (Record) {
    const std::string failure = Record->LogCreated(LogFil->FullName());
    if (!failure.empty()) PostText(failure);
  }
  if (name != stem + ending) PostText(NameTakenLine(stem + ending, name));
  if (header_failure) {
    // The part stays, empty, with its record saying why the run ended there.
    if (Record) Record->SetWriteError(*header_failure);
    PostText(*header_failure);
    return false;
  }
  return true;
}

void TLogThread::PutItem(void* NewItem) {
  size_t depth;
  {
    platform::MutexLock lock(hItemMutex);
    Items.push_back(NewItem);
    depth = Items.size();
    if (Progress) {
      Progress->buffers_put.fetch_add(1, std::memory_order_relaxed);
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
    const auto render = [&] {
      switch (format) {
        case kFormatNone:
          return true;
        case kFormatRaw:
          bytes = static_cast<const char*>(item);
          count = size;
          return true;
        case kFormatSingleSample:
        case kFormatAllChannels:
        case kFormatClearAll:
          RenderBuffer(state, out, format, item, size);
          bytes = out.data();
          count = out.size();
          return true;
        default:
          return false;
      }
    };
    if (!render()) {
      PostText("Invalid log format #" + std::to_string(format) + ".");
      Terminate();
      return;
    }
    if (SplitDue(count)) {
      if (!StartNextPart()) return;
      // Each part is a log of its own: its text is what the converter makes
      // of that part's buffers alone (row and line numbers from 0, no
      // channel history), so every reader reads a part as it reads a whole
      // run, and the record's first_sample_word places it in the run. The
      // buffer is rendered again from that fresh start.
      state = LogRenderState{};
      render();
    }
    if (count != 0 && LogFil) {
      try {
        if (const BeforeWriteHook hook = before_write_hook.load()) hook(count);
        LogFil->Write(bytes, count);
        // Bytes written to a file that was deleted (or whose folder was)
        // reach nobody: that ends the log as a failed write does.
        if (LogFil->IsGone()) {
          throw platform::FileError("Error writing file \"" + FileName() + "\". " + kFileGoneReason, ENOENT);
        }
        part_bytes_ += count;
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
    ++part_buffers_;
    if (Progress) Progress->buffers_written.fetch_add(1, std::memory_order_relaxed);
  }
}

void TLogThread::PostText(const std::string& text) {
  if (Record) Record->AddLine(text);
  platform::PostText(platform::MainWindow(), text);
}

}  // namespace logging
