#pragma once
// Logs made for the tests and the benchmark: sample words of a known shape,
// written in any format as the logger writes it (the format's header, then
// each buffer rendered with one render state across the file), with the
// run's record beside it written by the logger's own record writer. A log
// can be grown in steps, as a running logger grows it.
// One owner per writer; not thread-safe.
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "logging/render.h"
#include "logging/run_record.h"

namespace logview {

struct SampleShape {
  uint32_t channels = 8;
  uint32_t range_index = 1;
  uint32_t invalid_every = 0;  // every Nth word (counting from 1) invalid; 0 for none
};

// Word `index` of a run: channel index % channels, a triangle wave of its
// own period and height per channel, the range code in the gain bits.
uint32_t SampleWord(const SampleShape& shape, uint64_t index);
std::vector<uint32_t> SampleWords(const SampleShape& shape, uint64_t first, uint64_t count);

class SampleLogWriter {
 public:
  // Creates path with the format's header and, with_record, its record
  // ("complete": false). Throws std::runtime_error.
  SampleLogWriter(const std::string& path, int32_t format, const logging::RunDescription& run, bool with_record);
  ~SampleLogWriter();

  // Appends the words (whole buffers of the run's dma_data_size, except
  // perhaps a last one) and flushes them to the file.
  void Append(const uint32_t* words, size_t count);
  // A marker of the run at time_s, put at the word after the buffers
  // appended so far; it goes into the record Finish writes.
  void AddMarker(const std::string& text, double time_s);
  // Writes the record once more, "complete": true.
  void Finish();

 private:
  std::string path_;
  int32_t format_;
  std::unique_ptr<logging::RunRecord> record_;
  std::ofstream out_;
  logging::LogRenderState state_;
  std::string text_;
  uint64_t buffers_ = 0;
  uint64_t bytes_ = 0;
};

// A run's description as the window's designed defaults give it (8
// channels, range 1, 100000 Hz, 0x7800-byte buffers) in format.
logging::RunDescription DefaultRun(int32_t format);

}  // namespace logview
