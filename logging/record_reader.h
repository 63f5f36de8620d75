#pragma once
// Reading a run's record (the JSON file beside a log that run_record.h
// writes) for the programs that read the log afterwards: the fields they
// need, each checked for being there, for its type and for its range, so a
// record that was edited, cut or made by hand is refused with one line that
// names the field and never reaches the readers as a zero or a wrapped
// number. Fields the readers do not use are not looked at.
//
// Stateless; any thread may call.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "logging/run_record.h"

namespace logging {

// The largest buffer a reader takes, from the record or from its command
// line (16 MiB; the converter's Clear All text of one is about 23 times as
// large).
inline constexpr uint32_t kMaxReadBufferSize = 0x1000000;

// A record larger than this is not one (a final record holds a few KB).
inline constexpr uint64_t kMaxRecordBytes = 16u << 20;

// What a record says of its log, each field checked.
struct RecordFields {
  uint32_t dma_data_size = 0;   // "dma_data_size": a multiple of 4, 4 to kMaxReadBufferSize
  uint32_t channels = 0;        // "channels": 1 to 8
  uint32_t range_index = 0;     // "range.index": 0 to 6
  double full_scale_volts = 0;  // "range.full_scale_volts": above 0 (null: the index's own)
  double rate_hz = 0;           // "rate_hz": above 0 and finite, all channels together
  std::optional<int32_t> log_format;  // "log_format.code", 1 to 4, when the record has it
  std::optional<bool> complete;       // "complete", when the record has it
  // The run and the part, when the record has them (a record written before
  // they were added has none): "run_id" (a string, not empty), "part" (a
  // whole number from 1) and "first_sample_word" (a whole number from 0).
  std::optional<std::string> run_id;
  std::optional<uint32_t> part;
  std::optional<uint64_t> first_sample_word;
  // "note": a string; none when the record has none or null.
  std::optional<std::string> note;
  // "markers", in a complete record: each an object with "sample_word" (a
  // whole number from 0), "time_s" (a finite number from 0) and "text" (a
  // string).
  std::optional<std::vector<RunMarker>> markers;
};

// A record that is there but cannot be used. The message is one line.
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The fields of a record's text. Throws RecordError with why, naming the
// field: "not JSON", or "\"channels\" is 0; it must be a whole number from 1
// to 8" ("is missing" for one that is not there).
RecordFields ParseRecordFields(std::string_view text);

// The record at path (UTF-8): none when no file of that name exists. Throws
// RecordError, "cannot use the run's record \"<path>\": <why>", for one that
// is there and cannot be used: a folder or another thing that is not a file,
// one that cannot be read (the system's reason), one larger than
// kMaxRecordBytes, or one that ParseRecordFields refuses.
std::optional<RecordFields> ReadRecordFile(const std::string& path);

// The record beside the log at log_path ("<log_path>.json"), as
// ReadRecordFile reads it.
std::optional<RecordFields> ReadRecordBeside(const std::string& log_path);

}  // namespace logging
