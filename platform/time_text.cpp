// OS-neutral part of time_text.h: Windows-1252 and the number conversions.
// Nothing here depends on the C locale; the decimal separator comes only from
// the FormatSettings the caller passes.
#include <array>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/time_text.h"

#ifdef _WIN32
#include "platform/win32_text.h"
#endif

namespace platform {

namespace {

#ifndef _WIN32  // Windows converts through its own ANSI code page (CP_ACP)
// ---------------------------------------------------------------------------
// Windows-1252

// Code points of bytes 0x80..0x9F; every other byte is its own code point.
// The five bytes the code page leaves unassigned (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) map to the C1 control of the same value, as Windows maps them.
constexpr std::array<char32_t, 32> kHigh1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

char32_t AnsiCodePoint(unsigned char byte) {
  return (byte >= 0x80 && byte <= 0x9F) ? kHigh1252[byte - 0x80] : char32_t{byte};
}

// The byte for a code point, or -1 when the code page lacks it.
int AnsiByte(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (size_t i = 0; i < kHigh1252.size(); ++i) {
    if (kHigh1252[i] == cp) return static_cast<int>(0x80 + i);
  }
  return -1;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

#endif  // _WIN32

// Decodes one well-formed UTF-8 sequence at text[i]. On success advances i
// past it and returns true. On an ill-formed sequence advances i past its
// maximal well-formed prefix (at least one byte) and returns false.
bool DecodeUtf8(std::string_view text, size_t& i, char32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    cp = lead;
    ++i;
    return true;
  }
  int extra;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return false;
  }
  size_t k = i + 1;
  for (int n = 0; n < extra; ++n, ++k) {
    const unsigned char lower = n == 0 ? lo : 0x80;
    const unsigned char upper = n == 0 ? hi : 0xBF;
    if (k >= text.size() || byte(k) < lower || byte(k) > upper) {
      i = k;
      return false;
    }
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  i = k;
  return true;
}
// ---------------------------------------------------------------------------
// Number conversions

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Invalid UTF-8 becomes '?' by this decoder on every system; the code page
// decides only what a valid character becomes.
std::string Utf8ToAnsi(std::string_view utf8) {
#ifdef _WIN32
  std::wstring wide;
  wide.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    // Characters beyond the BMP are in no ANSI code page.
    if (!DecodeUtf8(utf8, i, cp) || cp > 0xFFFF) {
      wide += L'?';
      continue;
    }
    wide += static_cast<wchar_t>(cp);
  }
  return win32::ToAnsiCodePage(wide);
#else
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    if (!DecodeUtf8(utf8, i, cp)) {
      out += '?';
      continue;
    }
    const int b = AnsiByte(cp);
    out += b < 0 ? '?' : static_cast<char>(b);
  }
  return out;
#endif
}

std::string AnsiToUtf8(std::string_view ansi) {
#ifdef _WIN32
  return win32::Narrow(win32::FromAnsiCodePage(ansi));
#else
  std::string out;
  out.reserve(ansi.size());
  for (char c : ansi) AppendUtf8(out, AnsiCodePoint(static_cast<unsigned char>(c)));
  return out;
#endif
}

bool TryStrToInt(std::string_view text, int32_t& value) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i == text.size()) return false;  // no digit at all
  if (hex) {
    uint32_t bits = 0;
    int significant = 0;
    for (; i < text.size(); ++i) {
      const int d = HexDigit(text[i]);
      if (d < 0) return false;
      if (bits != 0 || d != 0) ++significant;
      if (significant > 8) return false;
      bits = (bits << 4) | static_cast<uint32_t>(d);
    }
    // The 32-bit pattern, negated in the same width when a minus precedes it.
    value = static_cast<int32_t>(negative ? 0u - bits : bits);
    return true;
  }
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return false;
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > int64_t{2147483648}) return false;
  }
  const int64_t v = negative ? -magnitude : magnitude;
  if (v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

int32_t StrToInt(std::string_view text) {
  int32_t value;
  if (!TryStrToInt(text, value)) {
    throw ConvertError("'" + std::string(text) + "' is not a valid integer value");
  }
  return value;
}

bool TryStrToFloat(std::string_view text, const FormatSettings& fs, double& value) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  // Rebuilt in the one form std::from_chars reads, whatever the separator:
  // digits, '.', 'e', '-'.
  std::string normal;
  normal.reserve(end - begin + 1);
  size_t i = begin;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // magnitude: the decimal exponent of the first non-zero digit, without the
  // written exponent; it tells an underflow from an overflow below.
  int digits = 0;
  int64_t magnitude = 0;
  bool nonzero_seen = false;
  int int_digits = 0;
  for (; i < end && IsDigit(text[i]); ++i, ++digits) {
    normal += text[i];
    if (nonzero_seen || text[i] != '0') {
      nonzero_seen = true;
      ++int_digits;
    }
  }
  magnitude = int_digits - 1;
  if (i < end && text[i] == fs.decimal_separator) {
    normal += '.';
    int position = 0;
    for (++i; i < end && IsDigit(text[i]); ++i, ++digits) {
      normal += text[i];
      ++position;
      if (!nonzero_seen && text[i] != '0') {
        nonzero_seen = true;
        magnitude = -position;
      }
    }
  }
  if (digits == 0) return false;
  int64_t exponent = 0;
  if (i < end && (text[i] == 'e' || text[i] == 'E')) {
    normal += 'e';
    ++i;
    bool exponent_negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) {
      exponent_negative = text[i] == '-';
      if (exponent_negative) normal += '-';
      ++i;
    }
    int exponent_digits = 0;
    for (; i < end && IsDigit(text[i]); ++i, ++exponent_digits) {
      normal += text[i];
      if (exponent < 1000000000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exponent_digits == 0) return false;
    if (exponent_negative) exponent = -exponent;
  }
  if (i != end) return false;
  double v = 0;
  const char* first = normal.data();
  const char* last = first + normal.size();
  const auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ptr != last) return false;
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent is 0, as a conversion to double gives; too
    // large is not a value.
    if (magnitude + exponent >= 0) return false;
    v = 0.0;
  } else if (ec != std::errc()) {
    return false;
  }
  value = negative ? -v : v;
  return true;
}

double StrToFloat(std::string_view text, const FormatSettings& fs) {
  double value;
  if (!TryStrToFloat(text, fs, value)) {
    throw ConvertError("'" + std::string(text) + "' is not a valid floating point value");
  }
  return value;
}

std::string FloatToStrGeneral(double value, const FormatSettings& fs) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0.0) return "0";

  // Round to 15 significant digits: "d.dddddddddddddde+x".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
  {
    // The largest doubles round up past the largest double at 15 digits, a
    // text that reads back as no value. They are cut to 15 digits instead
    // (rounded toward zero), which reads back as the nearest double below:
    // every finite value keeps a text of at most 15 digits that converts.
    double back = 0;
    const auto check = std::from_chars(buf, res.ptr, back, std::chars_format::scientific);
    if (check.ec == std::errc::result_out_of_range) {
      char wide[64];
      const auto w = std::to_chars(wide, wide + sizeof wide, value, std::chars_format::scientific, 16);
      const std::string_view all(wide, static_cast<size_t>(w.ptr - wide));
      const size_t e = all.find('e');
      const size_t point = all.find('.');
      std::string cut(all.substr(0, point + 15));  // sign, one digit, '.', 14 digits
      cut += all.substr(e);
      std::memcpy(buf, cut.data(), cut.size());
      res.ptr = buf + cut.size();
    }
  }
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (IsDigit(c)) digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  if (exponent < 15 && exponent >= -5) {
    if (exponent >= 0) {
      const size_t int_len = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
      } else {
        out += digits.substr(0, int_len);
        out += fs.decimal_separator;
        out += digits.substr(int_len);
      }
    } else {
      out += '0';
      out += fs.decimal_separator;
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += fs.decimal_separator;
      out += digits.substr(1);
    }
    out += 'E';
    out += std::to_string(exponent);
  }
  return out;
}

}  // namespace platform
