#include "logging/run_record.h"

#include <cstdio>
#include <random>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "logging/log_format.h"
#include "logging/log_thread.h"
#include "logging/path_text.h"
#include "platform/log_file.h"

#ifndef LOGGER_VERSION
#define LOGGER_VERSION "unknown"
#endif

namespace logging {

namespace {

using nlohmann::ordered_json;

constexpr double kRangeVolts[] = {12.0, 5.0, 2.5, 1.25, 0.625, 0.3125, 10.0};
constexpr uint32_t kErrorOperationAborted = 995;

std::string Hex(uint32_t value, int min_digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", min_digits, static_cast<unsigned>(value));
  return text;
}

const char* EndingName(RunEnding ending) {
  switch (ending) {
    case RunEnding::kStop: return "stop";
    case RunEnding::kBacklogHalt: return "backlog halt";
    case RunEnding::kWindowClosed: return "window closed";
    case RunEnding::kNextGo: return "next go";
    case RunEnding::kDuration: return "duration";
    case RunEnding::kSamples: return "samples";
    case RunEnding::kUnknown: break;
  }
  return "unknown";
}

// 128 random bits as a version 4 UUID. std::random_device draws from the
// system's source (getrandom on Linux, rand_s on Windows), so the runs of
// two processes started at the same moment still get IDs of their own.
std::string NewRunId() {
  std::random_device source;
  uint8_t bits[16];
  for (size_t i = 0; i < sizeof bits; i += 4) {
    const uint32_t r = source();
    for (size_t k = 0; k < 4; ++k) bits[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  bits[6] = static_cast<uint8_t>((bits[6] & 0x0F) | 0x40);  // version 4: random
  bits[8] = static_cast<uint8_t>((bits[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (size_t i = 0; i < sizeof bits; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kDigits[bits[i] >> 4];
    id += kDigits[bits[i] & 15];
  }
  return id;
}

// Where a part sits in its run.
struct PartPlace {
  const std::string& run_id;
  uint32_t part;
  uint64_t first_sample_word;
};

// The fields fixed at the start, in the order a reader meets them.
ordered_json StartFields(const RunDescription& d, const std::string& log_path, const platform::LocalTime& start,
                         const PartPlace& place) {
  ordered_json j;
  j["record_version"] = 1;
  j["complete"] = false;
  j["program"] = {{"name", "Logger"}, {"version", ProgramVersion()}};
  j["log_file"] = FileNameOf(log_path);
  j["log_format"] = {{"code", d.log_format}, {"name", std::string(FormatName(d.log_format))}};
  j["board"] = {{"position", d.board_position},
                {"name", d.board_name},
                {"device_id", d.device_id},
                {"device_id_hex", Hex(d.device_id, 4)}};
  ordered_json range = {{"index", d.range_index}};
  if (const auto volts = RangeFullScaleVolts(d.range_index)) {
    range["full_scale_volts"] = *volts;
  } else {
    range["full_scale_volts"] = nullptr;
  }
  range["counts_at_full_scale"] = static_cast<int>(kCountsAtFullScale);
  j["range"] = range;
  j["inputs"] = d.differential ? "differential" : "single-ended";
  j["channels"] = d.channels;
  j["rate_hz"] = d.rate_hz;
  j["rate_per_channel_hz"] = d.channels > 0 ? d.rate_hz / d.channels : 0.0;
  j["dma_data_size"] = d.dma_data_size;
  j["dma_data_size_hex"] = Hex(d.dma_data_size, 1);
  j["sample_words_per_buffer"] = d.dma_data_size / 4;
  j["start_time"] = IsoLocalTime(start);
  j["run_id"] = place.run_id;
  j["part"] = place.part;
  j["first_sample_word"] = place.first_sample_word;
  j["note"] = d.note ? ordered_json(*d.note) : ordered_json(nullptr);
  return j;
}

ordered_json MarkersJson(const std::vector<RunMarker>& markers) {
  ordered_json list = ordered_json::array();
  for (const RunMarker& m : markers) {
    list.push_back({{"sample_word", m.sample_word}, {"time_s", m.time_s}, {"text", m.text}});
  }
  return list;
}

std::string Json(const ordered_json& j) {
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// Runs write and gives its failure's text, or empty.
template <typename Write>
std::string Failure(Write&& write) {
  try {
    write();
  } catch (const platform::FileError& e) {
    return e.what();
  }
  return {};
}

}  // namespace

std::optional<double> RangeFullScaleVolts(uint32_t range_index) {
  if (range_index >= sizeof kRangeVolts / sizeof kRangeVolts[0]) return std::nullopt;
  return kRangeVolts[range_index];
}

std::string IsoLocalTime(const platform::LocalTime& t) {
  const int offset = t.utc_offset_minutes;
  const int magnitude = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3d%c%.2d:%.2d", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond, offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

const char* ProgramVersion() { return LOGGER_VERSION; }

RunRecord::RunRecord(RunDescription description) : description_(std::move(description)), run_id_(NewRunId()) {}

void RunRecord::AddLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(line);
}

void RunRecord::SetEnding(RunEnding ending) {
  std::lock_guard<std::mutex> lock(mutex_);
  ending_ = ending;
}

void RunRecord::SetWriteError(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!write_error_) write_error_ = message;
}

bool RunRecord::AddMarker(const std::string& text, const LogProgress& progress, double time_s) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (final_written_) return false;
  // Read under the lock that EndPart holds: a buffer is handed over before
  // the writer takes it, so a marker read after a part ended lies beyond
  // that part, and one read before it is still pending when the part ends.
  const uint64_t word = progress.buffers_put.load() * (description_.dma_data_size / 4);
  markers_.push_back({word, time_s, text});
  return true;
}

std::string RunRecord::Path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_path_.empty() ? std::string() : log_path_ + ".json";
}

uint32_t RunRecord::Part() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return part_;
}

std::string RunRecord::LogCreated(const std::string& log_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_path_ = log_path;
  start_ = platform::GetLocalTime();
  ++part_;
  part_first_buffer_ = done_buffers_;
  const uint64_t words_per_buffer = description_.dma_data_size / 4;
  const std::string json =
      Json(StartFields(description_, log_path_, start_, {run_id_, part_, part_first_buffer_ * words_per_buffer}));
  std::string failure = Failure([&] { platform::ReplaceFileContents(log_path_ + ".json", json); });
  // The final record's file is made now, with its room on the disk taken,
  // so the record can still say how the run ended when the run has filled
  // the disk.
  if (failure.empty()) {
    failure = Failure([&] { final_ = platform::ReplacementFile::Create(log_path_ + ".json", kFinalRecordReserve); });
  }
  return Report(failure, kDuringRun);
}

std::vector<RunMarker> RunRecord::TakeMarkersBefore(uint64_t end_word) {
  std::vector<RunMarker> taken;
  auto it = markers_.begin();
  while (it != markers_.end() && it->sample_word < end_word) ++it;
  taken.assign(std::make_move_iterator(markers_.begin()), std::make_move_iterator(it));
  markers_.erase(markers_.begin(), it);
  return taken;
}

std::string RunRecord::CommitFinal(const std::string& json) {
  const std::string failure = Failure([&] {
    if (!final_) final_ = platform::ReplacementFile::Create(log_path_ + ".json", json.size());
    final_->Commit(json);
  });
  final_.reset();
  return failure;
}

std::string RunRecord::EndPart(uint64_t buffers, uint64_t bytes, uint64_t deepest) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (log_path_.empty() || final_written_) return {};
  const uint64_t words_per_buffer = description_.dma_data_size / 4;
  const uint64_t first_word = part_first_buffer_ * words_per_buffer;
  ordered_json j = StartFields(description_, log_path_, start_, {run_id_, part_, first_word});
  j["complete"] = true;
  j["end_time"] = IsoLocalTime(platform::GetLocalTime());
  j["buffers_logged"] = buffers;
  j["sample_words_logged"] = buffers * words_per_buffer;
  j["bytes_written"] = bytes;
  j["deepest_backlog"] = deepest;
  // The run goes on in the next part; the worker has not ended, so there is
  // no code yet, and a failed write would have ended the run here instead.
  j["ended_by"] = "split";
  j["worker_code"] = nullptr;
  j["write_error"] = nullptr;
  j["messages"] = lines_;
  j["markers"] = MarkersJson(TakeMarkersBefore(first_word + buffers * words_per_buffer));
  const std::string failure = CommitFinal(Json(j));
  lines_.clear();
  done_buffers_ += buffers;
  done_bytes_ += bytes;
  return Report(failure, kDuringRun);
}

std::string RunRecord::Finish(const LogProgress& progress, uint32_t worker_code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (log_path_.empty() || final_written_) return {};
  final_written_ = true;
  const uint64_t words_per_buffer = description_.dma_data_size / 4;
  ordered_json j = StartFields(description_, log_path_, start_, {run_id_, part_, part_first_buffer_ * words_per_buffer});
  j["complete"] = true;
  j["end_time"] = IsoLocalTime(platform::GetLocalTime());
  // The last part's own figures: the run's less the parts before it.
  const uint64_t buffers = progress.buffers_written.load() - done_buffers_;
  j["buffers_logged"] = buffers;
  j["sample_words_logged"] = buffers * words_per_buffer;
  j["bytes_written"] = progress.bytes_written.load() - done_bytes_;
  j["deepest_backlog"] = progress.deepest.load();
  // A failed write or a worker error is what ended the run, whatever the
  // main thread did after it.
  if (write_error_) {
    j["ended_by"] = "write error";
  } else if (worker_code != 0 && worker_code != kErrorOperationAborted) {
    j["ended_by"] = "worker error";
  } else {
    j["ended_by"] = EndingName(ending_);
  }
  j["worker_code"] = static_cast<int32_t>(worker_code);
  j["write_error"] = write_error_ ? ordered_json(*write_error_) : ordered_json(nullptr);
  j["messages"] = lines_;
  // Every marker still pending is this part's: those past its last word were
  // put after the run's last buffer was handed over.
  j["markers"] = MarkersJson(markers_);
  markers_.clear();
  return Report(CommitFinal(Json(j)), kAfterRun);
}

std::string RunRecord::Report(const std::string& failure, When when) {
  if (failure.empty() || failure_reported_) return {};
  failure_reported_ = true;
  if (when == kAfterRun) return "The run's record could not be written (" + failure + ").";
  return "The run's record could not be written (" + failure + "); the log goes on without it.";
}

}  // namespace logging
