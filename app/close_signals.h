#pragma once
// CloseSignals: SIGTERM, SIGINT and SIGHUP close the main window as the
// user's close does (the run stopped, its log drained, its record complete),
// so that `kill`, Ctrl-C in the terminal it was started from, the terminal's
// hang-up and a log-out's SIGTERM/SIGHUP all end a run cleanly before the
// program exits.
//
// The handler does nothing but write() one byte into a pipe of its own
// (platform::SignalPipe); the Qt event loop reads the pipe through a
// QSocketNotifier and calls the window's close() on the main thread, so the
// close runs exactly as a click on the window's close button does, with
// every rule of the window's close
// gate (acquisition::CloseGate): a signal during a Stop's wait is a close
// during that Stop, and a signal while the close already waits for the run
// is that same close again and changes nothing. The drain is never cut
// short by a second signal: a log-out sends SIGTERM and then SIGHUP at once,
// and the second must not lose what the first is writing. The close's own
// question after 10 s without progress remains the way to give up on a run
// that no longer ends; SIGKILL ends the program at once.
//
// A signal the program inherited as ignored (nohup) stays ignored. Handlers
// use SA_RESTART; every wait of the program's own threads also resumes
// after an interruption.
//
// Threads: constructed, used and destroyed on the main thread, after the
// QApplication exists; the handler runs on whichever thread the system
// picks. At most one exists at a time.
#include <memory>

#include <QObject>

#include "platform/signal_pipe.h"

class QSocketNotifier;
class QWidget;

namespace app {

class CloseSignals : public QObject {
 public:
  // Installs the handlers; window is closed (close()) at each signal and
  // must outlive this object. When the pipe cannot be made, says so in one
  // line on standard error and installs nothing.
  explicit CloseSignals(QWidget* window);
  // Restores the signals' previous handling and closes the pipe.
  ~CloseSignals() override;
  CloseSignals(const CloseSignals&) = delete;
  CloseSignals& operator=(const CloseSignals&) = delete;

 private:
  void Drain();

  QWidget* const window_;
  // Null when the pipe could not be made.
  std::unique_ptr<platform::SignalPipe> pipe_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace app
