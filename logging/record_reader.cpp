#include "logging/record_reader.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "logging/run_record.h"

namespace logging {
namespace {

using nlohmann::json;

constexpr size_t kShownValueChars = 40;

// The value as the record has it, short enough for a message line.
std::string Shown(const json& value) {
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > kShownValueChars) text = text.substr(0, kShownValueChars) + "...";
  return text;
}

[[noreturn]] void Refuse(const std::string& field, const json* value, const std::string& must) {
  throw RecordError("\"" + field + "\" is " + (value ? Shown(*value) : std::string("missing")) + "; it must be " +
                    must);
}

// The member name of object, or null when it is not there.
const json* Member(const json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// An object member that must be a JSON integer in [low, high].
int64_t Integer(const json& object, const char* name, const std::string& field, int64_t low, int64_t high,
                const std::string& must) {
  const json* v = Member(object, name);
  if (v == nullptr || !v->is_number_integer()) Refuse(field, v, must);
  // A count above the int64 range is out of every range here.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(high)) Refuse(field, v, must);
  const int64_t n = v->get<int64_t>();
  if (n < low || n > high) Refuse(field, v, must);
  return n;
}

// An object member that must be a finite number above 0.
double Positive(const json& object, const char* name, const std::string& field, const std::string& must) {
  const json* v = Member(object, name);
  if (v == nullptr || !v->is_number()) Refuse(field, v, must);
  const double d = v->get<double>();
  if (!(d > 0) || !std::isfinite(d)) Refuse(field, v, must);
  return d;
}

// An object member that must be a finite number from 0.
double NotNegative(const json& object, const char* name, const std::string& field, const std::string& must) {
  const json* v = Member(object, name);
  if (v == nullptr || !v->is_number()) Refuse(field, v, must);
  const double d = v->get<double>();
  if (!(d >= 0) || !std::isfinite(d)) Refuse(field, v, must);
  return d;
}

// An object member that must be a string; not_empty: one with a character.
std::string Text(const json& object, const char* name, const std::string& field, bool not_empty,
                 const std::string& must) {
  const json* v = Member(object, name);
  if (v == nullptr || !v->is_string() || (not_empty && v->get_ref<const std::string&>().empty())) {
    Refuse(field, v, must);
  }
  return v->get<std::string>();
}

const json& Object(const json& object, const char* name, const std::string& must) {
  const json* v = Member(object, name);
  if (v == nullptr || !v->is_object()) Refuse(name, v, must);
  return *v;
}

// The path's name as the system takes it: the readers' file names are UTF-8
// (on Windows they become UTF-16; elsewhere the bytes stay as they are).
std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

RecordFields ParseRecordFields(std::string_view text) {
  const json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) throw RecordError("not JSON");
  RecordFields r;
  const std::string buffer_size = "a multiple of 4 from 4 to " + std::to_string(kMaxReadBufferSize) + " (bytes per buffer)";
  r.dma_data_size = static_cast<uint32_t>(Integer(j, "dma_data_size", "dma_data_size", 4, kMaxReadBufferSize, buffer_size));
  if (r.dma_data_size % 4 != 0) Refuse("dma_data_size", Member(j, "dma_data_size"), buffer_size);
  r.channels = static_cast<uint32_t>(Integer(j, "channels", "channels", 1, 8, "a whole number from 1 to 8"));
  const json& range = Object(j, "range", "an object with \"index\" and \"full_scale_volts\"");
  r.range_index = static_cast<uint32_t>(Integer(range, "index", "range.index", 0, 6, "a range code from 0 to 6"));
  // The writer gives null only for a code outside 0 to 6, which has no
  // full scale; for a code inside, null reads as that code's own.
  const json* fs = Member(range, "full_scale_volts");
  if (fs != nullptr && fs->is_null()) {
    r.full_scale_volts = *RangeFullScaleVolts(r.range_index);
  } else {
    r.full_scale_volts = Positive(range, "full_scale_volts", "range.full_scale_volts", "a number of volts above 0");
  }
  r.rate_hz = Positive(j, "rate_hz", "rate_hz", "a number of conversions per second above 0");
  if (Member(j, "log_format") != nullptr) {
    const json& format = Object(j, "log_format", "an object with \"code\"");
    r.log_format = static_cast<int32_t>(Integer(format, "code", "log_format.code", 1, 4, "a format code from 1 to 4"));
  }
  if (const json* complete = Member(j, "complete")) {
    if (!complete->is_boolean()) Refuse("complete", complete, "true or false");
    r.complete = complete->get<bool>();
  }
  constexpr int64_t kMaxWord = std::numeric_limits<int64_t>::max();
  if (Member(j, "run_id") != nullptr) r.run_id = Text(j, "run_id", "run_id", true, "a text that is not empty");
  if (Member(j, "part") != nullptr) {
    r.part = static_cast<uint32_t>(
        Integer(j, "part", "part", 1, std::numeric_limits<uint32_t>::max(), "a whole number from 1 (the part of the run)"));
  }
  if (Member(j, "first_sample_word") != nullptr) {
    r.first_sample_word = static_cast<uint64_t>(Integer(j, "first_sample_word", "first_sample_word", 0, kMaxWord,
                                                        "a whole number from 0 (the run's index of a sample word)"));
  }
  if (const json* note = Member(j, "note"); note != nullptr && !note->is_null()) {
    r.note = Text(j, "note", "note", false, "a text or null");
  }
  if (const json* markers = Member(j, "markers")) {
    if (!markers->is_array()) Refuse("markers", markers, "a list of markers");
    std::vector<RunMarker> list;
    for (size_t i = 0; i < markers->size(); ++i) {
      const json& m = (*markers)[i];
      const std::string at = "markers[" + std::to_string(i) + "]";
      if (!m.is_object()) Refuse(at, &m, "an object with \"sample_word\", \"time_s\" and \"text\"");
      RunMarker marker;
      marker.sample_word = static_cast<uint64_t>(
          Integer(m, "sample_word", at + ".sample_word", 0, kMaxWord, "a whole number from 0 (the run's index of a sample word)"));
      marker.time_s = NotNegative(m, "time_s", at + ".time_s", "a number of seconds from 0");
      marker.text = Text(m, "text", at + ".text", false, "a text");
      list.push_back(std::move(marker));
    }
    r.markers = std::move(list);
  }
  return r;
}

std::optional<RecordFields> ReadRecordFile(const std::string& path) {
  const auto fail = [&](const std::string& why) {
    return RecordError("cannot use the run's record \"" + path + "\": " + why);
  };
  const std::filesystem::path p = PathOf(path);
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(p, ec);
  if (st.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (ec) throw fail(ec.message());
  // A FIFO would block the reader at its open; a folder cannot be read.
  if (st.type() == std::filesystem::file_type::directory) throw fail("it is a folder, not a file");
  if (st.type() != std::filesystem::file_type::regular) throw fail("it is not a regular file");
  std::ifstream in(p, std::ios::binary);
  if (!in) throw fail(std::strerror(errno));
  std::string text;
  try {
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) throw fail("its size cannot be read");
    if (static_cast<uint64_t>(size) > kMaxRecordBytes) {
      throw fail("it holds " + std::to_string(size) + " bytes, more than a record does");
    }
    in.seekg(0);
    text.resize(static_cast<size_t>(size));
    in.read(text.data(), size);
    if (in.gcount() != size) throw fail("it could not be read whole");
  } catch (const std::ios_base::failure& e) {
    throw fail(e.what());
  }
  try {
    return ParseRecordFields(text);
  } catch (const RecordError& e) {
    throw fail(e.what());
  }
}

std::optional<RecordFields> ReadRecordBeside(const std::string& log_path) {
  return ReadRecordFile(log_path + ".json");
}

}  // namespace logging
