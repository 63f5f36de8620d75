// The text log formats. Each buffer is rendered in one pass into the caller's
// reused string through a raw cursor: no allocation per line or field, no
// locale, no printf. Numbers are formatted with small tables and word-wide
// (SWAR) arithmetic; Clear All lines are copied from precomputed templates and
// patched.
//
// Output discipline: the string is grown in chunks of kChunkWords words to
// that chunk's worst-case size (std::string::resize zero-fills only the part
// beyond the previous length, so after the first buffer almost nothing is
// filled), lines are written at the cursor, and the string is cut to the bytes
// written at the end. Several formatters store 8 or 16 bytes at a time and let
// the next line overwrite the excess, so every chunk also reserves kSlack
// bytes beyond its worst case.
#include "logging/render.h"

#include <bit>
#include <cstring>

#include "logging/log_format.h"

namespace logging {
namespace {

constexpr uint32_t kChunkWords = 512;
constexpr size_t kSlack = 128;

// Longest lines, CR LF included:
//   Single Sample: 1,"XXXXXXXX",7,15,"7F",-32768  -> 29 + 2
//   All Channels:  INVALID line -2147483648,INVALID,7FFFFFFF -> 28 + 2; a row
//                  costs 11 + 8 + 2 plus at most 6 per value, so at most 27
//                  per word it holds, plus up to 8 values carried into a chunk.
//   Clear All:     FFFFFFFF, TAB, 16 columns of 5 bytes -> 89 + 2
constexpr size_t kSingleMaxPerWord = 31;
constexpr size_t kAllMaxPerWord = 30;
constexpr size_t kAllCarried = 8 * 6;
constexpr size_t kClearMaxPerWord = 91;

constexpr size_t kClearColumns = 16;
constexpr size_t kClearColumnWidth = 5;
constexpr size_t kClearBody = kClearColumns * kClearColumnWidth;  // 80
// A template holds the 80 column bytes and CR LF, padded to a whole number of
// 16-byte blocks so that it is copied with a fixed-size memcpy.
constexpr size_t kClearTemplateSize = 96;
constexpr char kFiller = static_cast<char>(0x97);  // em dash, Windows-1252
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Sample words are little-endian, and the word-wide formatting below builds
// characters in the bytes of integers in memory order; the program targets
// x86 only.
static_assert(std::endian::native == std::endian::little);

inline uint32_t LoadWord(const unsigned char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

inline void Store8(char* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline void Store4(char* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Store2(char* p, uint16_t v) { std::memcpy(p, &v, 2); }

// The 8 hex digits of v, most significant first, as the bytes of a
// little-endian 64-bit value (byte 0 is the first character).
inline uint64_t Hex8(uint32_t v) {
  uint64_t x = v;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
  // Now byte k holds nibble k (least significant first); reverse the order.
  x = __builtin_bswap64(x);
  // Nibbles 10 to 15 need 7 more to land on 'A' to 'F'.
  const uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
  return x + 0x3030303030303030ull + letters * 7;
}

// Number of hex digits of v in its shortest form (zero has one).
inline uint32_t HexLength(uint32_t v) {
  return (32 - static_cast<uint32_t>(std::countl_zero(v | 1u)) + 3) / 4;
}

// Writes v in shortest hex; stores 8 bytes. Returns the new cursor.
inline char* PutHexShort(char* p, uint32_t v) {
  const uint32_t len = HexLength(v);
  Store8(p, Hex8(v) >> (8 * (8 - len)));
  return p + len;
}

// Two hex digits per byte value, first digit in the low byte.
struct HexPairs {
  uint16_t h[256];
  constexpr HexPairs() : h() {
    const char* digits = "0123456789ABCDEF";
    for (int i = 0; i < 256; ++i) {
      h[i] = static_cast<uint16_t>(static_cast<unsigned char>(digits[i >> 4]) |
                                   (static_cast<unsigned char>(digits[i & 15]) << 8));
    }
  }
};
constexpr HexPairs kHexPairs;

// The 4 hex digits of a 16-bit value, as the bytes of a little-endian 32-bit
// value.
inline uint32_t Hex4(uint32_t v) {
  return static_cast<uint32_t>(kHexPairs.h[(v >> 8) & 0xFFu]) |
         (static_cast<uint32_t>(kHexPairs.h[v & 0xFFu]) << 16);
}

struct DigitPairs {
  char d[200];
  constexpr DigitPairs() : d() {
    for (int i = 0; i < 100; ++i) {
      d[2 * i] = static_cast<char>('0' + i / 10);
      d[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DigitPairs kPairs;

inline uint32_t DecLength(uint32_t u) {
  uint32_t n = 1;
  n += u >= 10;
  n += u >= 100;
  n += u >= 1000;
  n += u >= 10000;
  n += u >= 100000;
  n += u >= 1000000;
  n += u >= 10000000;
  n += u >= 100000000;
  n += u >= 1000000000;
  return n;
}

// Writes u in decimal, exactly its digits. Returns the new cursor.
inline char* PutDecU32(char* p, uint32_t u) {
  const uint32_t len = DecLength(u);
  char* e = p + len;
  char* q = e;
  while (u >= 100) {
    const uint32_t r = u % 100;
    u /= 100;
    q -= 2;
    std::memcpy(q, kPairs.d + 2 * r, 2);
  }
  if (u >= 10) {
    q -= 2;
    std::memcpy(q, kPairs.d + 2 * u, 2);
  } else {
    *--q = static_cast<char>('0' + u);
  }
  return e;
}

inline char* PutDecI32(char* p, int32_t v) {
  *p = '-';
  p += v < 0;
  const uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  return PutDecU32(p, u);
}

inline uint64_t Pair(uint32_t v) {
  uint16_t two;
  std::memcpy(&two, kPairs.d + 2 * v, 2);
  return two;
}

// Writes v, -99999 to 99999 (a sample's counts: -32768 to 32767), in decimal
// without branches on its size: builds 5 digits and keeps the significant
// ones. Stores 8 bytes.
inline char* PutDecSmall(char* p, int32_t v) {
  *p = '-';
  p += v < 0;
  const uint32_t u = static_cast<uint32_t>(v < 0 ? -v : v);
  const uint32_t hi = u / 100;  // 0 to 999
  const uint32_t lo = u % 100;
  const uint64_t digits = static_cast<uint64_t>('0' + hi / 100) | (Pair(hi % 100) << 8) |
                          (Pair(lo) << 24);
  const uint32_t len = 1 + (u >= 10) + (u >= 100) + (u >= 1000) + (u >= 10000);
  Store8(p, digits >> (8 * (5 - len)));
  return p + len;
}

inline char* PutCrLf(char* p) {
  std::memcpy(p, "\r\n", 2);
  return p + 2;
}

// Clear All line bodies: one per expected column (0 to 7) and one without
// (index 8). Each is 16 filler columns, the marker in the expected column,
// then CR LF; the word's own value is patched over its column.
struct ClearTemplates {
  char t[9][kClearTemplateSize];
  constexpr ClearTemplates() : t() {
    for (int e = 0; e < 9; ++e) {
      for (size_t j = 0; j < kClearColumns; ++j) {
        char* col = t[e] + j * kClearColumnWidth;
        const bool marker = e < 8 && static_cast<int>(j) == e;
        col[0] = ' ';
        for (int k = 1; k < 5; ++k) col[k] = marker ? '?' : kFiller;
      }
      t[e][kClearBody] = '\r';
      t[e][kClearBody + 1] = '\n';
    }
  }
};
constexpr ClearTemplates kClear;

// The 5 bytes of a Clear All value column for the counts field c (bits 0-15):
// sign (space or minus) then the magnitude in 4 hex digits.
// Without branches: the sign of random counts is unpredictable.
inline void PutClearValue(char* col, uint32_t c) {
  const uint32_t neg = (c >> 15) & 1u;
  const uint32_t mag = ((c ^ (0u - neg)) + neg) & 0xFFFFu;  // 0x10000 - c when negative
  col[0] = static_cast<char>(' ' + neg * ('-' - ' '));
  Store4(col + 1, Hex4(mag));
}

// Grows out so that `need` bytes fit after `pos` and returns the cursor there.
inline char* Room(std::string& out, size_t pos, size_t need) {
  if (out.size() < pos + need) out.resize(pos + need);
  return out.data() + pos;
}

inline int32_t ChannelOf(uint32_t w) { return static_cast<int32_t>((w >> 20) & 7u); }

inline int32_t ChannelCheck(int32_t ch, int32_t ch2back) {
  return ch2back >= 0 && ((ch - ch2back) & 7) == 1 ? 1 : 0;
}

// ---------------------------------------------------------------- Single Sample

void RenderSingle(LogRenderState& st, std::string& out, const unsigned char* data, uint32_t n) {
  int32_t c1 = st.Ch1Back;
  int32_t c2 = st.Ch2Back;
  int32_t ch = st.Ch;
  int32_t ok = st.ChOK;
  size_t pos = 0;
  for (uint32_t i = 0; i < n;) {
    const uint32_t end = n - i > kChunkWords ? i + kChunkWords : n;
    char* p = Room(out, pos, (end - i) * kSingleMaxPerWord + kSlack);
    char* const base = out.data();
    for (; i < end; ++i) {
      const uint32_t w = LoadWord(data + 4 * static_cast<size_t>(i));
      // The 8 raw digits, most significant first, from two table lookups per
      // half word.
      const uint64_t raw = static_cast<uint64_t>(Hex4(w >> 16)) |
                           (static_cast<uint64_t>(Hex4(w & 0xFFFFu)) << 32);
      if (w & 0x80000000u) {
        ch = -2;
        std::memcpy(p, "0,\"", 3);
        Store8(p + 3, raw);
        std::memcpy(p + 11, "\",-1\r\n", 6);
        p += 17;
      } else {
        ch = ChannelOf(w);
        ok = ChannelCheck(ch, c2);
        p[0] = static_cast<char>('0' + ok);
        p[1] = ',';
        p[2] = '"';
        Store8(p + 3, raw);
        p[11] = '"';
        p[12] = ',';
        p[13] = static_cast<char>('0' + ch);
        p[14] = ',';
        p += 15;
        const uint32_t gain = (w >> 16) & 15u;
        std::memcpy(p, kPairs.d + 2 * gain + (gain < 10), 2);
        p += 1 + (gain >= 10);
        // Top byte: the first two digits of the raw field.
        p[0] = ',';
        p[1] = '"';
        Store2(p + 2, static_cast<uint16_t>(raw & 0xFFFFu));
        p[4] = '"';
        p[5] = ',';
        p = PutDecSmall(p + 6, static_cast<int16_t>(w & 0xFFFFu));
        p = PutCrLf(p);
      }
      c2 = c1;
      c1 = ch;
    }
    pos = static_cast<size_t>(p - base);
  }
  out.resize(pos);
  st.Ch1Back = c1;
  st.Ch2Back = c2;
  st.Ch = ch;
  st.ChOK = ok;
}

// ---------------------------------------------------------------- All Channels

char* PutRow(LogRenderState& st, char* p) {
  p = PutDecI32(p, st.LineNum);
  for (int k = 0; k < 8; ++k) {
    *p++ = ',';
    const int32_t v = st.ChSlots[k];
    if (v != kEmptySlot) {
      // Filled slots hold counts; anything wider (a state set up by hand) is
      // still written in full.
      p = (v >= -99999 && v <= 99999) ? PutDecSmall(p, v) : PutDecI32(p, v);
      st.ChSlots[k] = kEmptySlot;
    }
  }
  p = PutCrLf(p);
  st.LineNum = static_cast<int32_t>(static_cast<uint32_t>(st.LineNum) + 1u);
  return p;
}

char* PutInvalidRow(LogRenderState& st, uint32_t w, char* p) {
  p = PutDecI32(p, st.LineNum);
  std::memcpy(p, ",INVALID,", 9);
  p = PutHexShort(p + 9, w & 0x7FFFFFFFu);
  p = PutCrLf(p);
  st.LineNum = static_cast<int32_t>(static_cast<uint32_t>(st.LineNum) + 1u);
  return p;
}

void RenderAll(LogRenderState& st, std::string& out, const unsigned char* data, uint32_t n) {
  // Which slots are filled, one bit per channel, mirrors ChSlots so that the
  // repeat test is one AND.
  uint32_t filled = 0;
  for (int k = 0; k < 8; ++k) {
    if (st.ChSlots[k] != kEmptySlot) filled |= 1u << k;
  }
  int32_t ch = st.Ch;
  int32_t ok = st.ChOK;
  size_t pos = 0;
  for (uint32_t i = 0; i < n;) {
    const uint32_t end = n - i > kChunkWords ? i + kChunkWords : n;
    char* p = Room(out, pos, (end - i) * kAllMaxPerWord + kAllCarried + kSlack);
    char* const base = out.data();
    for (; i < end; ++i) {
      const uint32_t w = LoadWord(data + 4 * static_cast<size_t>(i));
      if (w & 0x80000000u) {
        if (filled) {
          p = PutRow(st, p);
          filled = 0;
        }
        p = PutInvalidRow(st, w, p);
      } else {
        ch = ChannelOf(w);
        ok = ChannelCheck(ch, st.Ch2Back);
        const uint32_t bit = 1u << ch;
        if (filled & bit) {
          p = PutRow(st, p);
          filled = 0;
        }
        st.ChSlots[ch] = static_cast<int16_t>(w & 0xFFFFu);
        filled |= bit;
      }
    }
    pos = static_cast<size_t>(p - base);
  }
  if (filled) {
    char* p = Room(out, pos, kAllCarried + kAllMaxPerWord + kSlack);
    pos = static_cast<size_t>(PutRow(st, p) - out.data());
  }
  out.resize(pos);
  st.Ch = ch;
  st.ChOK = ok;
}

// ---------------------------------------------------------------- Clear All

void RenderClear(LogRenderState& st, std::string& out, const unsigned char* data, uint32_t n) {
  int32_t c1 = st.Ch1Back;
  int32_t c2 = st.Ch2Back;
  int32_t ch = st.Ch;
  int32_t ok = st.ChOK;
  uint32_t line = static_cast<uint32_t>(st.LineNum);
  uint64_t counter = 0;      // the counter's digits, as Store8 writes them
  uint32_t counter_len = 0;  // 0: not built yet
  size_t pos = 0;
  for (uint32_t i = 0; i < n;) {
    const uint32_t end = n - i > kChunkWords ? i + kChunkWords : n;
    char* p = Room(out, pos, (end - i) * kClearMaxPerWord + kSlack);
    char* const base = out.data();
    for (; i < end; ++i) {
      const uint32_t w = LoadWord(data + 4 * static_cast<size_t>(i));
      // Lines 16k to 16k+15 share every counter digit but the last, and so
      // its length: the full form is built once per 16 lines.
      if ((line & 15u) == 0 || counter_len == 0) {
        counter_len = HexLength(line);
        counter = Hex8(line) >> (8 * (8 - counter_len));
      }
      Store8(p, counter);
      p[counter_len - 1] = kHexDigits[line & 15u];
      p += counter_len;
      *p++ = '\t';
      if (w & 0x80000000u) {
        ch = -2;
        p = PutCrLf(p);
      } else {
        ch = ChannelOf(w);
        ok = ChannelCheck(ch, c2);
        const int expected = c2 >= 0 ? ((c2 + 1) & 7) : 8;
        std::memcpy(p, kClear.t[expected], kClearTemplateSize);
        PutClearValue(p + ch * kClearColumnWidth, w & 0xFFFFu);
        p += kClearBody + 2;
      }
      ++line;
      c2 = c1;
      c1 = ch;
    }
    pos = static_cast<size_t>(p - base);
  }
  out.resize(pos);
  st.LineNum = static_cast<int32_t>(line);
  st.Ch1Back = c1;
  st.Ch2Back = c2;
  st.Ch = ch;
  st.ChOK = ok;
}

}  // namespace

void RenderBuffer(LogRenderState& state, std::string& out, int32_t format, const void* data,
                  uint32_t size) {
  const uint32_t n = size / 4;
  if (n == 0 || data == nullptr) {
    out.clear();
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  switch (format) {
    case kFormatSingleSample:
      out.reserve(static_cast<size_t>(n) * kSingleMaxPerWord + kSlack);
      RenderSingle(state, out, bytes, n);
      break;
    case kFormatAllChannels:
      out.reserve(static_cast<size_t>(n) * kAllMaxPerWord + kAllCarried + kSlack);
      RenderAll(state, out, bytes, n);
      break;
    case kFormatClearAll:
      out.reserve(static_cast<size_t>(n) * kClearMaxPerWord + kSlack);
      RenderClear(state, out, bytes, n);
      break;
    default:
      out.clear();
      break;
  }
}

uint64_t MaxTextBytes(int32_t format, uint32_t words, uint32_t channels, uint64_t max_line) {
  const auto digits = [](uint64_t n, uint64_t base) {
    uint64_t d = 1;
    for (; n >= base; n /= base) ++d;
    return d;
  };
  switch (format) {
    case kFormatSingleSample:
      return static_cast<uint64_t>(words) * kSingleMaxPerWord;
    case kFormatAllChannels: {
      // A row: its number, eight commas, at most six bytes per value (counts
      // -32768 to 32767), CR LF; a scan cut by the buffer's start or end is
      // two rows.
      const uint64_t c = channels < 1 ? 1 : channels > 8 ? 8 : channels;
      const uint64_t rows = (words + c - 1) / c + 1;
      return rows * (digits(max_line, 10) + 8 + 2) + static_cast<uint64_t>(words) * 6;
    }
    case kFormatClearAll:
      return static_cast<uint64_t>(words) * (digits(max_line, 16) + 1 + kClearBody + 2);
    default:
      return 0;
  }
}

char HexDigit(uint8_t v) { return kHexDigits[v & 15u]; }

void CheckChannel(LogRenderState& state, uint32_t word) {
  state.Ch = ChannelOf(word);
  state.ChOK = ChannelCheck(state.Ch, state.Ch2Back);
}

bool RowHasData(const LogRenderState& state) {
  for (int32_t v : state.ChSlots) {
    if (v != kEmptySlot) return true;
  }
  return false;
}

void FlushRow(LogRenderState& state, std::string& out) {
  char line[kAllCarried + kAllMaxPerWord + kSlack];
  const char* end = PutRow(state, line);
  out.append(line, static_cast<size_t>(end - line));
}

void AddInvalidRow(LogRenderState& state, uint32_t word, std::string& out) {
  char line[kAllMaxPerWord + kSlack];
  const char* end = PutInvalidRow(state, word, line);
  out.append(line, static_cast<size_t>(end - line));
}

}  // namespace logging
