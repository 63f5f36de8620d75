#include "logview/log_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <fstream>
#include <regex>

#include "logging/log_format.h"
#include "logging/log_reading.h"
#include "logging/record_reader.h"
#include "logging/run_record.h"
#include "logview/text_log.h"
#include "platform/mapped_file.h"
#include "platform/stream_file.h"

namespace logview {
namespace {

constexpr size_t kTextChunk = 4u << 20;

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

bool EndsWith(const std::string& s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text format whose header the file starts with; 0 for none. An empty
// file (or one that holds a header's start only) takes the format its name
// ends with.
int32_t TextFormatOf(const std::string& path, const std::string& head) {
  for (int32_t f : {logging::kFormatSingleSample, logging::kFormatAllChannels, logging::kFormatClearAll}) {
    const std::string_view h = logging::Header(f);
    if (head.size() >= h.size() ? head.compare(0, h.size(), h) == 0 : h.substr(0, head.size()) == head) {
      if (head.size() >= h.size() || EndsWith(path, logging::FileNameEnding(f))) return f;
    }
  }
  return 0;
}

// "20261216_101500 100000 Hz @ 1 All.csv": the rate and the range index the
// logger puts in every log's name ("D" after the range for differential).
bool RateAndRangeFromName(const std::string& name, double& rate, uint32_t& range) {
  static const std::regex pattern(R"(^\d{8}_\d{6} ([0-9]+(?:[.,][0-9]+)?) Hz @ ([0-6])D? )");
  std::smatch m;
  if (!std::regex_search(name, m, pattern)) return false;
  std::string text = m[1].str();
  std::replace(text.begin(), text.end(), ',', '.');
  rate = std::strtod(text.c_str(), nullptr);
  range = static_cast<uint32_t>(m[2].str()[0] - '0');
  return rate > 0;
}

}  // namespace

LogSource::LogSource(const OpenOptions& options) : path_(options.path), follow_(options.follow) {
  if (path_.empty()) throw LogError("no log file given");
  std::ifstream in(path_, std::ios::binary);
  if (!in) throw LogError("cannot open " + Quoted(path_) + ": " + std::strerror(errno));
  std::string head(64, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  in.close();
  try {
    platform::InputFile probe(path_);  // refuses a directory with the system's reason
  } catch (const platform::FileError& e) {
    throw LogError(e.what());
  }

  std::optional<logging::RecordFields> record;
  try {
    record = logging::ReadRecordBeside(path_);
  } catch (const logging::RecordError& e) {
    throw LogError(e.what());
  }
  layout_.has_record = record.has_value();
  if (record) {
    first_word_ = record->first_sample_word.value_or(0);
    if (record->markers) markers_ = *record->markers;
  }
  const std::optional<int32_t> recorded = record ? record->log_format : std::nullopt;
  const int32_t recorded_code = recorded.value_or(-1);
  const int32_t text = TextFormatOf(path_, head);
  const bool given = options.channels || options.range || options.rate_hz;
  if (text != 0) {
    layout_.format = text;
  } else if (recorded_code == logging::kFormatRaw || (!recorded && (given || EndsWith(path_, " Raw.bin")))) {
    layout_.format = logging::kFormatRaw;
  } else if (recorded_code >= logging::kFormatSingleSample && recorded_code <= logging::kFormatClearAll) {
    throw LogError(Quoted(path_) + " is not a log: its record says " + std::string(logging::FormatName(recorded_code)) +
                   ", but it does not start with that format's header");
  } else {
    throw LogError(Quoted(path_) +
                   " is not a log: it starts with none of the text formats' headers, and nothing says it is a "
                   "Raw log (no record \"" + BaseName(path_) +
                   ".json\" beside it; --channels, --range and --rate read it as one)");
  }

  // The layout: options, then the record (the readers' rules and warnings,
  // as logconvert --format volts takes them).
  logging::ReadLayout o;
  o.buffer_size_text = options.buffer_size_text;
  if (options.buffer_size) o.buffer_size = *options.buffer_size;
  o.channels_given = options.channels;
  o.range_given = options.range;
  o.rate_given = options.rate_hz;
  warnings_ = logging::ApplyRecord(o, record, /*volts=*/true);
  if (!logging::MissingForVolts(o).empty()) {
    // "--channels, --range and --rate"
    std::vector<std::string> names;
    const auto add = [&](const char* name) { names.emplace_back(name); };
    const auto missing_list = [&] {
      std::string list;
      for (size_t i = 0; i < names.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
      }
      return list;
    };
    // A record gives all three (its fields are checked as it is read), so a
    // Raw log gets here only without one.
    if (layout_.format == logging::kFormatRaw) {
      if (!options.channels) add("--channels");
      if (!options.range) add("--range");
      if (!options.rate_hz) add("--rate");
      throw LogError(Quoted(path_) + " is a Raw log without its record (\"" + BaseName(path_) +
                     ".json\"): give " + missing_list() + " to view it");
    }
    // A text log names its rate and range; its words give the channels.
    double rate = 0;
    uint32_t range = 0;
    if (!o.rate_hz || !o.full_scale_volts) {
      if (!RateAndRangeFromName(BaseName(path_), rate, range) && !(options.rate_hz && options.range)) {
        if (!options.rate_hz) add("--rate");
        if (!options.range) add("--range");
        throw LogError(Quoted(path_) + " has no record beside it and its name does not give the run's rate and "
                       "range: give " + missing_list() + " to view it");
      }
    }
    o.rate_hz = options.rate_hz.value_or(rate);
    o.full_scale_volts = *logging::RangeFullScaleVolts(options.range.value_or(range));
    o.channels = options.channels.value_or(0);
  }
  layout_.channels = o.channels;
  layout_.full_scale_volts = o.full_scale_volts;
  layout_.rate_hz = o.rate_hz;
  layout_.buffer_size = o.buffer_size;
  size_rules_ = o;

  if (layout_.format != logging::kFormatRaw && layout_.channels == 0) {
    // A text log without a record: its channels are those its first words use.
    std::ifstream probe(path_, std::ios::binary);
    std::string bytes(1u << 20, '\0');
    probe.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(probe.gcount()));
    const size_t header = std::min(bytes.size(), logging::Header(layout_.format).size());
    TextLogParser parser(layout_.format, 8);
    std::vector<uint32_t> words;
    parser.Feed(bytes.data() + header, bytes.size() - header, words);
    uint32_t top = 0;
    for (uint32_t w : words) {
      if (!(w & logging::kInvalidWordBit)) top = std::max(top, (w >> 20 & 7u) + 1);
    }
    layout_.channels = top == 0 ? 8 : top;
  }
  try {
    if (layout_.format == logging::kFormatRaw) {
      raw_ = std::make_unique<platform::MappedFile>(path_);
    } else {
      parser_ = std::make_unique<TextLogParser>(layout_.format, layout_.channels);
      text_read_ = std::min<uint64_t>(head.size(), logging::Header(layout_.format).size());
    }
  } catch (const std::runtime_error& e) {
    throw LogError(e.what());
  }
  summary_ = std::make_unique<Summary>(layout_.channels);
  Refresh();
}

LogSource::~LogSource() = default;

const uint32_t* LogSource::Words() const {
  if (raw_) return reinterpret_cast<const uint32_t*>(raw_->Data());
  return text_words_.data();
}

double LogSource::EndSeconds() const {
  return static_cast<double>(summary_->Scans()) / layout_.RatePerChannel();
}

std::vector<ShownMarker> LogSource::Markers() const {
  std::vector<ShownMarker> out;
  const double rate = layout_.RatePerChannel();
  for (const logging::RunMarker& m : markers_) {
    // A record names its part's markers only; one before the part's first
    // word is not of this log.
    if (m.sample_word < first_word_) continue;
    ShownMarker shown;
    shown.scan = summary_->ScanOfWord(Words(), m.sample_word - first_word_);
    shown.seconds = static_cast<double>(shown.scan) / rate;
    shown.run_seconds = m.time_s;
    shown.text = m.text;
    out.push_back(std::move(shown));
  }
  return out;
}

void LogSource::ReadRecordState() {
  if (!layout_.has_record) return;
  try {
    const std::optional<logging::RecordFields> record = logging::ReadRecordFile(path_ + ".json");
    if (record && record->complete) record_complete_ = *record->complete;
    if (record && record->markers) markers_ = *record->markers;
  } catch (const logging::RecordError&) {
    // A record that went bad after the log was opened (edited, replaced by
    // hand) changes nothing the viewer knows; it was checked at the open.
  }
}

bool LogSource::Final() const { return !follow_ || record_complete_; }

bool LogSource::TailShown() const { return logging::LikelierSizeHint(size_rules_, file_size_).empty(); }

bool LogSource::Refresh() {
  ReadRecordState();
  const uint64_t scans_before = summary_->Scans();
  if (raw_) {
    file_size_ = raw_->CurrentSize();
    // A Raw log holds whole buffers: a buffer is shown once it is whole. A
    // log that ends inside one was cut (a kill, a full disk): once the file
    // is final, the whole words of its tail are shown as a shorter last
    // buffer, unless the buffer size is likely not the run's.
    uint64_t whole = file_size_ / layout_.buffer_size * layout_.buffer_size;
    if (whole != file_size_ && Final() && TailShown()) whole = file_size_ / 4 * 4;
    const uint64_t fed = summary_->Words() * 4;
    if (whole > fed) {
      try {
        raw_->MapTo(whole);
      } catch (const std::runtime_error& e) {
        throw LogError(e.what());
      }
      summary_->Feed(Words() + fed / 4, static_cast<size_t>((whole - fed) / 4));
    }
  } else {
    std::ifstream in(path_, std::ios::binary);
    if (!in) throw LogError("cannot read " + Quoted(path_) + ": " + std::strerror(errno));
    in.seekg(0, std::ios::end);
    file_size_ = static_cast<uint64_t>(in.tellg());
    if (file_size_ > text_read_) {
      in.seekg(static_cast<std::streamoff>(text_read_));
      std::string chunk;
      const size_t words_before = text_words_.size();
      while (text_read_ < file_size_) {
        chunk.resize(static_cast<size_t>(std::min<uint64_t>(kTextChunk, file_size_ - text_read_)));
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<size_t>(in.gcount());
        if (got == 0) break;
        parser_->Feed(chunk.data(), got, text_words_);
        text_read_ += got;
      }
      summary_->Feed(text_words_.data() + words_before, text_words_.size() - words_before);
    }
  }
  return summary_->Scans() != scans_before;
}

std::vector<std::string> LogSource::Notices() const {
  std::vector<std::string> out = warnings_;
  if (raw_ && Final()) {
    const uint64_t rest = file_size_ % layout_.buffer_size;
    if (file_size_ == 0) {
      out.push_back(logging::NoBufferNotice(path_));
    } else if (rest != 0 && TailShown()) {
      out.push_back(logging::CutLogNotice(path_, rest, layout_.buffer_size, "shown"));
    } else if (rest != 0) {
      // logconvert refuses such a log; its hint says which size to give.
      out.push_back(Quoted(path_) + " ends in a truncated buffer: its last " + std::to_string(rest) +
                    " bytes are not a whole " + std::to_string(layout_.buffer_size) +
                    "-byte buffer and are not shown" + logging::LikelierSizeHint(size_rules_, file_size_));
    }
  }
  if (parser_ && parser_->BadLines() != 0) {
    out.push_back(Quoted(path_) + ": " + std::to_string(parser_->BadLines()) + " line" +
                  (parser_->BadLines() == 1 ? " is" : "s are") + " not " +
                  std::string(logging::FormatName(layout_.format)) + " lines and left out (the first: \"" +
                  parser_->FirstBadLine() + "\")");
  }
  return out;
}

std::optional<std::string> NewestLog(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(dir);
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  if (status.type() == fs::file_type::not_found) {
    throw LogError("cannot follow the newest log in " + Quoted(dir) + ": no such folder");
  }
  if (ec) throw LogError("cannot follow the newest log in " + Quoted(dir) + ": " + ec.message());
  if (status.type() != fs::file_type::directory) {
    throw LogError("cannot follow the newest log in " + Quoted(dir) + ": it is not a folder");
  }
  fs::directory_iterator it(folder, ec);
  if (ec) throw LogError("cannot follow the newest log in " + Quoted(dir) + ": " + ec.message());
  std::optional<std::string> best_name;
  fs::file_time_type best_time{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw LogError("cannot follow the newest log in " + Quoted(dir) + ": " + ec.message());
    const std::string name = it->path().filename().string();
    bool log_name = false;
    for (int32_t f = logging::kFormatRaw; f <= logging::kFormatClearAll; ++f) {
      log_name = log_name || EndsWith(name, logging::FileNameEnding(f));
    }
    std::error_code entry_ec;
    // A file that went away meanwhile (a scratch file of another program)
    // is no candidate.
    if (!log_name || !it->is_regular_file(entry_ec)) continue;
    const fs::file_time_type time = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    if (!best_name || time > best_time || (time == best_time && name > *best_name)) {
      best_name = name;
      best_time = time;
    }
  }
  if (!best_name) return std::nullopt;
  return (folder / *best_name).string();
}

}  // namespace logview
