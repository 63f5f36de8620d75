/*
 * Turns logview's argument list into the OpenOptions a log is shown with, and answers help,
 * version and bad command lines before any window opens. ParseViewerArguments hands the arguments
 * to platform::ReadCommandLine with two callbacks: option takes the named options, and log takes
 * the one log path. It then checks that exactly one of a log path and a --follow-newest folder was
 * given. Each bad argument becomes a LogError, which HandleCommandLine turns into one line on err
 * with kExitUsage. Help and version go to out with kExitOk; otherwise exit_status stays empty.
 */
#include "logview/command_line.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "logging/log_reading.h"
#include "logging/run_record.h"
#include "platform/option_value.h"

namespace logview {
namespace {

// The text must be used up whole: "8x" stops at 'x' and is refused, "-1" is no uint32_t for
// from_chars, and a value too large fails with result_out_of_range.
template <typename T>
T Number(const std::string& option, const std::string& text) {
  T v{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    throw LogError(option + " needs a number, not \"" + text + "\"");
  }
  return v;
}

// A missing option value is a LogError, as every bad argument here.
constexpr auto OptionValue = &platform::OptionValue<LogError>;

}  // namespace

OpenOptions ParseViewerArguments(const std::vector<std::string>& args) {
  OpenOptions o;
  bool have_log = false;
  // Returns false for a name it does not take, leaving that argument to ReadCommandLine; the tests
  // show this ends as "unknown option".
  const auto option = [&](const std::string& a, size_t& i) {
    std::string value;
    // Compared exactly, so "--follow-newest" never matches here and falls to the next test.
    if (a == "--follow") {
      o.follow = true;
    } else if (OptionValue(args, i, "--follow-newest", value)) {
      // Only "--follow-newest=" reaches this with an empty value; the bare option with nothing
      // after it is refused by OptionValue as needing a value.
      if (value.empty()) throw LogError("--follow-newest needs a folder");
      o.newest_in = value;
      o.follow = true;
    } else if (OptionValue(args, i, "--buffer-size", value)) {
      // BufferSizeError is rethrown as LogError so that HandleCommandLine's catch reports it; the
      // text as typed is kept beside the parsed size.
      try {
        o.buffer_size = logging::ParseBufferSize(value);
      } catch (const logging::BufferSizeError& e) {
        throw LogError(e.what());
      }
      o.buffer_size_text = value;
    } else if (OptionValue(args, i, "--channels", value)) {
      o.channels = Number<uint32_t>("--channels", value);
      // "0" parses as a number and is refused only here.
      if (*o.channels < 1 || *o.channels > 8) throw LogError("--channels must be 1 to 8");
    } else if (OptionValue(args, i, "--range", value)) {
      o.range = Number<uint32_t>("--range", value);
      // A code for which RangeFullScaleVolts gives no volts is refused.
      if (!logging::RangeFullScaleVolts(*o.range)) throw LogError("--range must be a range code 0 to 6");
    } else if (OptionValue(args, i, "--rate", value)) {
      char* end = nullptr;
      const double r = std::strtod(value.c_str(), &end);
      // end must reach the terminator, so "100Hz" is refused; !(r > 0) also refuses NaN, and
      // isfinite refuses "inf" and a "1e400" that overflows.
      if (end == value.c_str() || *end != '\0' || !(r > 0) || !std::isfinite(r)) {
        throw LogError("--rate needs a number of conversions per second above 0, not \"" + value + "\"");
      }
      o.rate_hz = r;
    } else {
      return false;
    }
    return true;
  };
  // "-" alone is a file's name.
  const auto log = [&](const std::string& a) {
    // A second path argument is refused at once, naming that second argument.
    if (have_log) {
      throw LogError("one log file at a time (\"" + a +
                     "\" is a second); to follow the newest log of a folder, give --follow-newest DIR");
    }
    o.path = a;
    have_log = true;
  };
  platform::ReadCommandLine<LogError>(args, o.help, o.version, option, log);
  // Returns before the log checks, so "--version" alone or "--follow -h x.csv" is answered without
  // a log.
  if (o.help || o.version) return o;
  if (!o.newest_in.empty() && have_log) {
    throw LogError("--follow-newest takes a folder in place of a log file (\"" + o.path + "\")");
  }
  // A log argument given as an empty string also counts as no log.
  if (o.newest_in.empty() && (!have_log || o.path.empty())) throw LogError("no log file given");
  return o;
}

std::string ViewerUsage() {
  return "usage: logview [--follow] [--buffer-size BYTES] [--channels N] [--range CODE] [--rate HZ] LOG\n"
         "       logview [--buffer-size BYTES] [--channels N] [--range CODE] [--rate HZ] --follow-newest DIR\n"
         "       logview --help | -h | --version\n"
         "Shows a log of the logger (Raw, Single Sample, All Channels, Clear All) as traces in volts\n"
         "against time. The run's record beside the log (LOG.json) gives the channels, range, rate and\n"
         "buffer size; options given win.\n"
         "  --follow            the log is still being written: show new data as it comes and keep\n"
         "                      the last seconds in sight\n"
         "  --follow-newest DIR follow the newest log in DIR (by its last change; the names the logger\n"
         "                      gives: ... Raw.bin, ... Single.csv, ... All.csv, ... Clear All.txt),\n"
         "                      and the next one as soon as a newer log appears there\n"
         "  --buffer-size BYTES Raw: the run's DMADataSize (0x7800 when there is no record)\n"
         "  --channels N        channels scanned, 1 to 8\n"
         "  --range CODE        the run's range code, 0 to 6 (1 is +-5 V)\n"
         "  --rate HZ           conversions per second, all channels together\n"
         "  -h, --help          show this text\n"
         "  --version           show the version\n"
         "Mouse: wheel zooms time (Shift+wheel: volts), drag pans, double-click shows the whole log.\n"
         "Keys: + and - zoom time, Left/Right pan, Up/Down pan volts, PageUp/PageDown zoom volts,\n"
         "Home the whole log, F follows, L lanes (each channel in a band of its own, with its own\n"
         "volts) or all overlaid; 0 to 7 show that channel alone (the same key again, or A: all).\n"
         "Legend: a click on a channel hides or shows it, a double-click shows it alone (again: all).\n";
}

CommandLine HandleCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CommandLine c;
  try {
    c.options = ParseViewerArguments(args);
  } catch (const LogError& e) {
    // The message carries no program name of its own; the "logview: " prefix and the pointer to
    // --help are added only here.
    err << "logview: " << e.what() << " (see logview --help)\n" << std::flush;
    c.exit_status = kExitUsage;
    return c;
  }
  if (c.options.help) {
    out << ViewerUsage() << std::flush;
    c.exit_status = kExitOk;
  } else if (c.options.version) {
    out << "logview " << LOGGER_VERSION << "\n" << std::flush;
    c.exit_status = kExitOk;
  }
  // exit_status is left empty only when a log is to be shown.
  return c;
}

}  // namespace logview
