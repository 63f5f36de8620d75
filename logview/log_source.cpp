#include "logview/log_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <cmath>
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

void LogSource::ReadRecordState() {
  if (!layout_.has_record) return;
  try {
    const std::optional<logging::RecordFields> record = logging::ReadRecordFile(path_ + ".json");
    if (record && record->complete) record_complete_ = *record->complete;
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

namespace {

template <typename T>
T Number(const std::string& option, const std::string& text) {
  T v{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    throw LogError(option + " needs a number, not \"" + text + "\"");
  }
  return v;
}

}  // namespace

OpenOptions ParseViewerArguments(const std::vector<std::string>& args) {
  OpenOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string name = a, value;
    const size_t eq = a.find('=');
    const bool takes = a.rfind("--", 0) == 0 && a != "--follow";
    if (takes && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    } else if (takes && a != "--help") {
      if (i + 1 >= args.size()) throw LogError(a + " needs a value");
      value = args[++i];
    }
    if (a == "--follow") {
      o.follow = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (name == "--buffer-size") {
      try {
        o.buffer_size = logging::ParseBufferSize(value);
      } catch (const logging::BufferSizeError& e) {
        throw LogError(e.what());
      }
      o.buffer_size_text = value;
    } else if (name == "--channels") {
      o.channels = Number<uint32_t>(name, value);
      if (*o.channels < 1 || *o.channels > 8) throw LogError("--channels must be 1 to 8");
    } else if (name == "--range") {
      o.range = Number<uint32_t>(name, value);
      if (!logging::RangeFullScaleVolts(*o.range)) throw LogError("--range must be a range code 0 to 6");
    } else if (name == "--rate") {
      char* end = nullptr;
      const double r = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0' || !(r > 0) || !std::isfinite(r)) {
        throw LogError("--rate needs a number of conversions per second above 0, not \"" + value + "\"");
      }
      o.rate_hz = r;
    } else if (a.rfind("-", 0) == 0 && a != "-") {
      throw LogError("unknown option \"" + a + "\"");
    } else {
      if (!o.path.empty()) throw LogError("one log file at a time");
      o.path = a;
    }
  }
  return o;
}

std::string ViewerUsage() {
  return "usage: logview [--follow] [--buffer-size BYTES] [--channels N] [--range CODE] [--rate HZ] LOG\n"
         "Shows a log of the logger (Raw, Single Sample, All Channels, Clear All) as traces in volts\n"
         "against time. The run's record beside the log (LOG.json) gives the channels, range, rate and\n"
         "buffer size; options given win.\n"
         "  --follow            the log is still being written: show new data as it comes and keep\n"
         "                      the last seconds in sight\n"
         "  --buffer-size BYTES Raw: the run's DMADataSize (0x7800 when there is no record)\n"
         "  --channels N        channels scanned, 1 to 8\n"
         "  --range CODE        the run's range code, 0 to 6 (1 is +-5 V)\n"
         "  --rate HZ           conversions per second, all channels together\n"
         "Mouse: wheel zooms time (Shift+wheel: volts), drag pans, double-click shows the whole log.\n"
         "Keys: + and - zoom time, Left/Right pan, Up/Down pan volts, PageUp/PageDown zoom volts,\n"
         "Home the whole log, F follows; a click on a channel in the legend hides or shows it.\n";
}

}  // namespace logview
