// Windows part of time_text.h: the local clock (GetLocalTime), the user's
// decimal separator, and the system's ANSI code page (CP_ACP).
#include <windows.h>

#include "platform/time_text.h"
#include "platform/win32_text.h"

namespace platform {

LocalTime GetLocalTime() {
  SYSTEMTIME t{};
  ::GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

FormatSettings UserFormatSettings() {
  FormatSettings fs;
  wchar_t sep[8] = {};
  const int n = GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, sep, 8);
  // One character, and one the single-byte texts can hold.
  if (n == 2 && sep[0] > 0 && sep[0] < 0x80) fs.decimal_separator = static_cast<char>(sep[0]);
  return fs;
}

// A character the code page lacks becomes '?', the system's default.
std::string Utf8ToAnsi(std::string_view utf8) {
  const std::wstring wide = win32::Widen(utf8);
  if (wide.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string AnsiToUtf8(std::string_view ansi) {
  if (ansi.empty()) return {};
  const int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(), n);
  return win32::Narrow(wide);
}

}  // namespace platform
