#pragma once
// The free room on the disk that holds a folder, for a front end that
// refuses a run whose logs cannot fit before it starts.
//
// Stateless; any thread may call.
#include <cstdint>
#include <string>

namespace platform {

// Bytes this process may still write on the disk (file system) that holds
// folder, a UTF-8 name (UTF-16 to the system on Windows); a relative name is
// taken against the current directory, "." (or an empty name) for the
// current directory itself. What the disk keeps back for its administrator is not counted
// (statvfs's f_bavail; GetDiskFreeSpaceExW's bytes available to the caller,
// which also honours the user's disk quota). Throws platform::FileError
// (log_file.h): "Cannot read the free space of \"<folder>\". <the system's
// reason>" for a folder that does not exist or cannot be looked at.
uint64_t FreeDiskBytes(const std::string& folder);

}  // namespace platform
