#pragma once
// The three text log formats: one buffer of sample words in, its log text out,
// with state carried from buffer to buffer for the life of one writer.
// Runs on the log writer's thread only (and in the converter); nothing locks.
#include <cstdint>
#include <string>

namespace logging {

inline constexpr int32_t kEmptySlot = 0x7FFFFFFF;

struct LogRenderState {
  int32_t LineNum = 0;   // All Channels: next row number; Clear All: next line
  int32_t Ch = 0;        // channel of the word being rendered (-2: invalid)
  int32_t ChOK = 0;      // result of the channel check of the current word
  int32_t Ch1Back = -2;  // channel one word back
  int32_t Ch2Back = -2;  // channel two words back: the check's reference
  int32_t ChSlots[8] = {kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot,
                        kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot};
};

// Replaces out with the log text of the size bytes at data in format 2
// ("Single Sample"), 3 ("All Channels") or 4 ("Clear All"): its lines, each
// ending in CR LF, as Windows-1252 bytes. out is empty when the buffer holds
// no whole sample word. out is the caller's reused buffer; its capacity is
// kept. Any other format leaves out empty.
void RenderBuffer(LogRenderState& state, std::string& out, int32_t format, const void* data,
                  uint32_t size);

// The most bytes RenderBuffer gives in format 2 to 4 for one buffer of words
// valid sample words scanned channels (1 to 8) at a time, 0, 1, ...,
// channels - 1 over and over, when no row or line number of the log exceeds
// max_line: each word's line at its widest for Single Sample (31 bytes) and
// Clear All (the line number, a TAB and 80 columns), each scan's row for All
// Channels, with one more row for a scan that the buffer's start cuts. An
// invalid word takes fewer bytes in Single Sample and Clear All, and up to
// 30 (an INVALID line) in All Channels. 0 for any other format.
uint64_t MaxTextBytes(int32_t format, uint32_t words, uint32_t channels, uint64_t max_line);

// Upper-case hex digit of the low 4 bits of v.
char HexDigit(uint8_t v);
// Sets state.Ch and state.ChOK for a valid sample word.
void CheckChannel(LogRenderState& state, uint32_t word);
// True when any All Channels slot is filled.
bool RowHasData(const LogRenderState& state);
// Appends the row line of the filled slots (with CR LF), advances LineNum and
// empties the slots.
void FlushRow(LogRenderState& state, std::string& out);
// Appends the INVALID line of an invalid word (with CR LF), advances LineNum.
void AddInvalidRow(LogRenderState& state, uint32_t word, std::string& out);

}  // namespace logging
