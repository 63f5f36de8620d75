// Fuzz target: logging::RenderBuffer in the three text formats against a
// second, deliberately plain renderer kept here, written from the format
// rules alone (one word at a time, printf-style fields, the row as eight
// optional values). Checked: the bytes of every buffer, and the state carried
// to the next buffer.
//
// Input: byte 0 the format (2, 3, 4, or another code, which must give no
// text), bytes 1-4 the starting line number (little-endian), bytes 5 and 6
// the channels one and two words back (-2 or 0 to 7), byte 7 the count n of
// buffer sizes that follow (0 to 7), then n bytes of sizes (0 to 255 bytes,
// used in turn), then the sample bytes, cut into buffers of those sizes.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "logging/render.h"

namespace {

struct PlainState {
  uint32_t line = 0;  // kept unsigned so that it wraps; written as int32 or uint32
  int back1 = -2;
  int back2 = -2;
};

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char buf[128];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return std::string(buf, static_cast<size_t>(n));
}

int Channel(uint32_t w) { return static_cast<int>((w >> 20) & 7); }
int Counts(uint32_t w) { return static_cast<int16_t>(static_cast<uint16_t>(w & 0xFFFF)); }
bool Invalid(uint32_t w) { return (w >> 31) != 0; }

// The channel check: one above, modulo 8, the channel two words back.
bool ChannelOk(const PlainState& s, int ch) { return s.back2 >= 0 && (ch - s.back2 + 8) % 8 == 1; }

void Shift(PlainState& s, int ch) {
  s.back2 = s.back1;
  s.back1 = ch;
}

std::string SingleSample(PlainState& s, const std::vector<uint32_t>& words) {
  std::string text;
  for (uint32_t w : words) {
    if (Invalid(w)) {
      text += Printf("0,\"%08X\",-1\r\n", w);
      Shift(s, -2);
      continue;
    }
    const int ch = Channel(w);
    text += Printf("%d,\"%08X\",%d,%u,\"%02X\",%d\r\n", ChannelOk(s, ch) ? 1 : 0, w, ch,
                   (w >> 16) & 0xF, w >> 24, Counts(w));
    Shift(s, ch);
  }
  return text;
}

std::string AllChannels(PlainState& s, const std::vector<uint32_t>& words) {
  std::string text;
  std::optional<int> row[8];
  auto row_filled = [&] {
    for (const auto& v : row) {
      if (v) return true;
    }
    return false;
  };
  auto flush = [&] {
    text += Printf("%d", static_cast<int32_t>(s.line));
    for (auto& v : row) {
      text += ",";
      if (v) text += Printf("%d", *v);
      v.reset();
    }
    text += "\r\n";
    ++s.line;
  };
  for (uint32_t w : words) {
    if (Invalid(w)) {
      if (row_filled()) flush();
      text += Printf("%d,INVALID,%X\r\n", static_cast<int32_t>(s.line), w & 0x7FFFFFFFu);
      ++s.line;
      continue;
    }
    const int ch = Channel(w);
    if (row[ch]) flush();
    row[ch] = Counts(w);
  }
  if (row_filled()) flush();
  return text;
}

std::string ClearAll(PlainState& s, const std::vector<uint32_t>& words) {
  std::string text;
  for (uint32_t w : words) {
    text += Printf("%X\t", s.line);
    int ch = -2;
    if (!Invalid(w)) {
      ch = Channel(w);
      const int expected = s.back2 >= 0 ? (s.back2 + 1) % 8 : -1;
      for (int column = 0; column < 16; ++column) {
        if (column == ch) {
          const uint32_t low = w & 0xFFFF;
          text += low & 0x8000 ? Printf("-%04X", 0x10000 - low) : Printf(" %04X", low);
        } else if (column == expected) {
          text += " ????";
        } else {
          text += " \x97\x97\x97\x97";
        }
      }
    }
    text += "\r\n";
    ++s.line;
    Shift(s, ch);
  }
  return text;
}

std::string PlainRender(PlainState& s, int32_t format, const uint8_t* data, uint32_t size) {
  std::vector<uint32_t> words;
  for (uint32_t i = 0; i + 4 <= size; i += 4) {
    words.push_back(uint32_t{data[i]} | uint32_t{data[i + 1]} << 8 | uint32_t{data[i + 2]} << 16 |
                    uint32_t{data[i + 3]} << 24);
  }
  switch (format) {
    case 2: return SingleSample(s, words);
    case 3: return AllChannels(s, words);
    case 4: return ClearAll(s, words);
    default: return "";
  }
}

[[noreturn]] void Mismatch(const char* what, int32_t format, size_t buffer, const std::string& got,
                           const std::string& want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  std::fprintf(stderr,
               "MISMATCH %s: format %d, buffer %zu: %zu bytes against %zu, first difference at "
               "byte %zu\n",
               what, format, buffer, got.size(), want.size(), at);
  std::fprintf(stderr, "  got:  %s\n  want: %s\n", got.substr(at > 40 ? at - 40 : 0, 120).c_str(),
               want.substr(at > 40 ? at - 40 : 0, 120).c_str());
  std::abort();
}

int History(uint8_t b) { return b % 9 == 8 ? -2 : b % 9; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  static constexpr int32_t kOtherCodes[] = {0, 1, 5, -1, 0x7FFFFFFF};
  const int32_t format = data[0] % 4 < 3 ? 2 + data[0] % 4 : kOtherCodes[(data[0] >> 2) % 5];
  uint32_t line;
  std::memcpy(&line, data + 1, 4);
  PlainState plain;
  plain.line = line;
  plain.back1 = History(data[5]);
  plain.back2 = History(data[6]);
  logging::LogRenderState state;
  state.LineNum = static_cast<int32_t>(line);
  state.Ch1Back = plain.back1;
  state.Ch2Back = plain.back2;
  state.Ch = static_cast<int8_t>(data[7]);  // set before it is read: any start will do
  state.ChOK = data[7] >> 4;

  const size_t n_sizes = data[7] % 8;
  if (size < 8 + n_sizes) return 0;
  const uint8_t* sizes = data + 8;
  const uint8_t* p = data + 8 + n_sizes;
  size_t left = size - 8 - n_sizes;

  std::string out = "left over from an earlier buffer";
  for (size_t buffer = 0; buffer == 0 || left > 0; ++buffer) {
    const size_t want_size = n_sizes ? sizes[buffer % n_sizes] : left;
    const uint32_t n = static_cast<uint32_t>(want_size < left ? want_size : left);
    // The buffer in memory of its own, so that a read past its end is seen.
    std::vector<uint8_t> copy(p, p + n);
    logging::RenderBuffer(state, out, format, copy.data(), n);
    const std::string want = PlainRender(plain, format, copy.data(), n);
    if (out != want) Mismatch("text", format, buffer, out, want);
    if (format >= 2 && format <= 4) {
      if (state.LineNum != static_cast<int32_t>(plain.line) || state.Ch1Back != plain.back1 ||
          state.Ch2Back != plain.back2) {
        Mismatch("state after the buffer", format, buffer,
                 Printf("%d %d %d", state.LineNum, state.Ch1Back, state.Ch2Back),
                 Printf("%d %d %d", static_cast<int32_t>(plain.line), plain.back1, plain.back2));
      }
      for (int32_t slot : state.ChSlots) {
        if (slot != logging::kEmptySlot) Mismatch("slots after the buffer", format, buffer, "filled", "empty");
      }
    }
    p += n;
    left -= n;
    if (n_sizes && want_size == 0 && buffer > 4 * n_sizes) break;  // sizes of zero only
  }
  return 0;
}
