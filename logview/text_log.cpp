/*
 * Turns a text log's bytes, fed in pieces of any size, into sample words. Feed cuts the bytes into
 * whole lines and keeps an unended one in pending_; ParseLine hands each line to the parser of the
 * format fixed at construction. All Channels rows also read and move expected_, so pieces must
 * come in file order. Lines that fail are left out and counted, and the first of them is kept, cut
 * to 80 bytes.
 */
#include "logview/text_log.h"

#include <charconv>
#include <cstring>

#include "logging/log_format.h"

namespace logview {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One to eight digits, so the value always fits 32 bits: "0010FFFF" gives 0x0010FFFF. No digits,
// or any character that is not hex, refuses the whole field.
bool ParseHex(const char* p, size_t n, uint32_t& out) {
  if (n == 0 || n > 8) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = HexValue(p[i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

// The channel goes in bits 20 and up, and the counts in the low 16 bits as two's complement:
// channel 3 with -5 counts gives 0x0030FFFB.
uint32_t Word(uint32_t channel, int32_t counts) {
  return channel << 20 | (static_cast<uint32_t>(counts) & 0xFFFFu);
}

// 1,"0010FFFF",1,1,"00",-1   or   0,"80001387",-1
bool SingleLine(const char* p, size_t n, std::vector<uint32_t>& words) {
  // The word is the eight characters after the first quote, and a quote must close them at q[9];
  // the length check keeps q[9] inside the line.
  const char* q = static_cast<const char*>(std::memchr(p, '"', n));
  if (q == nullptr || static_cast<size_t>(q - p) + 10 > n || q[9] != '"') return false;
  uint32_t w;
  if (!ParseHex(q + 1, 8, w)) return false;
  words.push_back(w);
  return true;
}

// 1A<TAB> then 16 columns of 5 bytes (the value in its channel's column), or
// nothing for an invalid word.
bool ClearLine(const char* p, size_t n, std::vector<uint32_t>& words) {
  const char* tab = static_cast<const char*>(std::memchr(p, '\t', n));
  if (tab == nullptr || tab == p) return false;
  const char* body = tab + 1;
  const size_t rest = n - static_cast<size_t>(body - p);
  if (rest == 0) {
    words.push_back(logging::kInvalidWordBit);
    return true;
  }
  // Of the sixteen columns only the first eight are read. The first one holding a sign and four
  // hex digits gives the word: " 0064" in column 2 gives channel 2, 100 counts.
  if (rest != 80) return false;
  for (uint32_t ch = 0; ch < 8; ++ch) {
    const char* col = body + 5 * ch;
    uint32_t mag;
    if ((col[0] == ' ' || col[0] == '-') && ParseHex(col + 1, 4, mag)) {
      const int32_t v = col[0] == '-' ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag);
      if (v < -32768 || v > 32767) return false;
      words.push_back(Word(ch, v));
      return true;
    }
  }
  return false;
}

}  // namespace

// 12,100,-5,,,,,,   or   13,INVALID,1387
bool TextLogParser::AllLine(const char* p, size_t n, std::vector<uint32_t>& words) {
  const char* end = p + n;
  const char* c = static_cast<const char*>(std::memchr(p, ',', n));
  if (c == nullptr) return false;
  ++c;
  // An invalid word keeps its hex bits under bit 31 and takes one place in the channel cycle, so
  // the next row starts one channel later.
  if (static_cast<size_t>(end - c) > 8 && std::memcmp(c, "INVALID,", 8) == 0) {
    uint32_t w;
    if (!ParseHex(c + 8, static_cast<size_t>(end - c - 8), w)) return false;
    words.push_back(0x80000000u | w);
    expected_ = (expected_ + 1) % channels_;
    return true;
  }
  // There must be exactly eight fields and seven commas. An empty field means no word for that
  // channel.
  bool filled[8] = {};
  int32_t counts[8] = {};
  for (uint32_t ch = 0; ch < 8; ++ch) {
    const char* f = c;
    while (c < end && *c != ',') ++c;
    if (c > f) {
      const auto r = std::from_chars(f, c, counts[ch]);
      if (r.ec != std::errc() || r.ptr != c || counts[ch] < -32768 || counts[ch] > 32767) return false;
      filled[ch] = true;
    }
    if (ch < 7) {
      if (c == end) return false;
      ++c;
    }
  }
  if (c != end) return false;
  // The run's channels in cyclic order from the expected one, then any
  // outside the run's channels (which end a scan wherever they stand).
  uint32_t last = expected_ == 0 ? channels_ - 1 : expected_ - 1;
  bool any = false;
  // With 4 channels, expected_ 2 and slots 0 to 3 filled, the words come out as channels 2, 3, 0,
  // 1 and expected_ becomes 2 again. A row with none of the run's channels leaves expected_ as it
  // was.
  for (uint32_t k = 0; k < channels_; ++k) {
    const uint32_t ch = (expected_ + k) % channels_;
    if (!filled[ch]) continue;
    words.push_back(Word(ch, counts[ch]));
    last = ch;
    any = true;
  }
  for (uint32_t ch = channels_; ch < 8; ++ch) {
    if (filled[ch]) words.push_back(Word(ch, counts[ch]));
  }
  if (any) expected_ = (last + 1) % channels_;
  return true;
}

bool TextLogParser::ParseLine(const char* line, size_t size, std::vector<uint32_t>& words) {
  switch (format_) {
    case logging::kFormatSingleSample: return SingleLine(line, size, words);
    case logging::kFormatAllChannels: return this->AllLine(line, size, words);
    case logging::kFormatClearAll: return ClearLine(line, size, words);
    default: return false;
  }
}

void TextLogParser::Feed(const char* data, size_t size, std::vector<uint32_t>& words) {
  const char* p = data;
  const char* end = data + size;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) {
      pending_.append(p, end);
      return;
    }
    const char* line = p;
    size_t n = static_cast<size_t>(nl - p);
    // A line cut by the previous piece is completed in pending_, which is cleared only after the
    // line has been parsed.
    if (!pending_.empty()) {
      pending_.append(p, n);
      line = pending_.data();
      n = pending_.size();
    }
    // One trailing carriage return is dropped, so CRLF lines parse like LF ones.
    if (n > 0 && line[n - 1] == '\r') --n;
    if (!ParseLine(line, n, words)) {
      if (bad_lines_++ == 0) first_bad_.assign(line, n < 80 ? n : 80);
    }
    pending_.clear();
    p = nl + 1;
  }
}

}  // namespace logview
