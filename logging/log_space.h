#pragma once
// The disk room a run's logs and records take, for a front end that refuses,
// before the run starts, a run whose logs cannot fit on the disk
// (platform/disk_space.h gives the disk's free room), and the buffers a run
// limited by its sample words or its length logs.
//
// Stateless; any thread may call.
#include <cstdint>

#include "logging/log_thread.h"

namespace logging {

// The buffers a run limited to sample_words sample words logs: that many
// words rounded up to whole buffers of dma_data_size bytes, since a log
// holds whole buffers only; the log holds at least the words asked for.
// 0 for 0 words, or a buffer smaller than one word.
uint64_t BuffersForSampleWords(uint64_t sample_words, uint32_t dma_data_size);

// The most buffers a run that ends seconds after its start logs at rate_hz
// conversions per second (all channels together): every conversion of that
// time, rounded up to whole buffers. (The worker hands over no buffer after
// the run's duration, and conversions begin only after the worker has.)
uint64_t BuffersForDuration(double seconds, double rate_hz, uint32_t dma_data_size);

// What a run's files take on the disk.
struct SpaceNeeded {
  // Every part's header and buffers: exact for "Raw" (which has no header)
  // and "None" (nothing); for the text formats an upper bound while the
  // words are valid (MaxTextBytes in render.h), which a run with many
  // invalid words can pass in "All Channels" only.
  uint64_t log_bytes = 0;
  bool exact = false;
  // The run's records, one per part: the room reserved for the current
  // part's final record (kFinalRecordReserve) and 4 KiB for each part's
  // record, an allowance. 0 for "None", which writes none.
  uint64_t record_bytes = 0;
  // The parts counted: at most this many (0 for "None").
  uint64_t parts = 0;

  uint64_t Total() const { return log_bytes + record_bytes; }
};

// The room a run of buffers buffers of dma_data_size bytes takes in format
// (0 to 4; another code takes none), its words scanned channels at a time,
// split as split says; run_seconds is the run's length where split.every
// splits it (more seconds than the run takes only add parts).
SpaceNeeded LogSpaceNeeded(int32_t format, uint32_t dma_data_size, uint32_t channels, uint64_t buffers,
                           const LogSplit& split = {}, double run_seconds = 0);

}  // namespace logging
