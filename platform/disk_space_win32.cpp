// The free room of a folder's disk on Windows: GetDiskFreeSpaceExW, with the
// folder's name in UTF-16 so that a folder named in any language works.
#include <windows.h>

#include <string>

#include "platform/disk_space.h"
#include "platform/log_file.h"
#include "platform/win32_text.h"

namespace platform {

uint64_t FreeDiskBytes(const std::string& folder) {
  // The system takes a relative folder against the process's current
  // directory, in UTF-16 too.
  const std::wstring wide = win32::Widen(folder.empty() ? std::string(".") : folder);
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr)) {
    const DWORD code = GetLastError();
    throw FileError("Cannot read the free space of \"" + folder + "\". " + win32::SystemMessage(code),
                    static_cast<int>(code));
  }
  return available.QuadPart;
}

}  // namespace platform
