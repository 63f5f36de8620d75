/*
 * Turns logger-cli's argument list into a CliOptions and rejects anything it cannot use with a
 * UsageError whose text names the option and the value given. ParseArguments reads the command
 * first (help, version, boards or run). It then walks the options in order, taking each value
 * either after "=" or from the next argument, and passes durations, sizes, ranges and formats to
 * the parsers above it. Range and format names are checked against the window's item lists, so the
 * command line takes the same texts the window shows. When an option is repeated, the later one
 * wins.
 */
#include "tools/cli/cli_options.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include "app/window_design.h"

namespace cli {

namespace {

// Each byte goes through unsigned char because std::tolower on a negative char is undefined; bytes
// outside ASCII are compared as they are.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A whole decimal number, all of text.
std::optional<uint64_t> WholeNumber(std::string_view text) {
  uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or leading space, so "+5" and " 5" fail here, as do trailing text
  // ("12x") and values past UINT64_MAX (result_out_of_range).
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::chrono::milliseconds ParseDuration(std::string_view option, std::string_view text) {
  const std::string bad = std::string(option) + " " + Quoted(text) +
                          " is not a length of time above 0 (a number with ms, s, m or h after it: 10s, 5m, 2h)";
  // Splits the text into a leading run of digits and dots and a unit after it: "1.5min" gives
  // number "1.5" and unit "min"; "10 s" gives unit " s", which no branch accepts.
  size_t digits = 0;
  while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.')) {
    ++digits;
  }
  const std::string_view number = text.substr(0, digits);
  const std::string unit = Lower(text.substr(digits));
  // Keeps the number to digits with at most one inner dot: ".5", "5.", "1.2.3" and a text with no
  // digits ("s") are all refused before from_chars sees them.
  if (number.empty() || number.front() == '.' || number.back() == '.' ||
      number.find('.') != number.rfind('.')) {
    throw UsageError(bad);
  }
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) throw UsageError(bad);
  double ms_per_unit = 0;
  // A bare number is seconds, so "30" and "30s" give the same 30000 ms.
  if (unit.empty() || unit == "s") {
    ms_per_unit = 1000;
  } else if (unit == "ms") {
    ms_per_unit = 1;
  } else if (unit == "m" || unit == "min") {
    ms_per_unit = 60e3;
  } else if (unit == "h") {
    ms_per_unit = 3600e3;
  } else {
    throw UsageError(bad);
  }
  // Rounds to whole milliseconds: "1.5s" gives 1500; "0.0004s" gives 0.4, rounds to 0 and is
  // refused just below as not above 0.
  const double ms = std::round(value * ms_per_unit);
  if (!(ms >= 1)) throw UsageError(bad);
  // The cap is 10000 h = 3.6e10 ms, which also keeps the value well inside int64_t for the cast
  // below.
  if (ms > 10000.0 * 3600e3) throw UsageError(std::string(option) + " " + Quoted(text) + " is longer than 10000 hours");
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

uint64_t ParseBytes(std::string_view option, std::string_view text) {
  const std::string bad = std::string(option) + " " + Quoted(text) +
                          " is not a size above 0 (bytes, or a number with k, M, G or T after it: 100M)";
  // Only plain digits count here; "1.5G" leaves unit ".5g", which is refused.
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // nullopt when there are no digits or the digits overflow uint64_t; both end in the same "not a
  // size" error below.
  const std::optional<uint64_t> number = WholeNumber(text.substr(0, digits));
  std::string unit = Lower(text.substr(digits));
  // "100MB", "100MiB" and "100mb" all come down to unit "m"; a lone "b" is one character, is not
  // cut, and is refused, so "100B" fails while "100" is bytes.
  if (unit.size() > 1 && (unit.ends_with("ib") || unit.ends_with("b"))) unit = unit.substr(0, 1);
  // The shift gives powers of 1024: k is 2^10, M 2^20, G 2^30, T 2^40.
  int shift = 0;
  if (unit.empty()) {
    shift = 0;
  } else if (unit == "k") {
    shift = 10;
  } else if (unit == "m") {
    shift = 20;
  } else if (unit == "g") {
    shift = 30;
  } else if (unit == "t") {
    shift = 40;
  } else {
    throw UsageError(bad);
  }
  if (!number || *number == 0) throw UsageError(bad);
  // Refuses numbers whose shift would lose high bits: UINT64_MAX >> 40 is 16777215, so "16777216T"
  // is refused and "16777215T" is accepted.
  if (*number > (UINT64_MAX >> shift)) throw UsageError(bad);
  // "100M" gives 100 << 20 = 104857600 bytes.
  return *number << shift;
}

int ParseRange(std::string_view text) {
  // A whole number below the item count is taken as the range's code; "7" and up fall through to
  // the text match and then fail.
  if (const auto code = WholeNumber(text); code && *code < std::size(app::kRangeItems)) {
    return static_cast<int>(*code);
  }
  const std::string wanted = Lower(text);
  for (size_t i = 0; i < std::size(app::kRangeItems); ++i) {
    const std::string item = Lower(app::kRangeItems[i]);
    // Drops as many leading bytes as "±" takes in UTF-8 (two), which assumes each item starts with
    // that sign, as "±5V" does.
    const std::string bare = item.substr(std::string_view("\u00B1").size());
    // Accepts the window's text, the text without the sign, or "+-" in its place, in any ASCII
    // case: "±5V", "5v" and "+-5V" all match the same item.
    if (wanted == item || wanted == bare || wanted == "+-" + bare) return static_cast<int>(i);
  }
  std::string list;
  for (size_t i = 0; i < std::size(app::kRangeItems); ++i) {
    // The error lists each code with its text, for example "0 ±12V, 1 ±5V, ...".
    list += (i ? ", " : "") + std::to_string(i) + " " + std::string(app::kRangeItems[i]);
  }
  throw UsageError("--range " + Quoted(text) + " is none of the ranges: " + list);
}

int ParseFormat(std::string_view text) {
  // The short names are matched by position, so their order must follow app::kLogFormatItems, and
  // that list needs at least five items.
  static constexpr std::string_view kShort[] = {"none", "raw", "single", "all", "clear"};
  const std::string wanted = Lower(text);
  for (size_t i = 0; i < std::size(kShort); ++i) {
    // The code is compared as text against std::to_string(i), so "3" matches but "03" does not.
    if (wanted == kShort[i] || wanted == Lower(app::kLogFormatItems[i]) || wanted == std::to_string(i)) {
      return static_cast<int>(i);
    }
  }
  throw UsageError("--format " + Quoted(text) + " is none of none, raw, single, all, clear");
}

CliOptions ParseArguments(const std::vector<std::string>& args) {
  CliOptions o;
  size_t i = 0;
  if (args.empty()) throw UsageError("no command given (boards or run; --help says more)");
  const std::string& command = args[0];
  // Help and version are recognised only as the first argument and return at once, before any
  // option is read.
  if (command == "-h" || command == "--help" || command == "help") {
    o.command = Command::kHelp;
    return o;
  }
  if (command == "--version") {
    o.command = Command::kVersion;
    return o;
  }
  if (command == "boards") {
    o.command = Command::kBoards;
  } else if (command == "run") {
    o.command = Command::kRun;
  } else {
    throw UsageError("unknown command " + Quoted(command) + " (boards or run; --help says more)");
  }
  for (i = 1; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    // Only names starting with "--" are split at their first "=": "--dir=a=b" gives value "a=b",
    // while "-q=1" stays whole and becomes an unknown option.
    if (const size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Without an inline value, this takes the next argument and advances i so the loop skips it;
    // that argument is used even if it starts with "--".
    const auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
      return args[++i];
    };
    // Flags refuse the "=" form: "--force=yes" is an error rather than a silently ignored value.
    const auto flag = [&](bool& target) {
      if (inline_value) throw UsageError(name + " takes no value");
      target = true;
    };
    // A help option anywhere after the command wins; the options after it are never checked.
    if (name == "-h" || name == "--help") {
      o.command = Command::kHelp;
      return o;
    } else if (name == "--json") {
      flag(o.json);
    } else if (o.command == Command::kBoards) {
      throw UsageError("boards takes no option " + Quoted(name) + " (only --json)");
    } else if (name == "--board") {
      const std::string text = value();
      const std::optional<uint64_t> board = WholeNumber(text);
      // Board positions are limited to 0..255.
      if (!board || *board > 255) throw UsageError("--board " + Quoted(text) + " is not a board position (0, 1, ...)");
      o.board = static_cast<int>(*board);
    } else if (name == "--range") {
      o.range = ParseRange(value());
    } else if (name == "--differential") {
      flag(o.differential);
    } else if (name == "--channels") {
      o.channels = value();
    } else if (name == "--rate") {
      o.rate = value();
    } else if (name == "--format") {
      o.format = ParseFormat(value());
    } else if (name == "--dir") {
      o.dir = value();
      // "--dir=" gives an empty text, which is refused here rather than treated as the current
      // folder.
      if (o.dir->empty()) throw UsageError("--dir needs a folder");
    } else if (name == "--duration") {
      o.duration = ParseDuration(name, value());
    } else if (name == "--samples") {
      const std::string text = value();
      o.samples = WholeNumber(text);
      if (!o.samples || *o.samples == 0) {
        throw UsageError("--samples " + Quoted(text) + " is not a number of sample words above 0");
      }
    } else if (name == "--split-every") {
      o.split_every = ParseDuration(name, value());
    } else if (name == "--split-size") {
      o.split_size = ParseBytes(name, value());
    } else if (name == "--note") {
      o.note = value();
    } else if (name == "--mark-on-start") {
      o.mark_on_start = value();
    } else if (name == "--quiet" || name == "-q") {
      flag(o.quiet);
    } else if (name == "--control") {
      flag(o.control);
    } else if (name == "--force") {
      flag(o.force);
    } else {
      throw UsageError("unknown option " + Quoted(name) + " (--help lists them)");
    }
  }
  return o;
}

std::string HelpText() {
  return R"(Usage: logger-cli boards [--json]
       logger-cli run [OPTIONS]
       logger-cli --help | --version

Headless acquisition: the window's run control, log files and records,
without the window.

boards             the boards as the window lists them (position, name,
                   device ID); --json: one JSON object per line
run                one run, with the window's settings (defaults: the
                   window's designed ones):
  --board N          the board's position in the list (0)
  --range R          0..6 or the range's text: 12V, 5V, 2.5V, 1.25V, .625V,
                     .3125V, 10V, with or without the plus-minus sign (5V)
  --differential     differential inputs (the channels then default to 4)
  --channels N       1 to 8 (8; 1 to 4 differential), checked as Go does
  --rate HZ          conversions per second, all channels (100000)
  --format F         none, raw, single, all, clear (all)
  --dir DIR          the folder the logs go to (the current one)
  --duration T       end the run after T (10s, 5m, 2h, 250ms)
  --samples N        end the run once N sample words are logged (whole
                     buffers: at least N)
                     without either, the run goes on until it is stopped
  --split-every T    end each log file after T and go on in a new one
  --split-size B     end each log file before it would pass B bytes (100M)
  --note TEXT        free text kept in the run's record
  --mark-on-start T  an event marker with text T at the run's start
  --control          read commands on standard input, one per line:
                     stop, status (one JSON status line), mark TEXT;
                     the input's end is a stop
  --json             JSON lines on standard output: start, progress every
                     second, every message, markers, parts, the end
  --quiet, -q        no progress line on the terminal
  --force            start a run whose logs the disk's free space cannot
                     hold
Messages go to standard error as the window's message view shows them. A
signal (SIGINT, SIGTERM, SIGHUP; Ctrl-C, Ctrl-Break or the console's close
on Windows) stops the run as Stop does; a second one while the log drains
gives up on what is still queued.

Exit status:
  0  the run ended as asked (its length, its samples, a stop), or the
     command did what it was asked
  1  the run failed: the board refused it, the worker or a write failed,
     the backlog halt stopped it
  2  a rejected setting (the window's message; nothing is sent to the
     board) or command line, or a run of known length that does not fit on
     the disk (--force starts it); nothing is logged
  3  a second stop request gave up on the run: what was still queued is
     lost and the record stays incomplete
)";
}

}  // namespace cli
