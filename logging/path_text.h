#pragma once
// A UTF-8 path taken apart at its last separator, by hand: std::filesystem
// would take the narrow text for the ANSI code page on Windows, and fail in
// a folder whose name that code page cannot hold. Windows separates with
// '/' and '\', POSIX with '/' alone. Stateless; any thread.
#include <string>

namespace logging {

// The folder of a full path, with its last separator; empty for none.
std::string FolderOf(const std::string& path);
// The last part of a path: all of it when it has no separator.
std::string FileNameOf(const std::string& path);

}  // namespace logging
