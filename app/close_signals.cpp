#include "app/close_signals.h"

#include <csignal>
#include <cstdio>
#include <system_error>

#include <QSocketNotifier>
#include <QWidget>

namespace app {

CloseSignals::CloseSignals(QWidget* window) : window_(window) {
  try {
    pipe_ = std::make_unique<platform::SignalPipe>(std::initializer_list<int>{SIGTERM, SIGINT, SIGHUP});
  } catch (const std::system_error& e) {
    // Said once; the program runs on, its signals at their default handling.
    std::fprintf(stderr, "Logger: the signal pipe could not be made (%s); a signal ends the program at once.\n",
                 e.code().message().c_str());
    return;
  }
  notifier_ = new QSocketNotifier(static_cast<qintptr>(pipe_->ReadFd()), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &CloseSignals::Drain);
}

// The notifier goes before the pipe it watches; the pipe then gives the
// signals their previous handling back.
CloseSignals::~CloseSignals() { delete notifier_; }

// Main thread, from the event loop (or a wait's processing of it). Any
// number of signals since the last time make one close; a close already
// under way takes it as itself (the window's close gate).
void CloseSignals::Drain() {
  if (pipe_->Drain() > 0) window_->close();
}

}  // namespace app
