// The settings of an HDF5 conversion: plain C++, in every build (the
// converter's dispatch names them even where the writer is not built).
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "logging/record_reader.h"
#include "logging/run_record.h"
#include "tools/hdf5_output.h"

namespace tools {
namespace {

std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The record beside the input, whole, with the same checks as the readers'
// (logging/record_reader.h): the file stores its text as it was, and the
// reader's own read kept only the fields. Empty when there is none.
std::string RecordText(const std::string& path) {
  const auto fail = [&](const std::string& why) {
    return ConvertError("cannot use the run's record \"" + path + "\": " + why);
  };
  const std::filesystem::path p = PathOf(path);
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(p, ec);
  if (st.type() == std::filesystem::file_type::not_found) return {};
  if (ec) throw fail(ec.message());
  if (st.type() != std::filesystem::file_type::regular) throw fail("it is not a regular file");
  std::ifstream in(p, std::ios::binary);
  if (!in) throw fail(std::strerror(errno));
  std::string text;
  char block[65536];
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    text.append(block, static_cast<size_t>(in.gcount()));
    if (text.size() > logging::kMaxRecordBytes) throw fail("it holds more bytes than a record does");
  }
  if (in.bad()) throw fail("it could not be read whole");
  // A record replaced since the converter's first read is checked again.
  try {
    logging::ParseRecordFields(text);
  } catch (const logging::RecordError& e) {
    throw fail(e.what());
  }
  return text;
}

}  // namespace

std::string NotAFileForHdf5(const std::string& name) {
  return "cannot write \"" + name +
         "\": HDF5 goes to a regular file (it is written out of order and renamed into place), not to standard "
         "output, a device or a FIFO";
}

void CheckHdf5OutputPath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(PathOf(path), ec);
  if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st) && !std::filesystem::is_directory(st)) {
    throw ConvertError(NotAFileForHdf5(path));
  }
}

Hdf5Settings Hdf5SettingsFor(const ConvertOptions& options) {
  Hdf5Settings s;
  s.channels = options.channels;
  s.full_scale_volts = options.full_scale_volts;
  s.rate_hz = options.rate_hz;
  s.compress = options.compress;
  s.columns = options.columns;
  s.first_scan = options.first_scan;
  s.end_scan = options.end_scan;
  if (options.input != "-") {
    s.record_path = options.input + ".json";
    s.record_text = RecordText(s.record_path);
    const std::u8string name = PathOf(options.input).filename().u8string();
    s.source_name.assign(name.begin(), name.end());
  }
  if (options.range_given) {
    s.range_index = *options.range_given;
  } else if (!s.record_text.empty()) {
    s.range_index = logging::ParseRecordFields(s.record_text).range_index;
  }
  return s;
}

}  // namespace tools
