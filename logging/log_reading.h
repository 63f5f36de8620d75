#pragma once
// The rules that every program reading a log afterwards follows
// (tools/logconvert, logview), so that both read a log the same way and say
// the same of it: the run's layout from the options given and the run's
// record (record_reader.h), a buffer size typed by hand, a Raw log's size,
// and the lines that say a log was cut or is empty.
//
// Stateless; any thread may call.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "logging/record_reader.h"

namespace logging {

// The logger's DMA buffer size unless the board reports another: a reader's
// guess when neither the record nor the user gives one.
inline constexpr uint32_t kDefaultReadBufferSize = 0x7800;  // 30720 bytes

// A buffer size text that is not one; the message is one line.
class BufferSizeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A decimal or 0x-prefixed hexadecimal byte count, a multiple of 4 from 4 to
// kMaxReadBufferSize. Throws BufferSizeError: "invalid buffer size \"x\":
// not a number" (below 4 bytes, above N bytes, not a multiple of 4).
uint32_t ParseBufferSize(std::string_view text);

// A reader's view of the run's layout: what the user gave, and what the
// run's record filled in (ApplyRecord).
struct ReadLayout {
  uint32_t buffer_size = kDefaultReadBufferSize;
  // The buffer size is the run's record's (ApplyRecord sets it).
  bool buffer_size_from_record = false;
  // Volts: the run's layout (from the record or the options).
  uint32_t channels = 0;
  double full_scale_volts = 0;
  double rate_hz = 0;  // all channels together
  // As given by the user, before the record fills in the rest.
  std::string buffer_size_text;
  std::optional<uint32_t> channels_given;
  std::optional<uint32_t> range_given;
  std::optional<double> rate_given;
};

// Fills layout from the record where the user left it open (the buffer
// size; with volts also the channels, the range's full scale and the rate);
// the values given win. Returns one warning for each given value that
// disagrees with the record ("--channels 2 differs from the run's record
// (8); using 2").
std::vector<std::string> ApplyRecord(ReadLayout& layout, const std::optional<RecordFields>& record, bool volts);
// What volts still lack once ApplyRecord has run, as the options that give
// it (" --channels --range --rate", each with its leading space); empty when
// nothing is missing.
std::string MissingForVolts(const ReadLayout& layout);

// The text format (2 to 4) whose header is the first line of bytes (CR LF
// or LF), 0 for none: a text log given as a Raw one.
int32_t TextFormatOfFirstLine(std::string_view bytes);
// A Raw log of size bytes that ends inside a buffer: the hint that says why
// the buffer size is likely not the run's, " (...)", where it is the
// default guess (no record, none given) or the given digits fit the size
// when read as hex; empty where the size is to be trusted (the record's, or
// one given that has no likelier reading).
std::string LikelierSizeHint(const ReadLayout& layout, uint64_t size);
// The refusal of such a log, named name in messages, where LikelierSizeHint
// gives a hint ("\"name\" holds N bytes, not a whole number of M-byte
// buffers, as a Raw log does (hint)"); empty where the size is to be
// trusted.
std::string PartBufferRefusal(const ReadLayout& layout, const std::string& name, uint64_t size);
// The one line that says a log was cut: its last tail_bytes are not a whole
// buffer and (verb: "converted", "shown") their whole words make a shorter
// last buffer.
std::string CutLogNotice(const std::string& name, uint64_t tail_bytes, uint32_t buffer_size, std::string_view verb);
// An empty Raw log: "\"name\" holds no buffer: it is empty".
std::string NoBufferNotice(const std::string& name);

}  // namespace logging
