#pragma once
// POSIX only: what the POSIX file backends of this folder share (the log
// file, the replacement file, the tools' files, the memory map): the
// system's text for an errno, a path made absolute, and an open() that a
// signal does not interrupt. The counterpart of win32_text.h; no other code
// includes it, and it carries no OS type.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace platform::posix {

// The system's text for an errno value, as strerror gives it.
inline std::string SystemReason(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return strerror_r(code, buf, sizeof buf);
}

// path when it is absolute, else the current directory joined with it;
// path as it is when the current directory cannot be read.
inline std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string dir(4096, '\0');
  while (getcwd(dir.data(), dir.size()) == nullptr) {
    if (errno != ERANGE) return path;
    dir.resize(dir.size() * 2);
  }
  dir.resize(strlen(dir.c_str()));
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + path;
}

// open(), again after EINTR; -1 with errno on failure.
inline int OpenRetrying(const char* path, int flags, unsigned mode = 0) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace platform::posix
