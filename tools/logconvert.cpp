#include "tools/logconvert.h"

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "logging/log_format.h"
#include "logging/render.h"
#include "tools/convert_io.h"

namespace tools {
namespace {

constexpr std::string_view kRawEnding = " Raw.bin";

bool IsTextFormat(int32_t format) {
  return format == logging::kFormatSingleSample || format == logging::kFormatAllChannels ||
         format == logging::kFormatClearAll;
}

// The value of an option given as "--name VALUE" or "--name=VALUE".
bool OptionValue(const std::vector<std::string>& args, size_t& i, std::string_view name,
                 std::string& value) {
  const std::string& a = args[i];
  if (a == name) {
    if (i + 1 >= args.size()) throw UsageError(std::string(name) + " needs a value");
    value = args[++i];
    return true;
  }
  if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
    value = a.substr(name.size() + 1);
    return true;
  }
  return false;
}

// Draws "logconvert: 42% of 512 MiB" on a terminal line, at most four times a
// second, and ends the line when done.
class ProgressBar {
 public:
  explicit ProgressBar(std::ostream& err) : err_(err) {}
  ~ProgressBar() {
    if (drawn_) err_ << "\n" << std::flush;
  }
  void Update(uint64_t done, uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && done < total && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    drawn_ = true;
    // A log that a running logger still writes grows while it is read, so
    // done may pass the size seen at the start: the bar stops at 100 %.
    const uint64_t percent = total && done < total ? done * 100 / total : 100;
    constexpr int kWidth = 40;
    const int filled = static_cast<int>(percent * kWidth / 100);
    err_ << "\rlogconvert: [" << std::string(filled, '#') << std::string(kWidth - filled, ' ')
         << "] " << percent << "% of " << (total >> 20) << " MiB" << std::flush;
  }

 private:
  std::ostream& err_;
  std::chrono::steady_clock::time_point last_{};
  bool drawn_ = false;
};

}  // namespace

int32_t ParseFormatName(std::string_view name) {
  if (name == "single") return logging::kFormatSingleSample;
  if (name == "all") return logging::kFormatAllChannels;
  if (name == "clear") return logging::kFormatClearAll;
  return -1;
}

uint32_t ParseBufferSize(std::string_view text) {
  const std::string shown = "invalid buffer size \"" + std::string(text) + "\": ";
  uint32_t base = 10;
  std::string_view digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  if (digits.empty()) throw UsageError(shown + "not a number");
  uint64_t value = 0;
  for (char c : digits) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      throw UsageError(shown + "not a number");
    }
    value = value * base + d;
    if (value > kMaxBufferSize) break;
  }
  if (value < 4) throw UsageError(shown + "below 4 bytes");
  if (value > kMaxBufferSize) {
    throw UsageError(shown + "above " + std::to_string(kMaxBufferSize) + " bytes");
  }
  if (value % 4 != 0) throw UsageError(shown + "not a multiple of 4");
  return static_cast<uint32_t>(value);
}

ConvertOptions ParseArguments(const std::vector<std::string>& args) {
  ConvertOptions o;
  bool have_format = false;
  bool options_done = false;
  bool have_input = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string value;
    if (!options_done && a.size() > 1 && a[0] == '-') {
      if (a == "--") {
        options_done = true;
      } else if (a == "--help" || a == "-h") {
        o.help = true;
      } else if (a == "--force") {
        o.force = true;
      } else if (OptionValue(args, i, "--format", value)) {
        o.format = ParseFormatName(value);
        if (o.format < 0) {
          throw UsageError("unknown format \"" + value + "\" (use single, all or clear)");
        }
        have_format = true;
      } else if (OptionValue(args, i, "--buffer-size", value)) {
        o.buffer_size = ParseBufferSize(value);
      } else if (OptionValue(args, i, "-o", value) || OptionValue(args, i, "--output", value)) {
        if (value.empty()) throw UsageError("-o needs a file name");
        o.output = value;
      } else {
        throw UsageError("unknown option \"" + a + "\"");
      }
      continue;
    }
    if (have_input) throw UsageError("more than one input file (\"" + a + "\")");
    o.input = a;
    have_input = true;
  }
  if (o.help) return o;
  if (!have_format) throw UsageError("no --format given (single, all or clear)");
  if (!have_input || o.input.empty()) throw UsageError("no input file given");
  return o;
}

std::string DefaultOutputName(const std::string& input, int32_t format) {
  const std::string_view ending = logging::FileNameEnding(format);
  const size_t slash = input.find_last_of('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  if (input.size() - name_start >= kRawEnding.size() &&
      input.compare(input.size() - kRawEnding.size(), kRawEnding.size(), kRawEnding) == 0) {
    return input.substr(0, input.size() - kRawEnding.size()) + std::string(ending);
  }
  return input + std::string(ending);
}

std::string Usage() {
  return "Usage: logconvert --format single|all|clear [--buffer-size BYTES] [-o OUTPUT]\n"
         "                  [--force] INPUT\n"
         "\n"
         "Converts a Raw log (INPUT) into a text log, byte for byte the file the\n"
         "logger writes in that format from the same buffers.\n"
         "\n"
         "  --format single|all|clear  Single Sample, All Channels or Clear All\n"
         "  --buffer-size BYTES        bytes per acquisition buffer, decimal or 0x hex,\n"
         "                             a multiple of 4 (default 30720 = 0x7800); a last\n"
         "                             shorter buffer is rendered as it stands\n"
         "  -o OUTPUT                  output file, - for standard output; default: for\n"
         "                             \"<stem> Raw.bin\" the file \"<stem>\" plus the\n"
         "                             format's ending (\" Single.csv\", \" All.csv\",\n"
         "                             \" Clear All.txt\") beside it, for any other name\n"
         "                             INPUT plus that ending\n"
         "  --force                    overwrite an existing output file\n"
         "  --help                     show this text\n"
         "\n"
         "Exit status: 0 done, 1 a file could not be read or written (or the output\n"
         "exists; a partial output is removed), 2 bad command line.\n";
}

ConvertStats Convert(const ConvertOptions& options, const ProgressFn& progress) {
  if (!IsTextFormat(options.format)) throw ConvertError("no text format chosen");
  if (options.buffer_size < 4 || options.buffer_size % 4 != 0 ||
      options.buffer_size > kMaxBufferSize) {
    throw ConvertError("invalid buffer size " + std::to_string(options.buffer_size));
  }
  if (options.output.empty()) throw ConvertError("no output file chosen");
  InputFile input(options.input);
  const bool to_stdout = options.output == "-";
  if (to_stdout ? input.IsStandardOutput()
                : (options.output == options.input || input.IsSameFile(options.output))) {
    throw ConvertError("input and output are the same file \"" + options.input + "\"");
  }
  std::unique_ptr<OutputFile> output =
      to_stdout ? OutputFile::StandardOutput() : OutputFile::Create(options.output, options.force);

  ConvertStats stats;
  const std::string_view header = logging::Header(options.format);
  output->Write(header.data(), header.size());
  stats.bytes_out += header.size();

  logging::LogRenderState state;
  std::string text;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[options.buffer_size]);
  for (;;) {
    const size_t n = input.ReadFull(buffer.get(), options.buffer_size);
    if (n == 0) break;
    stats.bytes_in += n;
    ++stats.buffers;
    logging::RenderBuffer(state, text, options.format, buffer.get(), static_cast<uint32_t>(n));
    if (!text.empty()) {
      output->Write(text.data(), text.size());
      stats.bytes_out += text.size();
    }
    if (progress) progress(stats.bytes_in, input.Size());
    if (n < options.buffer_size) break;
  }
  output->Commit();
  return stats;
}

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
  if (options.output.empty()) options.output = DefaultOutputName(options.input, options.format);
  try {
    std::unique_ptr<ProgressBar> bar;
    ProgressFn progress;
    if (StandardErrorIsTerminal()) {
      progress = [&bar, &err](uint64_t done, uint64_t total) {
        if (total < kProgressMinBytes) return;
        if (!bar) bar = std::make_unique<ProgressBar>(err);
        bar->Update(done, total);
      };
    }
    try {
      Convert(options, progress);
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
  return kExitOk;
}

}  // namespace tools
