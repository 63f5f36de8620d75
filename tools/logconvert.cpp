/*
 * Parses logconvert's command line into ConvertOptions, completes them from the run's record
 * beside the input, and streams a Raw log buffer by buffer into one of the logger's text formats,
 * a volts CSV, or HDF5. RunLogConvert fixes the order of calls: ParseArguments, then ApplyRecord
 * with ReadRecordBeside (which settle channels, rate, columns and the scan range), then
 * DefaultOutputName, Convert, and warnings drawn from the returned ConvertStats. ConvertFiles
 * reads a short head before writing anything, so a text log or a wrong buffer size is refused
 * early, and commits the output only after its last write. Usage errors end with kExitUsage, file
 * and conversion errors with kExitFailure.
 */
#include "tools/logconvert.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "logging/log_format.h"
#include "logging/log_reading.h"
#include "logging/record_reader.h"
#include "logging/render.h"
#include "logging/run_record.h"
#include "logging/volts.h"
#include "platform/option_value.h"
#include "platform/stream_file.h"
#include "platform/time_text.h"
#include "tools/hdf5_output.h"

namespace tools {
namespace {

// Cut from an input name by DefaultOutputName, so "run Raw.bin" becomes "run Volts.csv".
constexpr std::string_view kRawEnding = " Raw.bin";
constexpr std::string_view kVoltsEnding = " Volts.csv";
constexpr std::string_view kHdf5Ending = ".h5";

// The logger's own formats: they are converted whole, so ParseArguments refuses channel and scan
// selections for them.
bool IsTextFormat(int32_t format) {
  return format == logging::kFormatSingleSample || format == logging::kFormatAllChannels ||
         format == logging::kFormatClearAll;
}

// ASCII only: bytes outside A to Z, UTF-8 ones included, are left as they are, which lets format
// names match in any case.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The tool's own two formats have their endings here; the logger's text formats take theirs from
// logging::FileNameEnding.
std::string_view OutputEnding(int32_t format) {
  if (format == kFormatHdf5) return kHdf5Ending;
  return format == kFormatVolts ? kVoltsEnding : logging::FileNameEnding(format);
}

// The value of an option given as "--name VALUE" or "--name=VALUE"; a
// missing one is a usage error.
bool OptionValue(const std::vector<std::string>& args, size_t& i, std::string_view name,
                 std::string& value) {
  return platform::OptionValue<UsageError>(args, i, name, value);
}

// Draws "logconvert: 42% of 512 MiB" on a terminal line, at most four times a
// second, and ends the line when done.
class ProgressBar {
 public:
  explicit ProgressBar(std::ostream& err) : err_(err) {}
  // Only a bar that drew something ends its line, so an unused bar writes nothing to err.
  ~ProgressBar() {
    if (drawn_) err_ << "\n" << std::flush;
  }
  void Update(uint64_t done, uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    // The first call always draws, and so does any call with done at or past total, so the final
    // 100 % is never skipped by the 250 ms throttle.
    if (drawn_ && done < total && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    drawn_ = true;
    // A log that a running logger still writes grows while it is read, so
    // done may pass the size seen at the start: the bar stops at 100 %.
    const uint64_t percent = total && done < total ? done * 100 / total : 100;
    constexpr int kWidth = 40;
    // For 42 % the bar holds 42 * 40 / 100 = 16 hashes and 24 spaces; total >> 20 rounds down, so
    // a 1.5 MiB log shows as 1 MiB.
    const int filled = static_cast<int>(percent * kWidth / 100);
    err_ << "\rlogconvert: [" << std::string(filled, '#') << std::string(kWidth - filled, ' ')
         << "] " << percent << "% of " << (total >> 20) << " MiB" << std::flush;
  }

 private:
  std::ostream& err_;
  // When the last frame was drawn; compared with now to throttle.
  std::chrono::steady_clock::time_point last_{};
  bool drawn_ = false;
};

}  // namespace

// Case-insensitive; -1 for an unknown name, which ParseArguments turns into a usage error.
int32_t ParseFormatName(std::string_view name) {
  const std::string lower = Lower(name);
  if (lower == "single") return logging::kFormatSingleSample;
  if (lower == "all") return logging::kFormatAllChannels;
  if (lower == "clear") return logging::kFormatClearAll;
  if (lower == "volts") return kFormatVolts;
  if (lower == "hdf5") return kFormatHdf5;
  return -1;
}

// Each item must be exactly one digit 0 to 7, so "", "0,,3", a trailing comma and "10" all fail;
// the order given is kept, as "3,0" gives {3, 0}.
std::vector<uint32_t> ParseChannelList(std::string_view text) {
  const auto bad = [&](const std::string& why) {
    return UsageError("invalid --only-channels \"" + std::string(text) + "\": " + why +
                      " (channels 0 to 7, comma-separated, each once, as 0,3,5)");
  };
  std::vector<uint32_t> channels;
  size_t at = 0;
  for (;;) {
    // With no comma left, find returns npos and the minimum clamps it to the text's size, so the
    // last item runs to the end.
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string_view item = text.substr(at, comma - at);
    if (item.size() != 1 || item[0] < '0' || item[0] > '7') {
      throw bad(item.empty() ? std::string("an empty item") : "\"" + std::string(item) + "\" is no channel");
    }
    const uint32_t ch = static_cast<uint32_t>(item[0] - '0');
    // A linear search is enough: the list holds at most eight channels.
    if (std::find(channels.begin(), channels.end(), ch) != channels.end()) {
      throw bad("channel " + std::to_string(ch) + " is named twice");
    }
    channels.push_back(ch);
    if (comma == text.size()) break;
    at = comma + 1;
  }
  return channels;
}

// A trailing 's' makes the bound a time in seconds; otherwise it must be a plain decimal scan
// index.
ScanBound ParseScanBound(std::string_view option, std::string_view text) {
  ScanBound b;
  b.text = std::string(text);
  const auto bad = [&] {
    return UsageError("invalid " + std::string(option) + " \"" + std::string(text) +
                      "\" (seconds from the run's start with an s, as 1.5s, or a whole scan index, as 1500)");
  };
  if (!text.empty() && text.back() == 's') {
    double seconds = 0;
    const std::string_view number = text.substr(0, text.size() - 1);
    // Refuses a bare "s", any space or tab, text the parser rejects, infinity or NaN, and a
    // negative time.
    if (number.empty() || number.find_first_of(" \t") != std::string_view::npos ||
        !platform::TryStrToFloat(number, platform::FormatSettings{'.'}, seconds) || !std::isfinite(seconds) ||
        seconds < 0) {
      throw bad();
    }
    b.seconds = true;
    b.at_s = seconds;
    return b;
  }
  // Digits only, so signs and "0x" fail here; from_chars then fails on a value beyond uint64_t.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) throw bad();
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), b.scan);
  if (ec != std::errc() || end != text.data() + text.size()) throw bad();
  return b;
}

// The first scan at or after the bound: seconds times the per-channel rate, rounded up, so 1.5 s
// at 1000 Hz is scan 1500 and 1.5004 s (x = 1500.4) is scan 1501.
uint64_t ScanAtOrAfter(const ScanBound& bound, double rate_per_channel_hz) {
  if (!bound.seconds) return bound.scan;
  const long double x = static_cast<long double>(bound.at_s) * rate_per_channel_hz;
  // Just under the largest uint64_t (about 1.8447e19): a larger product saturates rather than
  // overflowing the conversion.
  if (x >= 1.8e19L) return std::numeric_limits<uint64_t>::max();
  // A time given in the digits of a scan's own time ("0.0015s" at 10 kHz)
  // is that scan, whatever the rounding of its product.
  const long double nearest = std::nearbyint(x);
  // A product within a relative 1e-9 of a whole number snaps to it: x = 15.000000000000002 gives
  // 15, where ceil would give 16.
  if (std::fabs(x - nearest) <= 1e-9L * std::max<long double>(1, nearest)) return static_cast<uint64_t>(nearest);
  return static_cast<uint64_t>(std::ceil(x));
}

uint32_t ParseBufferSize(std::string_view text) {
  try {
    return logging::ParseBufferSize(text);
  } catch (const logging::BufferSizeError& e) {
    // Rewrapped as a usage error so that RunLogConvert exits with kExitUsage.
    throw UsageError(e.what());
  }
}

// Checks only what holds without the record; seconds compared against scans, and channels against
// the run's count, wait for ApplyRecord.
ConvertOptions ParseArguments(const std::vector<std::string>& args) {
  ConvertOptions o;
  bool have_format = false;
  bool have_input = false;
  // Returns false for an argument it does not know, leaving it to ReadCommandLine.
  const auto option = [&](const std::string& a, size_t& i) {
    std::string value;
    if (a == "--force") {
      o.force = true;
    } else if (a == "--compress") {
      o.compress = true;
    } else if (OptionValue(args, i, "--format", value)) {
      o.format = ParseFormatName(value);
      if (o.format < 0) {
        throw UsageError("unknown format \"" + value + "\" (use single, all, clear, volts or hdf5)");
      }
      // An HDF5 request is refused at parse time where the writer is not built.
      if (o.format == kFormatHdf5 && !Hdf5Available()) throw UsageError(std::string(kNoHdf5Message));
      have_format = true;
    } else if (OptionValue(args, i, "--buffer-size", value)) {
      o.buffer_size = ParseBufferSize(value);
      o.buffer_size_text = value;
    } else if (OptionValue(args, i, "--channels", value)) {
      int32_t n = 0;
      if (!platform::TryStrToInt(value, n) || n < 1 || n > 8) {
        throw UsageError("invalid channel count \"" + value + "\" (1 to 8)");
      }
      o.channels_given = static_cast<uint32_t>(n);
    } else if (OptionValue(args, i, "--only-channels", value)) {
      o.only_channels = ParseChannelList(value);
    } else if (OptionValue(args, i, "--from", value)) {
      o.from = ParseScanBound("--from", value);
    } else if (OptionValue(args, i, "--to", value)) {
      o.to = ParseScanBound("--to", value);
    } else if (OptionValue(args, i, "--range", value)) {
      int32_t n = 0;
      // A code is accepted only where logging::RangeFullScaleVolts gives a value for it.
      if (!platform::TryStrToInt(value, n) || !logging::RangeFullScaleVolts(static_cast<uint32_t>(n))) {
        throw UsageError("invalid range code \"" + value + "\" (0 to 6)");
      }
      o.range_given = static_cast<uint32_t>(n);
    } else if (OptionValue(args, i, "--rate", value)) {
      double hz = 0;
      // !(hz > 0) also refuses NaN, which fails every comparison.
      if (!platform::TryStrToFloat(value, platform::FormatSettings{'.'}, hz) || !(hz > 0) || !std::isfinite(hz)) {
        throw UsageError("invalid rate \"" + value + "\" (conversions per second above 0)");
      }
      o.rate_given = hz;
    } else if (OptionValue(args, i, "-o", value) || OptionValue(args, i, "--output", value)) {
      // An empty output name is refused because empty later means the name is to be derived.
      if (value.empty()) throw UsageError("-o needs a file name");
      o.output = value;
    } else {
      return false;
    }
    return true;
  };
  // "-" alone is standard input.
  const auto input = [&](const std::string& a) {
    // A second positional argument is an error, not a replacement of the first.
    if (have_input) throw UsageError("more than one input file (\"" + a + "\")");
    o.input = a;
    have_input = true;
  };
  platform::ReadCommandLine<UsageError>(args, o.help, o.version, option, input);
  // Help and version return before the required checks, so "--help" alone is valid.
  if (o.help || o.version) return o;
  if (!have_format) throw UsageError("no --format given (single, all, clear, volts or hdf5)");
  if (!have_input || o.input.empty()) throw UsageError("no input file given");
  if (o.compress && o.format != kFormatHdf5) throw UsageError("--compress is for --format hdf5");
  // Selections need per-scan data, which only the volts and HDF5 paths assemble.
  if ((!o.only_channels.empty() || o.from || o.to) && IsTextFormat(o.format)) {
    throw UsageError("--only-channels, --from and --to are for --format volts and hdf5: " +
                     std::string(logging::FormatName(o.format)) + " is converted whole, as the logger writes it");
  }
  // Bounds of one kind are compared now; seconds against scans once the
  // rate is known.
  if (o.from && o.to && o.from->seconds == o.to->seconds &&
      (o.from->seconds ? !(o.from->at_s < o.to->at_s) : o.from->scan >= o.to->scan)) {
    // As "--from 2s --to 1s" or "--from 1500 --to 1500": the range is half-open, so equal bounds
    // hold nothing.
    throw UsageError("--from " + o.from->text + " --to " + o.to->text +
                     " holds no scan: --to is the end of the range, the first scan not written, and must come after "
                     "--from");
  }
  // HDF5 is written out of order, into a file renamed into place at the end.
  if (o.format == kFormatHdf5 && (o.output == "-" || (o.output.empty() && o.input == "-"))) {
    // Covers a missing -o with standard input too, because DefaultOutputName maps "-" to "-".
    throw UsageError("HDF5 goes to a file, not to standard output: give -o FILE");
  }
  return o;
}

std::string DefaultOutputName(const std::string& input, int32_t format) {
  if (input == "-") return "-";
  const std::string_view ending = OutputEnding(format);
  const size_t slash = input.find_last_of('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  if (input.size() - name_start >= kRawEnding.size() &&
      input.compare(input.size() - kRawEnding.size(), kRawEnding.size(), kRawEnding) == 0) {
    return input.substr(0, input.size() - kRawEnding.size()) + std::string(ending);
  }
  return input + std::string(ending);
}

// The text printed for --help.
std::string Usage() {
  return "Usage: logconvert --format single|all|clear|volts|hdf5 [--buffer-size BYTES]\n"
         "                  [--channels N] [--range CODE] [--rate HZ]\n"
         "                  [--only-channels LIST] [--from AT] [--to AT] [-o OUTPUT]\n"
         "                  [--compress] [--force] INPUT\n"
         "       logconvert --help | -h | --version\n"
         "\n"
         "Converts a Raw log (INPUT, - for standard input) into a text log, byte for\n"
         "byte the file the logger writes in that format from the same buffers, or\n"
         "into volts for analysis tools. The run's record beside INPUT\n"
         "(\"INPUT.json\") gives the buffer size, channels, range and rate; options\n"
         "given on the command line win, with a warning where they disagree.\n"
         "\n"
         "  --format FORMAT     single (Single Sample), all (All Channels), clear\n"
         "                      (Clear All), or volts: CSV in UTF-8 with LF line ends,\n"
         "                      \"time_s,ch0_V,...\", one row per scan, an empty cell\n"
         "                      for an invalid word or a missing channel; or hdf5:\n"
         "                      the counts, scans x channels, with the scale to volts,\n"
         "                      the rate, the empty cells and the run's record (not\n"
         "                      to standard output); any case\n"
         "  --buffer-size BYTES bytes per acquisition buffer (the run's DMADataSize),\n"
         "                      decimal or 0x hex (the window shows it in hex: give\n"
         "                      \"DMADataSize = 7800\" as 0x7800), a multiple of 4;\n"
         "                      default: the record's, else 30720 = 0x7800. A log\n"
         "                      cut inside its last buffer is converted with that\n"
         "                      buffer shorter, and a warning, unless the size is\n"
         "                      the default guess or its digits read as hex fit\n"
         "  --channels N        volts, hdf5: channels scanned, 1 to 8\n"
         "  --range CODE        volts, hdf5: the range code 0 to 6 (+-12, 5, 2.5,\n"
         "                      1.25, .625, .3125, 10 V)\n"
         "  --rate HZ           volts, hdf5: conversions per second, all channels\n"
         "                      together\n"
         "  --only-channels LIST\n"
         "                      volts, hdf5: only these channels, in this order,\n"
         "                      comma-separated, as 0,3,5 (--channels N is the\n"
         "                      run's channel count)\n"
         "  --from AT           volts, hdf5: from AT on: seconds from the run's start\n"
         "                      with an s (1.5s), or a scan index (1500); default 0\n"
         "  --to AT             volts, hdf5: up to AT, the first scan not written,\n"
         "                      in the same forms; default the log's end\n"
         "  -o OUTPUT           output file, - for standard output; default: for\n"
         "                      \"<stem> Raw.bin\" the file \"<stem>\" plus the\n"
         "                      format's ending (\" Single.csv\", \" All.csv\",\n"
         "                      \" Clear All.txt\", \" Volts.csv\", \".h5\") beside it, for any\n"
         "                      other name INPUT plus that ending (named on standard\n"
         "                      error); standard output for standard input\n"
         "  --compress          hdf5: compress the datasets (shuffle and gzip)\n"
         "  --force             overwrite an existing output file\n"
         "  -h, --help          show this text\n"
         "  --version           show the version\n"
         "\n"
         "A CSV of more lines than a spreadsheet shows (1048576) gets a warning.\n"
         "\n"
         "Exit status: 0 done, 1 a file could not be read or written (or the output\n"
         "exists; a partial output is removed), 2 bad command line.\n";
}

// Standard input has no file beside it, hence no record; a bad record becomes a ConvertError, so
// it exits with failure rather than as a usage error.
std::optional<RecordLayout> ReadRecordBeside(const std::string& input) {
  if (input == "-") return std::nullopt;
  try {
    return logging::ReadRecordBeside(input);
  } catch (const logging::RecordError& e) {
    throw ConvertError(e.what());
  }
}

// Must run before Convert: it sets the channels, rate, columns, first_scan and end_scan that
// ConvertFiles reads. Each call resets columns and the range, so calling it again does not pile
// them up.
std::vector<std::string> ApplyRecord(ConvertOptions& o, const std::optional<RecordLayout>& record) {
  const bool volts = o.format == kFormatVolts || o.format == kFormatHdf5;
  std::vector<std::string> warnings = logging::ApplyRecord(o, record, volts);
  // A missing field is a usage error, because the user can supply it on the command line.
  const std::string missing = volts ? logging::MissingForVolts(o) : std::string();
  if (!missing.empty()) {
    throw UsageError(std::string(o.format == kFormatHdf5 ? "HDF5 needs" : "volts need") +
                     " the run's channels, range and rate: there is no record beside the input, so give" + missing);
  }
  o.columns.clear();
  for (const uint32_t ch : o.only_channels) {
    if (ch >= o.channels) {
      throw UsageError("--only-channels names channel " + std::to_string(ch) + ", which the run did not have: its " +
                       (o.channels == 1 ? std::string("one channel is 0") : "channels are 0 to " + std::to_string(o.channels - 1)));
    }
    o.columns.push_back(ch);
  }
  o.first_scan = 0;
  o.end_scan = std::numeric_limits<uint64_t>::max();
  if (o.from || o.to) {
    // rate_hz counts conversions over all channels: 8000 Hz over 4 channels is 2000 scans per
    // second, so "1.5s" is scan 3000.
    const double per_channel = o.rate_hz / o.channels;
    if (o.from) o.first_scan = ScanAtOrAfter(*o.from, per_channel);
    if (o.to) o.end_scan = ScanAtOrAfter(*o.to, per_channel);
    // Here seconds meet scans: "--from 1500 --to 0.5s" at 2000 scans per second gives an end of
    // 1000, before the start.
    if (o.end_scan <= o.first_scan) {
      throw UsageError(std::string(o.from ? "--from " + o.from->text + " " : std::string()) + "--to " + o.to->text +
                       " holds no scan: it starts at scan " + std::to_string(o.first_scan) + " and ends before scan " +
                       std::to_string(o.end_scan));
    }
  }
  return warnings;
}

namespace {

// The input's name as messages show it.
std::string Shown(const ConvertOptions& o) { return o.input == "-" ? std::string("standard input") : o.input; }

// Bytes read ahead of the first buffer: room for a text header's line.
constexpr size_t kHeadBytes = 64;

// Validates the options, opens input then output, reads and checks the head, then loops over full
// buffers feeding HDF5, the volts assembler or the text renderer, and commits the output at the
// end.
ConvertStats ConvertFiles(const ConvertOptions& options, const ProgressFn& progress) {
  const bool volts = options.format == kFormatVolts;
  const bool hdf5 = options.format == kFormatHdf5;
  if (!IsTextFormat(options.format) && !volts && !hdf5) throw ConvertError("no text format chosen");
  if (volts && (options.channels < 1 || options.channels > 8 || !(options.full_scale_volts > 0) ||
                !(options.rate_hz > 0) || !std::isfinite(options.rate_hz))) {
    throw ConvertError("volts need the run's channels (1 to 8), range and rate");
  }
  // A buffer must hold whole 4-byte words, from 4 bytes up to kMaxBufferSize.
  if (options.buffer_size < 4 || options.buffer_size % 4 != 0 ||
      options.buffer_size > kMaxBufferSize) {
    throw ConvertError("invalid buffer size " + std::to_string(options.buffer_size));
  }
  if (options.output.empty()) throw ConvertError("no output file chosen");
  // The input is opened first so that IsSameFile can compare it with the output before the output
  // is created.
  platform::InputFile input(options.input);
  const bool to_stdout = options.output == "-";
  // A device or FIFO is refused before it is opened (a FIFO's open waits
  // for a reader).
  if (hdf5 && !to_stdout) CheckHdf5OutputPath(options.output);
  // For standard output the refusal is when it is the input itself; otherwise equal names or the
  // same file under another name.
  if (to_stdout ? input.IsStandardOutput()
                : (options.output == options.input || input.IsSameFile(options.output))) {
    throw ConvertError("input and output are the same file \"" + options.input + "\"");
  }
  std::unique_ptr<platform::OutputFile> output =
      to_stdout ? platform::OutputFile::StandardOutput()
                : platform::OutputFile::Create(options.output, options.force, "logconvert");

  // The input's first bytes are read ahead, before anything is written: a
  // text log shows itself by its first line, whatever the buffer size.
  std::string head(kHeadBytes, '\0');
  // ReadFull's count trims head to the bytes actually present.
  head.resize(input.ReadFull(head.data(), head.size()));
  // A short read is the input's end (a terminal would wait for a second one).
  const bool ended_in_head = head.size() < kHeadBytes;
  // How many head bytes have been handed to read so far.
  size_t head_used = 0;
  // Serves the head's bytes first, then the input: with a 30720-byte buffer the first call copies
  // 64 bytes and reads 30656 more; once the input ended inside the head it is not read again.
  const auto read = [&](unsigned char* to, size_t size) {
    const size_t from_head = std::min(size, head.size() - head_used);
    std::memcpy(to, head.data() + head_used, from_head);
    head_used += from_head;
    if (from_head == size || ended_in_head) return from_head;
    return from_head + input.ReadFull(to + from_head, size - from_head);
  };
  if (options.check_raw_log) {
    // A nonzero format means the first line is a text log's header.
    if (const int32_t text = logging::TextFormatOfFirstLine(head)) {
      throw ConvertError("\"" + Shown(options) + "\" is a text log (" + std::string(logging::FormatName(text)) +
                         "), not a Raw log: its first line is that format's header");
    }
    // A regular file's size is known now: a likely wrong buffer size is
    // refused before any text is written.
    if (input.Size() % options.buffer_size != 0) {
      const std::string refusal = logging::PartBufferRefusal(options, Shown(options), input.Size());
      if (!refusal.empty()) throw ConvertError(refusal);
    }
  }

  // HDF5 writes through its library into output's temporary file.
  std::unique_ptr<Hdf5Output> hdf5_output;
  // Created only after the checks, from Hdf5SettingsFor, which also reads and rechecks the
  // record's text.
  if (hdf5) hdf5_output = Hdf5Output::Create(*output, Hdf5SettingsFor(options));

  ConvertStats stats;
  const double per_channel = volts ? options.rate_hz / options.channels : 0.0;
  // Fed only on the volts path; the other formats give it one channel and a rate of 0.
  logging::ScanAssembler scans({volts ? options.channels : 1, options.full_scale_volts, per_channel});
  std::string text;
  // The volts CSV's selection: its columns (every channel when none is
  // named) and its scans.
  std::vector<uint32_t> columns = options.columns;
  // No columns named means every channel, in order.
  if (volts && columns.empty()) {
    for (uint32_t ch = 0; ch < options.channels; ++ch) columns.push_back(ch);
  }
  for (const uint32_t ch : columns) {
    if (ch >= options.channels) {
      throw ConvertError("channel " + std::to_string(ch) + " is not one of the run's " + std::to_string(options.channels));
    }
  }
  // A full, sorted column list lets rows be written from the scan as it is, without copying into
  // picked.
  const bool all_columns = columns.size() == options.channels &&
                           std::is_sorted(columns.begin(), columns.end());
  logging::Scan picked;
  picked.volts.resize(columns.size());
  uint64_t scans_done = 0;
  // Counts every assembled scan, those outside the range too, so scans_done is the position in the
  // log; rows are written only for indices in [first_scan, end_scan).
  const auto emit = [&](const logging::Scan& scan) {
    ++scans_done;
    if (scan.index < options.first_scan || scan.index >= options.end_scan) return;
    if (all_columns) {
      logging::AppendVoltsRow(scan, per_channel, text);
      return;
    }
    picked.index = scan.index;
    // Copies the chosen channels in the order given: columns {3, 0} give picked.volts = {ch3,
    // ch0}.
    for (size_t c = 0; c < columns.size(); ++c) picked.volts[c] = scan.volts[columns[c]];
    logging::AppendVoltsRow(picked, per_channel, text);
  };
  std::string header;
  if (volts) {
    header = "time_s";
    // As "time_s,ch3_V,ch0_V" for columns {3, 0}.
    for (const uint32_t ch : columns) header += ",ch" + std::to_string(ch) + "_V";
    header += '\n';
  } else if (!hdf5) {
    // HDF5 has no text header: its library writes the file.
    header = logging::Header(options.format);
  }
  // The lines of a CSV, which a spreadsheet shows up to kSpreadsheetRows.
  const bool csv = volts || options.format == logging::kFormatSingleSample ||
                   options.format == logging::kFormatAllChannels;
  const auto write = [&](const std::string& bytes) {
    if (bytes.empty()) return;
    output->Write(bytes.data(), bytes.size());
    stats.bytes_out += bytes.size();
    // Lines are counted as '\n' bytes in each written block.
    if (csv) stats.lines += static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  };
  write(header);
  // The scans seen so far, and whether the range is behind them.
  const auto scans_seen = [&] { return hdf5_output ? hdf5_output->Scans() : scans_done; };
  // A selection ends early only when an end bound was set; --from alone reads the whole log.
  const bool selects = options.end_scan != std::numeric_limits<uint64_t>::max();

  logging::LogRenderState state;
  // One buffer, allocated once and reused for every read.
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[options.buffer_size]);
  for (;;) {
    const size_t n = read(buffer.get(), options.buffer_size);
    // A read of 0 bytes is the input's end.
    if (n == 0) break;
    if (n < options.buffer_size && options.check_raw_log) {
      // A pipe's size (and that of a file that grew) shows only at its end.
      const std::string refusal = logging::PartBufferRefusal(options, Shown(options), stats.bytes_in + n);
      if (!refusal.empty()) throw ConvertError(refusal);
    }
    // The size of a short last buffer, reported later as a cut log.
    if (n < options.buffer_size) stats.tail_bytes = n;
    stats.bytes_in += n;
    ++stats.buffers;
    if (hdf5_output) {
      hdf5_output->Feed(buffer.get(), n);
    } else if (volts) {
      // Cleared per buffer, so only this buffer's rows are written.
      text.clear();
      scans.Feed(buffer.get(), n, emit);
    } else {
      logging::RenderBuffer(state, text, options.format, buffer.get(), static_cast<uint32_t>(n));
    }
    write(text);
    // Reports the bytes read against the input's size.
    if (progress) progress(stats.bytes_in, input.Size());
    // A short read is the last one.
    if (n < options.buffer_size) break;
    // Every scan of the range is written: the rest of the input is not read.
    if (selects && (volts || hdf5) && scans_seen() >= options.end_scan) {
      // Tells RangeWarnings the log's real length is unknown, so it stays silent.
      stats.read_to_end = false;
      break;
    }
  }
  if (volts) {
    text.clear();
    // Gives the assembler its chance to emit what it still holds after the last buffer.
    scans.Finish(emit);
    write(text);
  }
  if (hdf5_output) hdf5_output->Finish();
  // For volts this counts assembled scans, not rows written.
  stats.scans = scans_seen();
  // Reached only when every write succeeded.
  output->Commit();
  return stats;
}

}  // namespace

ConvertStats Convert(const ConvertOptions& options, const ProgressFn& progress) {
  try {
    // A FileError becomes a ConvertError, which RunLogConvert reports with exit status 1.
    return ConvertFiles(options, progress);
  } catch (const platform::FileError& e) {
    // The files have been let go of by now (the output discarded).
    throw ConvertError(e.what());
  }
}

// Only when the whole log was read and a bound was given: 3000 scans at 2000 per second read
// "holds 3000 scans (0 to 2999, the last at 1.4995 s)".
std::vector<std::string> RangeWarnings(const ConvertOptions& o, const ConvertStats& stats) {
  std::vector<std::string> warnings;
  if (!stats.read_to_end || (!o.from && !o.to)) return warnings;
  const double per_channel = o.rate_hz / o.channels;
  const std::string held =
      "\"" + Shown(o) + "\" holds " + std::to_string(stats.scans) + (stats.scans == 1 ? " scan" : " scans") +
      (stats.scans == 0 ? std::string()
                        : " (0 to " + std::to_string(stats.scans - 1) + ", the last at " +
                              platform::FloatToStrGeneral(static_cast<double>(stats.scans - 1) / per_channel, {'.'}) +
                              " s)");
  // A start past the end is reported first; then an end past the end.
  if (o.from && o.first_scan >= stats.scans) {
    warnings.push_back(held + ": --from " + o.from->text + " (scan " + std::to_string(o.first_scan) +
                       ") is past its end, so the output holds no scan");
  } else if (o.to && o.end_scan > stats.scans) {
    warnings.push_back(held + ": --to " + o.to->text + " (scan " + std::to_string(o.end_scan) +
                       ") is past its end, so the output ends with its last scan");
  }
  return warnings;
}

// For volts it suggests a narrower range; for a text format, switching to volts with a range; HDF5
// is named for the whole log.
std::string SpreadsheetWarning(const ConvertOptions& o, uint64_t lines) {
  const std::string name = o.output == "-" ? std::string("standard output") : "\"" + o.output + "\"";
  const std::string part = o.format == kFormatVolts
                               ? std::string("convert a part of it with --from and --to")
                               : std::string("convert a part of it to volts (--format volts --from ... --to ...)");
  return name + " has " + std::to_string(lines) + " lines, more than the " + std::to_string(kSpreadsheetRows) +
         " rows of a spreadsheet (LibreOffice Calc, Excel), which shows its first " + std::to_string(kSpreadsheetRows) +
         " lines and leaves out the rest: for a spreadsheet, " + part + "; for the whole log, use --format hdf5";
}

// Parses, answers help or version, applies the record, converts, then prints warnings; returns the
// exit status instead of exiting.
int RunLogConvert(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ConvertOptions options;
  try {
    options = ParseArguments(args);
  } catch (const UsageError& e) {
    err << "logconvert: " << e.what() << " (see logconvert --help)\n";
    return kExitUsage;
  }
  if (options.help) {
    out << Usage() << std::flush;
    return kExitOk;
  }
  if (options.version) {
    out << "logconvert " << logging::ProgramVersion() << "\n" << std::flush;
    return kExitOk;
  }
  // Set only here, so a caller of Convert that leaves it unset skips the text-log and part-buffer
  // refusals.
  options.check_raw_log = true;
  try {
    const std::vector<std::string> warnings = ApplyRecord(options, ReadRecordBeside(options.input));
    for (const std::string& w : warnings) err << "logconvert: warning: " << w << "\n";
  } catch (const UsageError& e) {
    err << "logconvert: " << e.what() << " (see logconvert --help)\n";
    return kExitUsage;
  } catch (const ConvertError& e) {
    err << "logconvert: " << e.what() << "\n";
    return kExitFailure;
  }
  // Remembered so that the derived name is reported once written.
  const bool derived = options.output.empty();
  if (derived) options.output = DefaultOutputName(options.input, options.format);
  ConvertStats stats;
  try {
    std::unique_ptr<ProgressBar> bar;
    ProgressFn progress;
    // A progress bar only on a terminal; redirected error output gets none.
    if (platform::StandardErrorIsTerminal()) {
      progress = [&bar, &err](uint64_t done, uint64_t total) {
        // Logs below kProgressMinBytes get no bar; a bar is made on the first larger update.
        if (total < kProgressMinBytes) return;
        if (!bar) bar = std::make_unique<ProgressBar>(err);
        bar->Update(done, total);
      };
    }
    try {
      stats = Convert(options, progress);
    } catch (...) {
      bar.reset();  // end the progress line before the message
      throw;
    }
  } catch (const ConvertError& e) {
    err << "logconvert: " << e.what() << "\n";
    return kExitFailure;
  } catch (const std::bad_alloc&) {
    err << "logconvert: out of memory\n";
    return kExitFailure;
  }
  // An empty input gets its own notice; otherwise a short last buffer is reported as a cut log.
  if (stats.bytes_in == 0) {
    err << "logconvert: warning: " << logging::NoBufferNotice(Shown(options)) << "\n";
  } else if (stats.tail_bytes != 0) {
    err << "logconvert: warning: "
        << logging::CutLogNotice(Shown(options), stats.tail_bytes, options.buffer_size, "converted")
        << "\n";
  }
  // Range warnings apply only to the formats that take --from and --to.
  if (options.format == kFormatVolts || options.format == kFormatHdf5) {
    for (const std::string& w : RangeWarnings(options, stats)) err << "logconvert: warning: " << w << "\n";
  }
  // Lines are counted only for CSV output, so Clear All never triggers this.
  if (stats.lines > kSpreadsheetRows) {
    err << "logconvert: warning: " << SpreadsheetWarning(options, stats.lines) << "\n";
  }
  // A name the user did not give is said once it holds the whole output.
  if (derived && options.output != "-") err << "logconvert: wrote \"" << options.output << "\"\n";
  return kExitOk;
}

}  // namespace tools
