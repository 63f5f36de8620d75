#pragma once
// TLogThread: the log queue and its writer thread, one per run.
//
// The acquisition worker owns it and drives it, all on the worker's thread:
// construct, set hDepthWnd, OpenFN(suffix), Start, PutItem for every filled
// buffer, destroy. The writer's own thread runs the body: it takes the
// buffers in arrival order, renders each in its file's format, frees it
// and appends the bytes to the log file in one write. The main thread never
// calls in; it only receives the notices: WM_QUEUEDEPTH to hDepthWnd after
// every put and every take that removed a buffer, WM_LOGTEXT to
// platform::MainWindow() (read at posting). Each buffer is rendered in the
// format the log file was created for. With Split set, the writer ends the
// log at a buffer boundary and goes on in a new file, each part a log of
// its own with its own record; no buffer is lost or written twice.
//
// Ownership: a buffer (DMADataSize bytes from platform::AllocZeroed) belongs
// to the queue from the moment it is passed to PutItem; the body frees it
// with platform::FreeZeroed once rendered, the destructor frees what a body
// that ended early left queued. The writer owns the log file.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/log_file.h"
#include "platform/notice.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "logging/run_record.h"

namespace logging {

// How far a writer has come, for whoever watches the run (the main thread
// while a close waits for the log to drain). The writer's threads update it;
// any thread may read it. Its owner keeps it alive for the writer's life.
struct LogProgress {
  std::atomic<uint64_t> buffers_put{0};      // handed to the queue by the worker (PutItem)
  std::atomic<uint64_t> buffers_written{0};  // taken from the queue and written (or, for "None", dropped)
  std::atomic<uint64_t> bytes_written{0};    // bytes appended to the log file (every part of a split log), headers included
  std::atomic<uint64_t> queued{0};           // buffers waiting, as of the last put or take
  std::atomic<uint64_t> deepest{0};          // the most buffers ever waiting at once
};

// How a writer splits its log into parts, each a log of its own (its own
// name, header and record). Off by default: one file per run, as the
// window's runs always are.
struct LogSplit {
  // A part ends before the buffer that would take it past this many bytes,
  // header included, so no part is larger, except one whose header and
  // single buffer are: a part always holds at least one buffer. 0: no limit.
  uint64_t max_bytes = 0;
  // Part k + 1 begins with the first buffer written once k whole periods
  // have passed since the first part was created: the parts keep to the
  // period without drifting by a buffer's time each. 0: never.
  std::chrono::milliseconds every{0};

  bool Active() const { return max_bytes != 0 || every.count() > 0; }
};

// For tests: called on the writer's thread before each write of a buffer's
// bytes to the log file, with their count; null (the default) for none. A
// hook that blocks stands for a slow or stalled disk.
using BeforeWriteHook = void (*)(size_t bytes);
void SetBeforeWriteHook(BeforeWriteHook hook);

class TLogThread : public platform::Thread {
 public:
  // Created suspended with an empty queue; posts nothing, touches no file.
  TLogThread();
  // Worker's thread. Adds the end-of-queue count, lets the body write every
  // buffer still queued (starting a never-started writer for it), waits for
  // it, frees the buffers a body that ended early left behind, and closes the
  // file.
  ~TLogThread() override;

  // Receiver of the depth notices. Set before Start and before the first
  // PutItem; read-only afterwards.
  platform::WindowHandle hDepthWnd = platform::kInvalidWindow;
  // Where the writer reports its progress; null for nowhere. Set before
  // OpenFN and Start; the object must outlive the writer.
  LogProgress* Progress = nullptr;
  // The run's record, if it keeps one: OpenFN has it written once the file
  // exists, and the writer's texts and a failed write go into it. Set before
  // OpenFN; the record must outlive the writer.
  RunRecord* Record = nullptr;
  // How the log is split into parts; off by default. Set before OpenFN.
  LogSplit Split;

  // Worker's thread, before Start. Creates the log file for the current
  // LogFormat in the current directory, named
  // "YYYYMMDD_hhmmss " + Suffix + FileNameEnding(format), and writes the
  // format's header. "None" creates nothing. The writer renders every buffer
  // in this format from here on. An existing file is never overwritten: when
  // the name is taken the file gets " (2)", " (3)", ... before the ending,
  // and a text line names the file used. Throws platform::FileError (naming
  // the file and the system's reason); after a failed create or reopen no
  // file is held. With Split on, this is the first part; the writer's thread
  // makes each later one in the same way, in the first part's folder (not
  // the current directory of the moment), named for its own start time.
  virtual void OpenFN(const std::string& Suffix);
  // Worker's thread. Appends NewItem (not null; null marks the end of the
  // queue) and posts the new depth. Costs one short lock, one post and one
  // semaphore release; never waits for the writer.
  virtual void PutItem(void* NewItem);
  // Writer's thread. Blocks for a count, then returns the oldest buffer, or
  // null when the count found the queue empty (the destructor's count) or the
  // wait failed. Posts the new depth only when it removed a buffer.
  virtual void* GetItem();

  // Full path of the open log file (of a split log, the current part's);
  // empty for "None" and before a successful OpenFN. Any thread.
  std::string FileName() const;

 protected:
  // The body, on the writer's thread; it never reads Terminated().
  void Execute() override;
  // Writer's thread: posts one line to the main window. A post that finds no
  // receiver frees its string.
  void PostText(const std::string& text);

  // Guards Items, held only for one append or one take.
  platform::Mutex hItemMutex;
  // One count per buffer put, plus the destructor's end-of-queue count.
  platform::Semaphore hItemSem{0, 0x0FFFFFFF};
  // The queue, oldest first. A deque: taking from the front is O(1) and
  // appending never moves the entries already queued.
  std::deque<void*> Items;
  // The open log file; none for "None", before OpenFN and after a failed
  // open. The worker uses it before Start, the body after, the destructor
  // once the body has returned: it needs no lock.
  std::unique_ptr<platform::LogFile> LogFil;

 private:
  // The log format and the buffer size of this writer's file: LogFormat and
  // DMADataSize when the writer is created, then when OpenFN creates the
  // file; a later Go that rewrites the globals changes neither. Written by
  // the worker before Start, read by the body.
  std::atomic<int32_t> format_;
  std::atomic<uint32_t> size_;

  // Writer's thread (the worker's before Start): ends the current part,
  // synced and with its complete record, and goes on in a new one, created
  // as OpenFN creates the first. False when the run cannot go on in a new
  // part (said, and kept in the record, as a failed write is); the current
  // part then stays the last.
  bool StartNextPart();
  // Writer's thread: whether the buffer of count bytes about to be written
  // begins a new part.
  bool SplitDue(size_t count) const;

  // Set by OpenFN, read by the writer's thread after Start.
  std::string suffix_;
  std::string folder_;  // the first part's folder, with its separator
  std::chrono::steady_clock::time_point first_part_created_{};
  // The current part, on the writer's thread (the worker's before Start).
  uint64_t part_buffers_ = 0;  // buffers written to it
  uint64_t part_bytes_ = 0;    // its length, header included
  int64_t part_period_ = 0;    // whole split periods since the first part began, at its start
  // The current part's sync failed at a split: the destructor does not say
  // it again.
  bool sync_failed_ = false;

  // The current file's full path; it changes at a split.
  mutable std::mutex name_mutex_;
  std::string file_name_;  // guarded by name_mutex_
};

}  // namespace logging
