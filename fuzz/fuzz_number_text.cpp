// Fuzz target: the number conversions of platform/time_text.h.
//
// The input is used three ways at once: as the text of TryStrToInt, as the
// text of TryStrToFloat (with '.' and with ',' as the separator), and its
// first 8 bytes as the bits of a double for FloatToStrGeneral. Every result
// is compared with a plain reading of the documented rules written here; the
// general format must give text that converts back to the value rounded to
// 15 significant digits (to the value itself for the largest doubles).
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "platform/time_text.h"

namespace {

[[noreturn]] void Mismatch(const char* what, std::string_view text, const std::string& detail) {
  std::fprintf(stderr, "MISMATCH %s: text \"%.*s\" (%zu bytes): %s\n", what,
               static_cast<int>(text.size()), text.data(), text.size(), detail.c_str());
  std::abort();
}

// The conversion's message as what() shows it: a C string, so a text with a
// NUL byte shows up to that byte.
std::string Message(std::string_view text, const char* kind) {
  const std::string full = "'" + std::string(text) + "' is not a valid " + kind + " value";
  return full.c_str();
}

bool Blank(char c) { return static_cast<unsigned char>(c) <= ' '; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Hex(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ------------------------------------------------------------ integers

// Blanks, a sign, then decimal digits or "$"/"x"/"0x" and hex digits, and
// nothing else. Decimal must fit int32; hex is a 32-bit pattern (at most 8
// digits once leading zeros are dropped), negated in 32 bits after a minus.
bool PlainInt(std::string_view t, int32_t& out) {
  while (!t.empty() && Blank(t.front())) t.remove_prefix(1);
  bool minus = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    minus = t.front() == '-';
    t.remove_prefix(1);
  }
  bool hex = false;
  if (t.starts_with("$") || t.starts_with("x") || t.starts_with("X")) {
    hex = true;
    t.remove_prefix(1);
  } else if (t.starts_with("0x") || t.starts_with("0X")) {
    hex = true;
    t.remove_prefix(2);
  }
  if (t.empty()) return false;
  for (char c : t) {
    if (hex ? !Hex(c) : !Digit(c)) return false;
  }
  while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
  if (t.size() > (hex ? 8u : 10u)) return false;
  const uint64_t magnitude = std::strtoull(std::string(t).c_str(), nullptr, hex ? 16 : 10);
  if (hex) {
    const uint32_t bits = static_cast<uint32_t>(magnitude);
    out = static_cast<int32_t>(minus ? ~bits + 1u : bits);
    return true;
  }
  const int64_t v = minus ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

void CheckInt(std::string_view text) {
  int32_t got = 12345, want = 0;
  const bool ok = platform::TryStrToInt(text, got);
  const bool want_ok = PlainInt(text, want);
  if (ok != want_ok) Mismatch("TryStrToInt accepts", text, ok ? "accepted" : "rejected");
  if (ok && got != want) {
    Mismatch("TryStrToInt value", text, std::to_string(got) + " != " + std::to_string(want));
  }
  if (ok) {
    // The decimal text of the value reads back as the value.
    int32_t back = 0;
    if (!platform::TryStrToInt(std::to_string(got), back) || back != got) {
      Mismatch("TryStrToInt of its own decimal text", text, std::to_string(got));
    }
    return;
  }
  try {
    platform::StrToInt(text);
    Mismatch("StrToInt did not throw", text, "");
  } catch (const platform::ConvertError& e) {
    if (e.what() != Message(text, "integer")) {
      Mismatch("StrToInt message", text, e.what());
    }
  }
}

// ------------------------------------------------------------ floats

// Blanks around, a sign, digits with at most one separator (one digit at
// least), then "E" or "e", a sign and at least one digit. Returns the number
// in the C library's own form ('.' as the separator) or "" when the text
// does not follow the form.
std::string PlainFloatForm(std::string_view t, char separator) {
  while (!t.empty() && Blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && Blank(t.back())) t.remove_suffix(1);
  std::string c;
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) c += t[i++];
  int digits = 0;
  while (i < t.size() && Digit(t[i])) c += t[i++], ++digits;
  if (i < t.size() && t[i] == separator) {
    c += '.';
    ++i;
    while (i < t.size() && Digit(t[i])) c += t[i++], ++digits;
  }
  if (digits == 0) return "";
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    c += 'e';
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) c += t[i++];
    int exponent_digits = 0;
    while (i < t.size() && Digit(t[i])) c += t[i++], ++exponent_digits;
    if (exponent_digits == 0) return "";
  }
  return i == t.size() ? c : "";
}

void CheckFloat(std::string_view text, char separator) {
  const platform::FormatSettings fs{separator};
  double got = 0.25;
  const bool ok = platform::TryStrToFloat(text, fs, got);
  const std::string form = PlainFloatForm(text, separator);
  // The C library's correctly rounded reading; beyond the double range it
  // gives infinity, which is no value.
  bool want_ok = !form.empty();
  double want = 0;
  if (want_ok) {
    errno = 0;
    want = std::strtod(form.c_str(), nullptr);
    want_ok = !std::isinf(want);
  }
  if (ok != want_ok) Mismatch("TryStrToFloat accepts", text, ok ? "accepted" : "rejected");
  if (!ok) {
    try {
      platform::StrToFloat(text, fs);
      Mismatch("StrToFloat did not throw", text, "");
    } catch (const platform::ConvertError& e) {
      if (e.what() != Message(text, "floating point")) {
        Mismatch("StrToFloat message", text, e.what());
      }
    }
    return;
  }
  if (std::memcmp(&got, &want, sizeof got) != 0 && !(got == 0 && want == 0)) {
    char detail[96];
    std::snprintf(detail, sizeof detail, "%.17g != %.17g", got, want);
    Mismatch("TryStrToFloat value", text, detail);
  }
}

// ------------------------------------------------------------ general format

void CheckGeneral(double v) {
  char shown[64];
  std::snprintf(shown, sizeof shown, "%.17g", v);
  const platform::FormatSettings dot{'.'}, comma{','};
  const std::string text = platform::FloatToStrGeneral(v, dot);
  std::string with_comma = text;
  for (char& c : with_comma) {
    if (c == '.') c = ',';
  }
  if (platform::FloatToStrGeneral(v, comma) != with_comma) {
    Mismatch("FloatToStrGeneral separator", text, shown);
  }
  if (std::isnan(v)) {
    if (text != "NAN") Mismatch("FloatToStrGeneral NaN", text, shown);
    return;
  }
  if (std::isinf(v)) {
    if (text != (v < 0 ? "-INF" : "INF")) Mismatch("FloatToStrGeneral infinity", text, shown);
    return;
  }
  if (v == 0) {
    if (text != "0") Mismatch("FloatToStrGeneral zero", text, shown);
    return;
  }

  // The value rounded to 15 significant digits, and its decimal exponent.
  char rounded_text[64];
  std::snprintf(rounded_text, sizeof rounded_text, "%.14e", v);
  const double rounded = std::strtod(rounded_text, nullptr);
  const int exponent = std::atoi(std::strchr(rounded_text, 'e') + 1);
  const bool beyond_range = std::isinf(rounded);

  // Shape: [-] digits with no trailing zero after the point, in fixed
  // notation exactly when the exponent is -5 to 14; "E" and the exponent
  // with no '+' and no leading zeros otherwise.
  std::string_view t = text;
  if (t.starts_with("-") != (v < 0)) Mismatch("FloatToStrGeneral sign", text, shown);
  if (v < 0) t.remove_prefix(1);
  const size_t e = t.find('E');
  const std::string_view mantissa = t.substr(0, e);
  int significant = 0;
  bool leading = true;
  for (char c : mantissa) {
    if (c == '.') continue;
    if (!Digit(c)) Mismatch("FloatToStrGeneral character", text, shown);
    if (c != '0') leading = false;
    if (!leading) ++significant;
  }
  const size_t point = mantissa.find('.');
  if (point != std::string_view::npos && (mantissa.back() == '0' || mantissa.back() == '.')) {
    Mismatch("FloatToStrGeneral trailing zero", text, shown);
  }
  if (significant > 15) Mismatch("FloatToStrGeneral digits", text, shown);
  const bool fixed = exponent >= -5 && exponent < 15;
  if (fixed != (e == std::string_view::npos)) Mismatch("FloatToStrGeneral notation", text, shown);
  if (!fixed) {
    const std::string_view ex = t.substr(e + 1);
    const std::string_view ex_digits = ex.starts_with("-") ? ex.substr(1) : ex;
    bool bad = ex_digits.empty() || ex_digits.front() == '0' ||
               std::atoi(std::string(ex).c_str()) != exponent || mantissa.front() == '0';
    // One digit before the point.
    bad = bad || (point == std::string_view::npos ? mantissa.size() != 1 : point != 1);
    if (bad) Mismatch("FloatToStrGeneral exponent form", text, shown);
  }

  // Every finite value's text converts back: to the 15-digit rounding, or,
  // where that rounding lies beyond the double range, to the value cut to
  // 15 digits (toward zero): as large as the value at most, and within the
  // 15th digit of it.
  double back = 0;
  if (!platform::TryStrToFloat(text, dot, back)) Mismatch("FloatToStrGeneral text rejected", text, shown);
  if (beyond_range) {
    if (!(std::fabs(back) <= std::fabs(v)) || std::fabs(v) - std::fabs(back) > std::fabs(v) * 1e-14 ||
        std::signbit(back) != std::signbit(v)) {
      Mismatch("FloatToStrGeneral cut to 15 digits", text, shown);
    }
    return;
  }
  const double want = rounded;
  if (back != want) {
    char detail[96];
    std::snprintf(detail, sizeof detail, "%s reads back as %.17g", shown, back);
    Mismatch("FloatToStrGeneral round trip", text, detail);
  }
  if (rounded == v && back != v) Mismatch("FloatToStrGeneral exact value", text, shown);
}

}  // namespace

// The doubles next to the largest, whose 15-digit rounding lies beyond the
// range, and a few others at the edges: checked once at start.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  double v = std::numeric_limits<double>::max();
  for (int k = 0; k < 16; ++k, v = std::nextafter(v, 0.0)) {
    CheckGeneral(v);
    CheckGeneral(-v);
  }
  for (double edge : {std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                      1e15, 999999999999999.0, 999999999999999.9, 0.00001, 0.000009999999999999}) {
    CheckGeneral(edge);
    CheckGeneral(-edge);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckInt(text);
  CheckFloat(text, '.');
  CheckFloat(text, ',');

  uint8_t bits[8] = {};
  std::memcpy(bits, data, size < 8 ? size : 8);
  double v;
  std::memcpy(&v, bits, sizeof v);
  CheckGeneral(v);
  CheckGeneral(-v);

  // A value that a user could have typed, formatted and read back.
  double typed = 0;
  if (platform::TryStrToFloat(text, platform::FormatSettings{'.'}, typed)) CheckGeneral(typed);
  return 0;
}
