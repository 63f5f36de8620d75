#pragma once
// A log of any format the logger writes, opened for viewing: what it holds
// (the layout, from the run's record beside it or the command line), its
// sample words, and their min/max summary. Raw logs are read through a
// memory map and summarised in place; text logs are read back into words
// (text_log.h). A log that is still being written is followed with Refresh.
//
// Every refusal is a LogError whose message is one line naming the file, for
// the window and for standard error alike.
// Not thread-safe: the viewer's main thread owns a LogSource.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/log_reading.h"
#include "logging/run_record.h"
#include "logview/summary.h"
#include "platform/mapped_file.h"

namespace logview {

class LogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the command line gives; options win over the record.
struct OpenOptions {
  std::string path;
  std::string buffer_size_text;  // as given, empty for none
  std::optional<uint32_t> buffer_size;
  std::optional<uint32_t> channels;
  std::optional<uint32_t> range;
  std::optional<double> rate_hz;  // all channels together
  bool follow = false;
  // --follow-newest DIR: the newest log in DIR, followed, and the next one
  // once a newer log appears there (path stays empty).
  std::string newest_in;
  bool help = false;     // --help or -h: show the usage and nothing else
  bool version = false;  // --version: show the version and nothing else
};

struct LogLayout {
  int32_t format = 0;  // a logging::LogFormatCode, 1 to 4
  uint32_t channels = 0;
  double full_scale_volts = 0;
  double rate_hz = 0;  // all channels together
  uint32_t buffer_size = 0;
  bool has_record = false;

  double RatePerChannel() const { return rate_hz / channels; }
  double Volts(int16_t counts) const { return counts * full_scale_volts / 32767.0; }
};

class TextLogParser;

// A marker of the run's record, placed in this log: at the scan its sample
// word belongs to (the end of the log for one put after its last word).
struct ShownMarker {
  uint64_t scan = 0;
  double seconds = 0;  // scan / the rate per channel: the plot's time
  double run_seconds = 0;  // the record's "time_s", since the run's start
  std::string text;
};

class LogSource {
 public:
  // Opens and summarises what the file holds now. Throws LogError.
  explicit LogSource(const OpenOptions& options);
  ~LogSource();
  LogSource(const LogSource&) = delete;
  LogSource& operator=(const LogSource&) = delete;

  const std::string& Path() const { return path_; }
  const LogLayout& Layout() const { return layout_; }
  const Summary& GetSummary() const { return *summary_; }
  // The words the summary was fed; valid until the next Refresh.
  const uint32_t* Words() const;

  // Reads what the file gained since the last call and feeds it to the
  // summary; true when new scans came. Throws LogError when the file can no
  // longer be read.
  bool Refresh();
  // True when the run's record says the run has ended.
  bool RecordComplete() const { return record_complete_; }
  // Time of the last scan, in seconds.
  double EndSeconds() const;
  // The markers of the run's record that lie in this log (of a part of a
  // split run, those of this part), in order; none without a record or
  // when the record has none (a record gets them when the run ends).
  std::vector<ShownMarker> Markers() const;

  // What the viewer should say about the data as it stands (a Raw log that
  // was cut or is empty, lines that are not of the format, warnings of the
  // options), one line each; empty when all is well. A Raw log's end is
  // reported only once the file is final: not followed, or its record
  // complete. Its partial last buffer is then shown as a shorter one (and
  // said so) where the buffer size is the record's or one given with no
  // likelier reading; otherwise it is left out and the notice gives
  // logconvert's hint for the size (logging::LikelierSizeHint).
  std::vector<std::string> Notices() const;

 private:
  void ReadRecordState();
  // The file will not grow: not followed, or its run has ended.
  bool Final() const;
  // A Raw log's partial last buffer, at the size now, is to be shown.
  bool TailShown() const;

  // Constant after construction.
  std::string path_;
  LogLayout layout_;
  bool follow_;
  std::vector<std::string> warnings_;
  // Where the buffer size came from, for the readers' rules on a partial
  // last buffer (logging/log_reading.h).
  logging::ReadLayout size_rules_;
  // State below changes with Refresh.
  std::unique_ptr<platform::MappedFile> raw_;
  std::unique_ptr<TextLogParser> parser_;
  std::vector<uint32_t> text_words_;
  uint64_t text_read_ = 0;  // bytes of the text log read, header included
  std::unique_ptr<Summary> summary_;
  uint64_t file_size_ = 0;
  bool record_complete_ = false;
  // The record's markers and the run's index of this log's first word.
  std::vector<logging::RunMarker> markers_;
  uint64_t first_word_ = 0;
};

// The newest log in the folder dir: of the files whose names end as the
// logger names its logs (" Raw.bin", " Single.csv", " All.csv",
// " Clear All.txt"), the one changed last (of two changed at the same time,
// the later name); none when the folder holds no log. Throws LogError when
// dir is not a folder that can be read.
std::optional<std::string> NewestLog(const std::string& dir);

}  // namespace logview
