#pragma once
// logconvert: turns a Raw log into one of the text formats, byte-identical to
// the file the logger writes in that format from the same buffers: the
// format's header, then the rendering of each buffer in turn with one render
// state across the file; or into volts, a CSV for analysis tools; or into
// HDF5 (tools/hdf5_output.h), the counts with their scale. The input
// is streamed buffer by buffer, so memory does not grow with the file. The
// run's record beside the input ("<input>.json") gives the buffer size and,
// for volts, the channels, range and rate; options given win.
//
//   logconvert --format single|all|clear|volts|hdf5 [--buffer-size BYTES]
//              [--channels N] [--range CODE] [--rate HZ]
//              [--only-channels LIST] [--from AT] [--to AT] [-o OUTPUT]
//              [--compress] [--force] INPUT|-
//
// Exit codes: kExitOk, kExitFailure (a file could not be read or written, the
// output exists), kExitUsage (bad command line); SIGINT, SIGTERM and SIGHUP
// end the program by that signal with no partial output left. Runs on the
// process's main thread only.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log_reading.h"
#include "logging/record_reader.h"

namespace tools {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,
  kExitUsage = 2,
};

// The logger's DMA buffer size unless the board reports another.
inline constexpr uint32_t kDefaultBufferSize = logging::kDefaultReadBufferSize;  // 30720 bytes
// Largest accepted buffer size (16 MiB), the record's limit too; its Clear All
// text is about 23 times larger.
inline constexpr uint32_t kMaxBufferSize = logging::kMaxReadBufferSize;
// Inputs at least this large show a progress bar on a terminal.
inline constexpr uint64_t kProgressMinBytes = 64ull << 20;

// A bad command line; the message is one line without the program name.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure while converting (a file that cannot be opened, read or
// written, a record that cannot be used, an input that is no Raw log of the
// buffer size): one line naming the file and the reason.
class ConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The volts CSV, beside the logger's own format codes 2, 3 and 4.
inline constexpr int32_t kFormatVolts = 100;
// HDF5 (tools/hdf5_output.h).
inline constexpr int32_t kFormatHdf5 = 101;

// A bound of --from or --to: seconds from the run's start ("1.5s") or a scan
// index ("1500").
struct ScanBound {
  bool seconds = false;
  double at_s = 0;     // when seconds
  uint64_t scan = 0;   // otherwise
  std::string text;    // as given, for messages
};

// The rows a spreadsheet shows (LibreOffice Calc, Excel); a CSV written with
// more lines than this, its header included, gets a warning.
inline constexpr uint64_t kSpreadsheetRows = 1048576;

// The run's layout (buffer size, and for volts the channels, full scale and
// rate, each as given and as the record fills it in) is the readers' common
// part, logging::ReadLayout.
struct ConvertOptions : logging::ReadLayout {
  int32_t format = -1;  // a logging::LogFormatCode 2, 3 or 4, or kFormatVolts
  std::string input;   // "-": standard input
  std::string output;  // empty: derived from input; "-": standard output
  bool force = false;
  bool compress = false;  // --compress: HDF5's datasets shuffled and gzipped
  bool help = false;     // --help: print Usage() and do nothing else
  bool version = false;  // --version: print the version and do nothing else
  // The program's checks of the input as a Raw log: a text log is refused;
  // an input that ends inside a buffer is refused where the buffer size is
  // likely not the run's (logging::PartBufferRefusal), and otherwise
  // converted with its tail's whole words as a shorter last buffer, which
  // ConvertStats.tail_bytes reports. Without them a shorter last buffer is
  // rendered as it stands.
  bool check_raw_log = false;
  // The selection of volts and HDF5, as given: --only-channels (channels in
  // the order given), --from, --to.
  std::vector<uint32_t> only_channels;
  std::optional<ScanBound> from, to;
  // The selection as Convert applies it (ApplyRecord sets it from the
  // above): the channels written, in column order (empty: every channel of
  // the run), and the scans first_scan to end_scan - 1.
  std::vector<uint32_t> columns;
  uint64_t first_scan = 0;
  uint64_t end_scan = std::numeric_limits<uint64_t>::max();
};

// "single", "all", "clear", "volts", "hdf5" in any case to the format codes
// 2, 3, 4, kFormatVolts and kFormatHdf5; -1 for anything else.
int32_t ParseFormatName(std::string_view name);
// A decimal or 0x-prefixed hexadecimal byte count, a multiple of 4 from 4 to
// kMaxBufferSize (logging::ParseBufferSize). Throws UsageError.
uint32_t ParseBufferSize(std::string_view text);
// --only-channels's list: channels 0 to 7, comma-separated, each once.
// Throws UsageError.
std::vector<uint32_t> ParseChannelList(std::string_view text);
// --from's or --to's value: a number of seconds with "s" ("1.5s", "0s") or a
// whole scan index ("1500"). Throws UsageError naming option.
ScanBound ParseScanBound(std::string_view option, std::string_view text);
// The first scan at or after a bound: a scan index as it is; seconds as the
// first scan k whose time k / rate_per_channel_hz is not before it.
uint64_t ScanAtOrAfter(const ScanBound& bound, double rate_per_channel_hz);
// The arguments after the program name. Throws UsageError.
ConvertOptions ParseArguments(const std::vector<std::string>& args);
// "<stem> Raw.bin" gives "<stem>" + the format's ending in the same folder;
// any other name gets the ending appended.
std::string DefaultOutputName(const std::string& input, int32_t format);
// The --help text, ending in a newline.
std::string Usage();

// What the run's record beside a Raw log says of its layout, every field
// checked (logging/record_reader.h).
using RecordLayout = logging::RecordFields;
// Reads "<input>.json"; none when there is none (or for standard input).
// Throws ConvertError, "cannot use the run's record ...", for a record that
// is there but cannot be read, or whose fields are missing, of the wrong
// type or out of range (the message names the field).
std::optional<RecordLayout> ReadRecordBeside(const std::string& input);
// Fills options from the record, where the command line left them open
// (buffer_size_from_record says when the buffer size is the record's), and
// checks what volts need (logging::ApplyRecord), and sets the selection
// (columns, first_scan, end_scan) from only_channels, from and to. Returns
// the warnings for options that disagree with the record. Throws UsageError
// when a value volts need is missing, a channel is not one of the run's, or
// the range holds no scan.
std::vector<std::string> ApplyRecord(ConvertOptions& options, const std::optional<RecordLayout>& record);

struct ConvertStats {
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  uint64_t buffers = 0;     // the shorter last one included
  uint64_t tail_bytes = 0;  // bytes of a last buffer that was not whole; 0 when it was
  uint64_t lines = 0;       // of a CSV output (Single Sample, All Channels, volts), the header's included
  // Volts and HDF5: the scans the input held, as far as it was read (the
  // conversion stops reading once it has passed end_scan), and whether it
  // was read to its end.
  uint64_t scans = 0;
  bool read_to_end = true;
};

// Called after each buffer with the bytes read so far and the input's size.
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

// Converts options.input to the output that options names (options.output
// must be set; "-" is standard output). Refuses an existing regular output
// without force and an output that is the input; a device or FIFO is written
// directly. With check_raw_log, refuses a text log and an input whose size
// logging::PartBufferRefusal refuses (a pipe at its end), before any text is
// written where the size is known. A regular output appears under its name
// only once it is complete (platform::OutputFile, platform/stream_file.h):
// on any failure an existing output is left as it was, no partial text
// remains, and ConvertError is thrown (a file's failure with the message of
// platform's FileError).
ConvertStats Convert(const ConvertOptions& options, const ProgressFn& progress = {});

// The warnings of a range (--from, --to) that reaches past the log's end,
// once Convert has read it: --from past the last scan (the output holds
// none), or --to past it. None when the conversion stopped inside the log.
std::vector<std::string> RangeWarnings(const ConvertOptions& options, const ConvertStats& stats);
// The warning for a CSV of more than kSpreadsheetRows lines.
std::string SpreadsheetWarning(const ConvertOptions& options, uint64_t lines);

// The whole program: parses args, converts, reports. Usage text goes to out,
// errors as one "logconvert: ..." line, warnings ("logconvert: warning:
// ...": options that disagree with the record, a log that was cut, an empty
// input, a range past the log's end, a CSV longer than a spreadsheet holds)
// and the progress bar to err. Returns the exit code.
int RunLogConvert(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools
