/*
 * Splits a UTF-8 path at its last separator into a folder that keeps the separator and the name
 * after it, so the two join back into the path.
 */
#include "logging/path_text.h"

namespace logging {

namespace {

// Where path's last separator is; npos for none.
std::string::size_type LastSeparator(const std::string& path) {
#ifdef _WIN32
  // Either separator counts, whichever is last: "C:\runs/part\a.bin" cuts after "part\".
  return path.find_last_of("/\\");
#else
  return path.rfind('/');
#endif
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const std::string::size_type cut = LastSeparator(path);
  // cut + 1 keeps the separator, so "/log" gives the folder "/" rather than an empty one.
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string FileNameOf(const std::string& path) {
  const std::string::size_type cut = LastSeparator(path);
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace logging
