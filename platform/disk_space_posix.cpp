// The free room of a folder's disk on POSIX: statvfs.
#include <errno.h>
#include <string.h>
#include <sys/statvfs.h>

#include <string>

#include "platform/disk_space.h"
#include "platform/log_file.h"

namespace platform {

uint64_t FreeDiskBytes(const std::string& folder) {
  const std::string name = folder.empty() ? std::string(".") : folder;
  struct statvfs st {};
  int rc;
  do {
    rc = statvfs(name.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int code = errno;
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    throw FileError("Cannot read the free space of \"" + folder + "\". " + strerror_r(code, buf, sizeof buf), code);
  }
  // f_bavail counts blocks of f_frsize bytes (f_bsize is only the preferred
  // transfer size).
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace platform
