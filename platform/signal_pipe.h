#pragma once
// POSIX only: SignalPipe turns the signals a program gives a handler into
// bytes that its event loop reads, the one safe way from a handler to the
// program's own thread. While one exists, each of its signals runs a handler
// that does nothing but write() one byte into a non-blocking pipe of its own
// (async-signal-safe; errno as it was). A full pipe drops the byte: the
// bytes already waiting stand for it. The read end is for the event loop to
// watch (poll()'s POLLIN, QSocketNotifier's Read); Drain takes what waits.
//
// A signal the process was started with ignored (nohup, a background job's
// SIGINT) stays ignored: the one who started it asked for that. The
// handlers are installed with SA_RESTART. The destructor gives every signal
// its previous handling back before it closes the pipe. No OS type crosses
// this header; no code outside a POSIX backend or a POSIX-only main
// includes it.
//
// Threads: at most one exists at a time in a process (the handler finds its
// pipe in one process-wide place); constructed, drained and destroyed on
// one thread, the one whose loop watches it. The handler runs on whichever
// thread the system picks.
#include <cstdint>
#include <initializer_list>
#include <memory>

namespace platform {

class SignalPipe {
 public:
  // Makes the pipe (close-on-exec, both ends non-blocking) and installs the
  // handler for each signal of caught. Throws std::system_error with the
  // system's code when the pipe cannot be made; nothing is installed then.
  explicit SignalPipe(std::initializer_list<int> caught);
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // The read end, for an event loop to watch; never to be read or closed
  // but through Drain and the destructor.
  int ReadFd() const;
  // Reads every byte waiting without blocking: how many signals arrived
  // since the last call (at most what the pipe held). 0 when none did.
  uint32_t Drain();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
