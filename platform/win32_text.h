#pragma once
// Windows only: UTF-8 and UTF-16 for the system's W calls, the system's
// text for an error code, the command line in UTF-8 and text for the
// standard streams. Used by the Windows backends of this folder, of the
// tools, of the programs' mains and of the window (app/); no other code
// includes it.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace platform::win32 {

// Text in code_page (CP_UTF8, CP_ACP) to UTF-16.
inline std::wstring ToUtf16(UINT code_page, std::string_view bytes) {
  if (bytes.empty()) return {};
  const int n = MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

// UTF-16 to text in code_page, WideCharToMultiByte's flags as given.
inline std::string FromUtf16(UINT code_page, DWORD flags, std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(code_page, flags, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(code_page, flags, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
inline std::wstring Widen(std::string_view utf8) { return ToUtf16(CP_UTF8, utf8); }

// UTF-16 to UTF-8.
inline std::string Narrow(std::wstring_view text) { return FromUtf16(CP_UTF8, 0, text); }

// UTF-16 to the system's ANSI code page (CP_ACP); a character the code page
// lacks becomes its default character '?' (no best-fit look-alikes).
inline std::string ToAnsiCodePage(std::wstring_view text) {
  return FromUtf16(CP_ACP, WC_NO_BEST_FIT_CHARS, text);
}

// The system's ANSI code page to UTF-16.
inline std::wstring FromAnsiCodePage(std::string_view ansi) { return ToUtf16(CP_ACP, ansi); }

// The system's message for code (FormatMessageW), in UTF-8, without the
// closing period and line break, as the POSIX reasons read.
inline std::string SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  if (!text.empty() && text.back() == L'.') text.pop_back();
  if (text.empty()) return "Error " + std::to_string(code);
  return Narrow(text);
}

// The program's arguments after its own name, in UTF-8: the command line as
// the system holds it (GetCommandLineW, split by CommandLineToArgvW, the
// rules of the C runtime's argv). argv itself is in the ANSI code page, which
// has no room for most of the world's letters; this has every one.
inline std::vector<std::string> CommandLineArguments() {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

// A stream buffer for text in UTF-8 on a standard stream (messages, help).
// On a console the text is written in UTF-16 (WriteConsoleW), so every
// character shows as it is, whatever the console's code page; elsewhere (a
// file, a pipe) the bytes go through the C runtime's stream as they stand,
// UTF-8, in its text mode (LF as CR LF), and are flushed at every sync. A
// character split across two writes waits for its end. One thread at a
// time, as std::ostream itself.
class StandardTextBuf : public std::streambuf {
 public:
  // which: STD_OUTPUT_HANDLE or STD_ERROR_HANDLE; stream: the C runtime's
  // stream of the same handle (stdout, stderr).
  StandardTextBuf(DWORD which, std::FILE* stream) : stream_(stream) {
    const HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) console_ = h;
  }
  ~StandardTextBuf() override { sync(); }
  StandardTextBuf(const StandardTextBuf&) = delete;
  StandardTextBuf& operator=(const StandardTextBuf&) = delete;

  bool IsConsole() const { return console_ != nullptr; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_ += traits_type::to_char_type(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    return n;
  }
  int sync() override {
    if (console_ == nullptr) {
      const bool ok = pending_.empty() || std::fwrite(pending_.data(), 1, pending_.size(), stream_) == pending_.size();
      pending_.clear();
      return ok && std::fflush(stream_) == 0 ? 0 : -1;
    }
    const size_t whole = WholeCharacters(pending_);
    const std::wstring text = Widen(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
    size_t done = 0;
    while (done < text.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 16384));
      if (!WriteConsoleW(console_, text.data() + done, chunk, &n, nullptr) || n == 0) return -1;
      done += n;
    }
    return 0;
  }

 private:
  // The length of text without an unfinished UTF-8 sequence at its end.
  static size_t WholeCharacters(const std::string& text) {
    size_t i = text.size();
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      const unsigned char c = static_cast<unsigned char>(text[text.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (length > back) i = text.size() - back;
      break;
    }
    return i;
  }

  HANDLE console_ = nullptr;  // the console, or null when the stream goes elsewhere
  std::FILE* stream_;
  std::string pending_;
};

// For a console program's main(): body(args, out, err) with the arguments
// in UTF-8 (CommandLineArguments) and standard output and error as streams
// on StandardTextBufs, both flushed once body has returned its status, which
// this returns. With errors_unit_buffered the error stream writes each
// message as it is made, as std::cerr does.
template <class Body>
int RunWithStandardText(Body body, bool errors_unit_buffered) {
  const std::vector<std::string> args = CommandLineArguments();
  StandardTextBuf out_text(STD_OUTPUT_HANDLE, stdout);
  StandardTextBuf err_text(STD_ERROR_HANDLE, stderr);
  std::ostream out(&out_text);
  std::ostream err(&err_text);
  if (errors_unit_buffered) err.setf(std::ios::unitbuf);
  const int status = body(args, out, err);
  out.flush();
  err.flush();
  return status;
}

}  // namespace platform::win32
