#pragma once
// Test control of the simulated board library. The same settings as the
// ZENVAR_SIM environment variable ("key=value;key=value", see README.md),
// reachable from tests without the environment. The program never includes
// this header. Every function may be called from any thread.
//
// The library exports a plain C interface (ZenvarSim_*): on Windows the
// library and each program carry their own C++ runtime, so no C++ library
// type may cross between them. The zenvar_sim:: functions below are inline
// wrappers that build the C++ values on the caller's side.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/zenvar.h"  // ZENVAR_EXPORT

namespace zenvar_sim {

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
  // Since the board's last reset: the most words the FIFO held at once, and
  // how late, at most, the library got to what was due on this board
  // (microseconds past the moment a transfer was full or due to complete):
  // the lateness of its own engine thread on a busy host. A late engine
  // completes transfers late; the words made meanwhile wait beyond the
  // FIFO's size and are not lost for it.
  uint32_t fifo_max_words = 0;
  uint32_t engine_late_max_us = 0;
};
// The record crosses the library boundary: the same layout on every target.
static_assert(sizeof(Stats) == 64 && offsetof(Stats, words_dropped) == 40 && offsetof(Stats, converting) == 49 &&
                  offsetof(Stats, engine_late_max_us) == 56,
              "zenvar_sim::Stats layout");

// The last PIO_DMAPiongControl call as the library saw it: the command bytes
// (command_length of them), *length on entry and on return, and the answer.
struct ControlCall {
  std::string command;
  uint32_t command_length = 0;
  uint32_t length_in = 0;
  uint32_t length_out = 0;
  uint32_t code = 0;
};

// ControlCall across the boundary: the first kControlBytes command bytes.
inline constexpr uint32_t kControlBytes = 256;
struct ControlCallRecord {
  char command[kControlBytes];
  uint32_t command_length;
  uint32_t length_in;
  uint32_t length_out;
  uint32_t code;
};
static_assert(sizeof(ControlCallRecord) == kControlBytes + 16, "ControlCallRecord layout");

// PIO_GetDeviceHandle gives board k the handle kDeviceHandleBase + k.
inline constexpr uintptr_t kDeviceHandleBase = 0x5A000;

// The word of conversion c of a run in the counter pattern (pattern=counter,
// no invalid words), as the board makes it: channel c % channels in bits
// 20-22, the range code in bits 16-19, the low 16 bits of c as its counts.
inline constexpr uint32_t CounterWord(uint64_t conversion, uint32_t channels, uint32_t range_code) {
  return static_cast<uint32_t>((conversion % channels) << 20) | (range_code << 16) |
         static_cast<uint32_t>(conversion & 0xFFFF);
}

}  // namespace zenvar_sim

extern "C" {
// Configure: 1 on success; on a malformed text 0, with the message in error
// (cut to error_size - 1 bytes and terminated; error may be null).
ZENVAR_EXPORT int ZenvarSim_Configure(const char* settings, char* error, uint32_t error_size);
ZENVAR_EXPORT void ZenvarSim_GetStats(uint64_t board, zenvar_sim::Stats* stats);
// The call log's entries, each ended by '\n', into buffer (up to size bytes);
// returns the byte count of the whole log, so a larger buffer can be offered.
ZENVAR_EXPORT uint64_t ZenvarSim_CallLog(char* buffer, uint64_t size);
ZENVAR_EXPORT void ZenvarSim_ClearCallLog(void);
ZENVAR_EXPORT void ZenvarSim_LastControlCall(zenvar_sim::ControlCallRecord* call);
}

namespace zenvar_sim {

// Ends every outstanding transfer (as aborted), stops DMA and conversions on
// every board, and replaces all settings with the defaults overlaid with
// settings. On a malformed text returns false, sets *error and applies the
// plain defaults.
inline bool Configure(const std::string& settings, std::string* error = nullptr) {
  char message[1024] = {};
  const bool ok = ZenvarSim_Configure(settings.c_str(), message, sizeof message) != 0;
  if (!ok && error != nullptr) *error = message;
  return ok;
}

inline Stats GetStats(uint64_t board = 0) {
  Stats s;
  ZenvarSim_GetStats(board, &s);
  return s;
}

// Every call into the library except PIO_DMAPiongIn (which Stats counts), in
// order, as "Name(args)": the board index in unsigned decimal, 32-bit values
// as 0x upper-case hex, the rate with %g, a command as its bytes in hex:
//   BRD_Reset(0)  PIO_Out32(0,0x20,0xF00)  PIO_In32(0,0x20)
//   ADC_SetRange1(0,0x0,0xFFFFFFFF,0x1)  ADC_SetRate(0,0x0,100000)
//   PIO_PollForIRQ(0,0x0)  PIO_DMAPiongControl(0,10)  PIO_GetDeviceHandle(0)
//   BRD_GetHighestBoardIndex()  BRD_GetNameA(1,0x104)  BRD_GetDeviceID(1)
inline std::vector<std::string> CallLog() {
  std::string text(4096, '\0');
  for (;;) {
    const uint64_t n = ZenvarSim_CallLog(text.data(), text.size());
    if (n <= text.size()) {
      text.resize(static_cast<size_t>(n));
      break;
    }
    text.resize(static_cast<size_t>(n) + 4096);  // the log may grow meanwhile
  }
  std::vector<std::string> entries;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    entries.push_back(text.substr(start, end - start));
  }
  return entries;
}

inline void ClearCallLog() { ZenvarSim_ClearCallLog(); }

inline ControlCall LastControlCall() {
  ControlCallRecord r{};
  ZenvarSim_LastControlCall(&r);
  ControlCall call;
  call.command.assign(r.command, r.command_length < kControlBytes ? r.command_length : kControlBytes);
  call.command_length = r.command_length;
  call.length_in = r.length_in;
  call.length_out = r.length_out;
  call.code = r.code;
  return call;
}

}  // namespace zenvar_sim
