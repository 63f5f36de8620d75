#include "platform/signal_pipe.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

std::atomic<int> own_handler_calls{0};
void OwnHandler(int) { own_handler_calls.fetch_add(1); }

bool Readable(const SignalPipe& pipe) {
  pollfd fd{pipe.ReadFd(), POLLIN, 0};
  return poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
}

struct sigaction Handling(int signal) {
  struct sigaction now {};
  sigaction(signal, nullptr, &now);
  return now;
}

void SetHandler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Each row: a signal's handling before the pipe exists, how often it is
// raised while the pipe exists, and what the pipe then counts.
struct Case {
  const char* name;
  void (*before)(int);  // SIG_DFL, SIG_IGN or OwnHandler
  int raised;
  uint32_t counted;
};

TEST(SignalPipeTest, SignalsBecomeBytesAndTheOldHandlingComesBack) {
  const Case cases[] = {
      {"default handling, raised once", SIG_DFL, 1, 1},
      {"a handler of the program's own, raised three times", OwnHandler, 3, 3},
      // Started ignored (nohup): stays ignored, so nothing reaches the pipe.
      {"ignored", SIG_IGN, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetHandler(SIGUSR1, c.before);
    own_handler_calls.store(0);
    {
      SignalPipe pipe({SIGUSR1, SIGUSR2});
      EXPECT_FALSE(Readable(pipe));
      EXPECT_EQ(pipe.Drain(), 0u);
      const int saved_errno = errno = 12345;
      for (int i = 0; i < c.raised; ++i) raise(SIGUSR1);
      EXPECT_EQ(errno, saved_errno) << "the handler must leave errno as it was";
      EXPECT_EQ(Readable(pipe), c.counted > 0);
      EXPECT_EQ(pipe.Drain(), c.counted);
      EXPECT_FALSE(Readable(pipe)) << "Drain takes every byte";
      EXPECT_EQ(pipe.Drain(), 0u);
      EXPECT_EQ(own_handler_calls.load(), 0) << "the pipe's handler stands in for the old one";
      // The second signal of the list is the pipe's too.
      raise(SIGUSR2);
      EXPECT_EQ(pipe.Drain(), 1u);
    }
    EXPECT_EQ(Handling(SIGUSR1).sa_handler, c.before);
    EXPECT_EQ(Handling(SIGUSR2).sa_handler, SIG_DFL);
    EXPECT_EQ(Handling(SIGUSR2).sa_flags & SA_RESTART, 0) << "the previous flags come back too";
  }
  SetHandler(SIGUSR1, SIG_DFL);
}

// The handler never blocks: with the pipe full, a signal's byte is dropped
// and the bytes already there are counted.
TEST(SignalPipeTest, AFullPipeDropsTheByteAndNeverBlocks) {
  SignalPipe pipe({SIGUSR1});
  uint32_t raised = 0;
  for (; raised < 70000; ++raised) raise(SIGUSR1);  // more than the 64 KiB a pipe holds by default
  const uint32_t counted = pipe.Drain();
  EXPECT_GT(counted, 0u);
  EXPECT_LT(counted, raised);
  raise(SIGUSR1);
  EXPECT_EQ(pipe.Drain(), 1u) << "a drained pipe takes bytes again";
}

}  // namespace
}  // namespace platform
