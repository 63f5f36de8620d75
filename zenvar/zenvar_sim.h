#pragma once
// Test control of the simulated board library. The same settings as the
// ZENVAR_SIM environment variable ("key=value;key=value", see README.md),
// reachable from tests without the environment. The program never includes
// this header. Every function may be called from any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "device/zenvar.h"  // ZENVAR_EXPORT

namespace zenvar_sim {

// Ends every outstanding transfer (as aborted), stops DMA and conversions on
// every board, and replaces all settings with the defaults overlaid with
// settings. On a malformed text returns false, sets *error and applies the
// plain defaults.
ZENVAR_EXPORT bool Configure(const std::string& settings, std::string* error = nullptr);

struct Stats {
  uint64_t transfers_accepted = 0;   // PIO_DMAPiongIn calls that queued
  uint64_t transfers_completed = 0;  // ended in any way
  uint32_t outstanding = 0;          // queued and not yet ended
  uint32_t max_outstanding = 0;      // high-water mark of outstanding
  uint64_t words_delivered = 0;      // sample words written into buffers
  uint64_t conversions = 0;          // conversions made (before any FIFO loss)
  uint64_t words_dropped = 0;        // lost to FIFO overflow
  bool dma_running = false;
  bool converting = false;
};
ZENVAR_EXPORT Stats GetStats(uint64_t board = 0);

// Every call into the library except PIO_DMAPiongIn (which Stats counts), in
// order, as "Name(args)": the board index in unsigned decimal, 32-bit values
// as 0x upper-case hex, the rate with %g, a command as its bytes in hex:
//   BRD_Reset(0)  PIO_Out32(0,0x20,0xF00)  PIO_In32(0,0x20)
//   ADC_SetRange1(0,0x0,0xFFFFFFFF,0x1)  ADC_SetRate(0,0x0,100000)
//   PIO_PollForIRQ(0,0x0)  PIO_DMAPiongControl(0,10)  PIO_GetDeviceHandle(0)
//   BRD_GetHighestBoardIndex()  BRD_GetNameA(1,0x104)  BRD_GetDeviceID(1)
ZENVAR_EXPORT std::vector<std::string> CallLog();
ZENVAR_EXPORT void ClearCallLog();

// The last PIO_DMAPiongControl call as the library saw it: the command bytes
// (command_length of them), *length on entry and on return, and the answer.
struct ControlCall {
  std::string command;
  uint32_t command_length = 0;
  uint32_t length_in = 0;
  uint32_t length_out = 0;
  uint32_t code = 0;
};
ZENVAR_EXPORT ControlCall LastControlCall();

// PIO_GetDeviceHandle gives board k the handle kDeviceHandleBase + k.
inline constexpr uintptr_t kDeviceHandleBase = 0x5A000;

}  // namespace zenvar_sim
