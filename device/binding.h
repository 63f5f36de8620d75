#pragma once
// The program's two thin functions over the board library, and the widening
// of board positions that every call uses.
#include <cstdint>
#include <string_view>

namespace device {

// A board position (list index, loop counter) as the library's board index:
// sign-extended, so -1 becomes all ones.
constexpr uint64_t BoardIndex(int32_t position) {
  return static_cast<uint64_t>(static_cast<int64_t>(position));
}

inline constexpr char kDmaStop = 0x10;
inline constexpr char kDmaStart = 0x11;

// Sends a DMA command through PIO_DMAPiongControl on a private copy (the
// caller's text is never touched) and returns the library's code unchanged.
uint32_t PiongCommand(uint64_t board, std::string_view command);

// A one-byte DMA command (kDmaStop, kDmaStart) through PiongCommand.
inline uint32_t DmaCommand(uint64_t board, char command) {
  return PiongCommand(board, std::string_view(&command, 1));
}

// A BOOL as an error code: true gives 0; false gives the last-error code, or
// 31 (ERROR_GEN_FAILURE) when none was recorded.
uint32_t CallResult(bool ok);

}  // namespace device
