#pragma once
// The board's registers as the program drives them, and the two sequences
// that start and stop its conversions. Run control, the tests, the
// benchmarks and the checks take them from here; the numbers appear nowhere
// else on the program's side of the library.
//
// Conversions run while DMA runs (the DMA start command, binding.h), the
// start register holds kStartArmed and the control register holds a control
// word with kStartBits set; clearing either register ends them.
#include <cstdint>

namespace device {

// Written with kDmaSizeProbe, read back as the DMA buffer size in units of
// 8 bytes (0xF00: 0x7800 bytes).
inline constexpr uint32_t kDmaSizeRegister = 0x20;
inline constexpr uint32_t kDmaSizeProbe = 0xF00;
// The A/D control word (ControlWordFor), with kStartBits while converting.
inline constexpr uint32_t kControlRegister = 0x38;
// kStartArmed lets a control word with kStartBits start the conversions; 0
// stops them.
inline constexpr uint32_t kStartRegister = 0x40;
inline constexpr uint32_t kStartArmed = 0x10;
inline constexpr uint32_t kStartBits = 0x30000;

// The control word of channels (1 to 8) scanned single-ended, or of 1 to 4
// differential ones. Single-ended sets bit 11; the count less one starts at
// bit 12 (single-ended) or 13 (differential). Bit 15 is already set in both
// bases, so a differential count of 5 to 8 reads as the count less 4: the
// caller must refuse those. Unsigned 32-bit arithmetic throughout.
constexpr uint32_t ControlWordFor(uint32_t channels, bool differential) {
  const uint32_t shifted = channels - 1u;
  return differential ? (0x84EEu | (shifted << 13)) : (0x8CEEu | (shifted << 12));
}

// Starts the conversions of a board whose range, rate and DMA are set: the
// start register armed, then the control word with its start bits. Their
// answers are not looked at.
void StartConversions(uint64_t board, uint32_t control_word);

// Stops them: the start register cleared, 1 ms, then the control word
// without its start bits, each write followed by PIO_PollForIRQ(board, 0).
// DMA goes on; the DMA stop command is the caller's. Answers are not looked
// at.
void StopConversions(uint64_t board, uint32_t control_word);

}  // namespace device
