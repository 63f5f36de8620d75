// POSIX part of time_text.h: the local clock and the user's locale.
#include <locale.h>
#include <time.h>

#include "platform/time_text.h"

namespace platform {

LocalTime GetLocalTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t seconds = now.tv_sec;
  tm parts{};
  localtime_r(&seconds, &parts);
  return LocalTime{parts.tm_year + 1900,
                   parts.tm_mon + 1,
                   parts.tm_mday,
                   parts.tm_hour,
                   parts.tm_min,
                   parts.tm_sec,
                   static_cast<int>(now.tv_nsec / 1000000),
                   static_cast<int>(parts.tm_gmtoff / 60)};
}

FormatSettings UserFormatSettings() {
  FormatSettings fs;
  // localeconv() reads the C locale, which the program sets once at start;
  // its decimal point is a one-byte text in every locale that matters here.
  const lconv* conv = localeconv();
  if (conv != nullptr && conv->decimal_point != nullptr && conv->decimal_point[0] != '\0' &&
      conv->decimal_point[1] == '\0') {
    fs.decimal_separator = conv->decimal_point[0];
  }
  return fs;
}

}  // namespace platform
