/*
 * Makes sample words from their index alone and writes them to a file as the logger would. Because
 * SampleWord depends only on shape and index, SampleWords over any split of indices gives the same
 * words. SampleLogWriter writes the format's header when built. Append then writes buffer-sized
 * chunks, rendering text formats with one state_ kept across calls. AddMarker places markers by
 * the count of buffers so far, and Finish puts that count and the byte count into the record.
 * Markers must come before Finish, and both need the record.
 */
#include "logview/sample_log.h"

#include <stdexcept>

#include "logging/log_format.h"
#include "logging/log_thread.h"

namespace logview {

uint32_t SampleWord(const SampleShape& shape, uint64_t index) {
  // Index counts from 0, so with invalid_every 3 the words at 2, 5, 8… are invalid. They keep the
  // index in their low 31 bits and use up that word's channel place.
  if (shape.invalid_every != 0 && (index + 1) % shape.invalid_every == 0) {
    return 0x80000000u | static_cast<uint32_t>(index & 0x7FFFFFFFu);
  }
  const auto ch = static_cast<uint32_t>(index % shape.channels);
  const uint64_t scan = index / shape.channels;
  // Each channel has a longer period and a lower height than the one before: channel 0 has 2000
  // scans and 30000 counts, channel 2 has 3400 and 24000, channel 7 has 6900 and 9000.
  const uint64_t period = 2000 + 700 * ch;  // scans
  const int64_t height = 30000 - 3000 * ch;
  const auto phase = static_cast<int64_t>((scan + 311 * ch) % period);
  const int64_t half = static_cast<int64_t>(period / 2);
  const int64_t tri = phase < half ? phase : 2 * half - phase;  // 0 .. half
  // The value runs from -height at phase 0 to +height at phase half. For channel 0 (half 1000),
  // phase 500 gives 500*2*30000/1000 - 30000 = 0, and phase 1500 folds back to tri 500, also 0.
  const auto counts = static_cast<int32_t>(tri * 2 * height / half - height);
  // The channel sits from bit 20, the range in bits 16 to 19, and the counts as 16-bit two's
  // complement; bit 31 stays clear for a valid word.
  return ch << 20 | (shape.range_index & 15u) << 16 | (static_cast<uint32_t>(counts) & 0xFFFFu);
}

std::vector<uint32_t> SampleWords(const SampleShape& shape, uint64_t first, uint64_t count) {
  std::vector<uint32_t> words(count);
  for (uint64_t i = 0; i < count; ++i) words[i] = SampleWord(shape, first + i);
  return words;
}

logging::RunDescription DefaultRun(int32_t format) {
  logging::RunDescription run;
  run.board_position = 0;
  run.board_name = "Simulated A/D board 0";
  run.device_id = 0x1C0A;
  run.range_index = 1;
  run.channels = 8;
  run.rate_hz = 100000;
  run.dma_data_size = 0x7800;
  run.log_format = format;
  return run;
}

SampleLogWriter::SampleLogWriter(const std::string& path, int32_t format, const logging::RunDescription& run,
                                 bool with_record)
    : path_(path), format_(format), out_(path, std::ios::binary | std::ios::trunc) {
  if (!out_) throw std::runtime_error("cannot create " + path);
  const std::string_view header = logging::Header(format);
  out_.write(header.data(), static_cast<std::streamsize>(header.size()));
  out_.flush();
  // The header's bytes count toward the total Finish hands to the record.
  bytes_ = header.size();
  if (with_record) {
    // Without with_record there is no record, so AddMarker throws and Finish does nothing. If
    // LogCreated fails, the file already holds the header.
    record_ = std::make_unique<logging::RunRecord>(run);
    const std::string failure = record_->LogCreated(path);
    if (!failure.empty()) throw std::runtime_error(failure);
  }
}

SampleLogWriter::~SampleLogWriter() = default;

void SampleLogWriter::Append(const uint32_t* words, size_t count) {
  // With no record, the buffer falls back to 0x7800 bytes (7680 words), the size DefaultRun gives.
  const uint32_t buffer_words = record_ ? record_->Description().dma_data_size / 4 : 0x7800 / 4;
  // Chunks of one buffer each keep buffers_ counting as the logger counts. For example, 20000
  // words make chunks of 7680, 7680 and 4640, adding 3.
  for (size_t at = 0; at < count; at += buffer_words) {
    const size_t n = count - at < buffer_words ? count - at : buffer_words;
    const auto bytes = static_cast<uint32_t>(n * 4);
    if (format_ == logging::kFormatRaw) {
      out_.write(reinterpret_cast<const char*>(words + at), bytes);
      bytes_ += bytes;
    } else {
      logging::RenderBuffer(state_, text_, format_, words + at, bytes);
      out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
      bytes_ += text_.size();
    }
    ++buffers_;
  }
  out_.flush();
  // Checked only after the flush, so buffers_ and bytes_ already include a chunk that failed to
  // write.
  if (!out_) throw std::runtime_error("cannot write " + path_);
}

void SampleLogWriter::AddMarker(const std::string& text, double time_s) {
  if (!record_) throw std::runtime_error("a marker needs the log's record");
  logging::LogProgress progress;
  progress.buffers_put = buffers_;
  if (!record_->AddMarker(text, progress, time_s)) throw std::runtime_error("the record is final");
}

void SampleLogWriter::Finish() {
  if (!record_) return;
  logging::LogProgress progress;
  progress.buffers_written = buffers_;
  progress.bytes_written = bytes_;
  // The ending is set before Finish writes the final record.
  record_->SetEnding(logging::RunEnding::kStop);
  const std::string failure = record_->Finish(progress, 995);
  if (!failure.empty()) throw std::runtime_error(failure);
}

}  // namespace logview
