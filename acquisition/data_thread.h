#pragma once
// TDataThread: the acquisition worker. Run control creates one per run,
// sets hDataWnd and FNSuffix, starts it, asks it to terminate and frees it
// once bDone is true. Main thread: construction, the public fields before
// Start, Start, Terminate, bDone, destruction. The worker's thread: the body.
#include <string>

#include "platform/notice.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace acquisition {

class TDataThread : public platform::Thread {
 public:
  TDataThread();  // created suspended; hDoneEvent unsignalled
  // While the thread runs: requests termination and waits for it to end.
  ~TDataThread() override;

  // Set before Start, read-only afterwards.
  platform::WindowHandle hDataWnd = platform::kInvalidWindow;
  std::string FNSuffix;

  // True once the worker has finished; never blocks.
  bool bDone();

 protected:
  void Execute() override;
  void ThreadEnded() override;

  platform::Event hDoneEvent{/*manual_reset=*/true, /*initially_set=*/false};
  // The members the body uses are declared in the implementation's part below.
};

}  // namespace acquisition
