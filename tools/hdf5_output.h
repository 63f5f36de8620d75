#pragma once
// logconvert --format hdf5: a Raw log as one HDF5 file (libhdf5's file
// format, read by h5py, MATLAB's h5read and HDFView).
//
// Layout (layout version 1, the file format of HDF5 1.8 and later):
//   /counts       int16, scans x columns, chunked; row r is scan
//                 first_scan + r, column c the channel channels[c]. A cell
//                 that holds no sample (an invalid word, a channel missing
//                 from its scan) holds 0 and is listed in /empty_cells.
//                 Attributes: channels (int32[columns]), run_channels,
//                 volts_per_count (volts = counts * volts_per_count, the
//                 same double as the volts CSV's before its rounding),
//                 full_scale_volts, counts_at_full_scale (32767),
//                 range_index, rate_hz (all channels), rate_per_channel_hz,
//                 first_scan, time_s (the rule as text: scan r is at
//                 (first_scan + r) / rate_per_channel_hz).
//   /empty_cells  uint64, N x 2: runs of empty cells of /counts in row-major
//                 order, [first cell, cells], a cell numbered
//                 row * columns + column.
//   /markers      compound {sample_word uint64, time_s float64, text
//                 string}, when the run's record has markers.
//   /record       a group whose attributes are the run's record, field by
//                 field ("board.name", "range.full_scale_volts", ...).
//   /             attributes logger_hdf5_layout (1), program, source_log,
//                 and run_record: the record's JSON text as it was read.
//
// The scans are the volts CSV's (logging::ScanAssembler, the one rule for
// both), so a cell is empty in one exactly where it is empty in the other.
//
// Single-threaded: the converter's main thread only.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/logconvert.h"

namespace platform {
class OutputFile;
}  // namespace platform

namespace tools {

// False in a build without libhdf5 (the Windows builds): --format hdf5 is
// then a usage error with kNoHdf5Message.
bool Hdf5Available();
inline constexpr std::string_view kNoHdf5Message =
    "this build has no HDF5: --format hdf5 needs logconvert built with libhdf5 (the Linux build)";

// Bytes of counts per chunk, and the gzip level of --compress, chosen by
// measurement (tools/README.md).
inline constexpr uint32_t kHdf5ChunkBytes = 1u << 20;
inline constexpr unsigned kHdf5DeflateLevel = 1;

struct Hdf5Settings {
  uint32_t channels = 0;          // the run's channels, 1 to 8
  // The channels written, in column order, each below channels; empty: all
  // of them, 0 to channels - 1.
  std::vector<uint32_t> columns;
  // The scans written: first_scan to end_scan - 1 (row 0 is first_scan).
  uint64_t first_scan = 0;
  uint64_t end_scan = std::numeric_limits<uint64_t>::max();
  double full_scale_volts = 0;    // of the run's range
  uint32_t range_index = 0;
  double rate_hz = 0;             // conversions per second, all channels
  bool compress = false;          // shuffle + deflate on every dataset
  unsigned deflate_level = kHdf5DeflateLevel;
  uint32_t chunk_bytes = kHdf5ChunkBytes;
  std::string record_text;        // the run's record (JSON); empty: none
  std::string record_path;        // where it was read, for messages
  std::string source_name;        // the input's file name, without folder
};

// The settings of a conversion: the layout that ApplyRecord settled, the
// record beside the input read whole (its text and its range code), and the
// input's name. Throws ConvertError for a record that cannot be read or used.
Hdf5Settings Hdf5SettingsFor(const ConvertOptions& options);

// Refuses, before anything is opened, an output that HDF5 cannot be written
// to: an existing device or FIFO (ConvertError naming it).
void CheckHdf5OutputPath(const std::string& path);
// The message of that refusal.
std::string NotAFileForHdf5(const std::string& name);

// One HDF5 output being written. Create lays out the file in the
// temporary file of output (which must be a regular file's replacement:
// standard output, devices and FIFOs are refused), Feed takes each buffer's
// words, Finish writes the rest and closes the file; output.Commit() then
// puts it in place. Memory holds one chunk of counts, whatever the log's
// length. Every failure throws ConvertError naming output.Name() and the
// reason; the file is then left for output to discard.
class Hdf5Output {
 public:
  static std::unique_ptr<Hdf5Output> Create(platform::OutputFile& output, const Hdf5Settings& settings);
  ~Hdf5Output();
  Hdf5Output(const Hdf5Output&) = delete;
  Hdf5Output& operator=(const Hdf5Output&) = delete;

  // The whole little-endian words of size bytes at data, the next buffer.
  void Feed(const void* data, size_t size);
  // Ends the last scan, writes what is gathered and closes the file.
  void Finish();
  // The scans completed so far, those outside first_scan to end_scan - 1
  // included (after Finish: all of the log's).
  uint64_t Scans() const;

  class Impl;

 private:
  explicit Hdf5Output(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools
