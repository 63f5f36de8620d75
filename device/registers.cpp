#include "device/registers.h"

#include "device/zenvar.h"
#include "platform/thread.h"

namespace device {

void StartConversions(uint64_t board, uint32_t control_word) {
  PIO_Out32(board, kStartRegister, kStartArmed);
  PIO_Out32(board, kControlRegister, control_word | kStartBits);
}

void StopConversions(uint64_t board, uint32_t control_word) {
  PIO_Out32(board, kStartRegister, 0);
  PIO_PollForIRQ(board, 0);
  // Part of the board's stop sequence, not a timing fix: the control word
  // is rewritten 1 ms after the start register was cleared, so that it
  // does not change under the conversion that clearing the start register
  // ends. Nothing in this program waits on it; the simulated board needs
  // none.
  platform::Thread::Sleep(1);
  PIO_Out32(board, kControlRegister, control_word);
  PIO_PollForIRQ(board, 0);
}

}  // namespace device
