// Windows part of time_text.h: the local clock (GetLocalTime, with the
// offset from GetTimeZoneInformation) and the
// user's decimal separator. The ANSI code page conversions are in
// time_text.cpp, through win32_text.h.
#include <windows.h>

#include "platform/time_text.h"

namespace platform {

LocalTime GetLocalTime() {
  SYSTEMTIME t{};
  ::GetLocalTime(&t);
  // The bias is UTC minus local time, standard or daylight as now in force.
  TIME_ZONE_INFORMATION zone{};
  const DWORD which = GetTimeZoneInformation(&zone);
  LONG bias = zone.Bias;
  if (which == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  if (which == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  if (which == TIME_ZONE_ID_INVALID) bias = 0;
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, static_cast<int>(-bias)};
}

FormatSettings UserFormatSettings() {
  FormatSettings fs;
  wchar_t sep[8] = {};
  const int n = GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, sep, 8);
  // One character, and one the single-byte texts can hold.
  if (n == 2 && sep[0] > 0 && sep[0] < 0x80) fs.decimal_separator = static_cast<char>(sep[0]);
  return fs;
}

}  // namespace platform
