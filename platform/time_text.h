#pragma once
// Local time, the ANSI code page, and the number conversions of the window and
// of Go. Text inside the program is UTF-8; log text and board names are in the
// ANSI code page (Windows-1252).
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
  // Local time minus UTC at that moment, in minutes (60 for UTC+01:00).
  int utc_offset_minutes = 0;
};
LocalTime GetLocalTime();

// UTF-8 to Windows-1252; a character the code page lacks becomes '?'.
std::string Utf8ToAnsi(std::string_view utf8);
// Windows-1252 to UTF-8; the five unassigned bytes map to U+0081 etc. as
// Windows does.
std::string AnsiToUtf8(std::string_view ansi);

// What the conversions take from the user's locale.
struct FormatSettings {
  char decimal_separator = '.';
};
// The decimal separator of the process's current C locale (LC_NUMERIC).
FormatSettings UserFormatSettings();

// A text that does not convert. what() is the conversion's message.
class ConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Leading blanks, an optional sign, then decimal digits, or hexadecimal
// digits after "$", "x" or "0x" (either case); nothing may follow. Decimal
// values outside the 32-bit signed range are rejected; hexadecimal takes up
// to 32 bits as the bit pattern ("$FFFFFFFF" is -1).
bool TryStrToInt(std::string_view text, int32_t& value);
// Throws ConvertError "'<text>' is not a valid integer value".
int32_t StrToInt(std::string_view text);

// Blanks before and after, an optional sign, digits with the given decimal
// separator, an optional exponent after "E" or "e"; no thousands separators.
bool TryStrToFloat(std::string_view text, const FormatSettings& fs, double& value);
// Throws ConvertError "'<text>' is not a valid floating point value".
double StrToFloat(std::string_view text, const FormatSettings& fs);

// The general format with up to 15 significant digits and no trailing zeros:
// fixed notation while the integer part has at most 15 digits and the
// magnitude is at least 0.00001 (or the value is 0), else scientific as 1E20,
// 1.5E-6 or -1.23456789012346E17. The few doubles next to the largest, whose
// 15-digit rounding lies beyond the double range, are cut to 15 digits
// instead (1.79769313486231E308, rounded toward zero), so TryStrToFloat
// accepts the text of every finite value.
std::string FloatToStrGeneral(double value, const FormatSettings& fs);

}  // namespace platform
