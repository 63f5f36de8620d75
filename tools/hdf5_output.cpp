// The HDF5 output, on libhdf5 (Debian's 1.10). The layout is described in
// hdf5_output.h; the choices measured are in tools/README.md.
//
// libhdf5 writes through a file driver of this file's own: every byte goes
// to the output's temporary file (OutputFile made it, exclusively, and
// renames it into place on success), reopened by its name without
// following a link and without creating anything, so HDF5 never makes or
// truncates a file of its own. The driver keeps the system's reason of a
// failed read or write, so a full disk or a file-size limit is said as it is.
#include "tools/hdf5_output.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hdf5.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/run_record.h"
#include "logging/volts.h"
#include "platform/stream_file.h"

namespace tools {
namespace {

using Json = nlohmann::ordered_json;

// Runs of empty cells per chunk of /empty_cells, and gathered before a write.
constexpr hsize_t kRunsPerChunk = 4096;
// The largest single read or write the driver asks of the system.
constexpr size_t kMaxIo = 1u << 30;

std::string SystemReason(int code) {
  char buf[256];
  return strerror_r(code, buf, sizeof buf);
}

// ----------------------------------------------------------- the file driver

// What the driver is given through the file access list.
struct DriverInfo {
  int fd;             // the open output file, owned by the Impl below
  int* failed_errno;  // receives the system's code of a failed call
};

// One open of the driver; pub must stay first (libhdf5 sees only it).
struct DriverFile {
  H5FD_t pub;
  int fd;
  int* failed_errno;
  haddr_t eoa;  // the end of the space libhdf5 has allotted
  haddr_t eof;  // the end of what is in the file
};
static_assert(std::is_standard_layout_v<DriverFile>);

DriverFile* Of(H5FD_t* f) { return reinterpret_cast<DriverFile*>(f); }
const DriverFile* Of(const H5FD_t* f) { return reinterpret_cast<const DriverFile*>(f); }

// A read or write the system refused is kept for the writer, which checks
// after every call into libhdf5 and then gives up on the output, and
// libhdf5 is told it went well: the output is discarded anyway, and a
// failure inside libhdf5's writes leaves blocks of its free lists behind
// that its end at the process's exit then complains of.
herr_t DriverFailed(int* failed_errno, int code) {
  if (failed_errno != nullptr && *failed_errno == 0) *failed_errno = code;
  return 0;
}

void* InfoCopy(const void* info) {
  void* copy = std::malloc(sizeof(DriverInfo));
  if (copy != nullptr) std::memcpy(copy, info, sizeof(DriverInfo));
  return copy;
}

herr_t InfoFree(void* info) {
  std::free(info);
  return 0;
}

void* InfoGet(H5FD_t* f) {
  const DriverInfo info{Of(f)->fd, Of(f)->failed_errno};
  return InfoCopy(&info);
}

H5FD_t* DriverOpen(const char*, unsigned flags, hid_t fapl, haddr_t) {
  const auto* info = static_cast<const DriverInfo*>(H5Pget_driver_info(fapl));
  if (info == nullptr || info->fd < 0) return nullptr;
  struct stat st;
  if (((flags & H5F_ACC_TRUNC) != 0 && ftruncate(info->fd, 0) != 0) || fstat(info->fd, &st) != 0) {
    DriverFailed(info->failed_errno, errno);
    return nullptr;
  }
  auto* file = new (std::nothrow) DriverFile{};
  if (file == nullptr) return nullptr;
  file->fd = info->fd;
  file->failed_errno = info->failed_errno;
  file->eof = static_cast<haddr_t>(st.st_size);
  return &file->pub;
}

// The descriptor is the Impl's: closing the driver's file leaves it open.
herr_t DriverClose(H5FD_t* f) {
  delete Of(f);
  return 0;
}

int DriverCompare(const H5FD_t* a, const H5FD_t* b) { return (Of(a)->fd > Of(b)->fd) - (Of(a)->fd < Of(b)->fd); }

herr_t DriverQuery(const H5FD_t*, unsigned long* flags) {
  // As libhdf5's own POSIX driver: metadata gathered into larger writes,
  // small raw data aggregated, reads sieved.
  *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
           H5FD_FEAT_AGGREGATE_SMALLDATA;
  return 0;
}

haddr_t DriverGetEoa(const H5FD_t* f, H5FD_mem_t) { return Of(f)->eoa; }

herr_t DriverSetEoa(H5FD_t* f, H5FD_mem_t, haddr_t addr) {
  Of(f)->eoa = addr;
  return 0;
}

haddr_t DriverGetEof(const H5FD_t* f, H5FD_mem_t) { return Of(f)->eof; }

herr_t DriverGetHandle(H5FD_t* f, hid_t, void** handle) {
  *handle = &Of(f)->fd;
  return 0;
}

// Once a call has failed the output is discarded, and the driver reads
// zeros and writes nothing from then on: libhdf5 then closes the file
// cleanly. (A close that fails leaves the file in libhdf5's tables, and the
// library's own end at the process's exit closes it once more.)
bool Failed(const DriverFile* file) { return file->failed_errno != nullptr && *file->failed_errno != 0; }

herr_t DriverRead(H5FD_t* f, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buf) {
  DriverFile* file = Of(f);
  auto* p = static_cast<unsigned char*>(buf);
  if (Failed(file)) {
    std::memset(p, 0, size);
    return 0;
  }
  while (size > 0) {
    const ssize_t n = pread(file->fd, p, std::min(size, kMaxIo), static_cast<off_t>(addr));
    if (n < 0) {
      if (errno == EINTR) continue;
      DriverFailed(file->failed_errno, errno);
      std::memset(p, 0, size);
      return 0;
    }
    if (n == 0) {
      // Past the end of the file: the bytes not yet written read as zeros.
      std::memset(p, 0, size);
      break;
    }
    p += n;
    addr += static_cast<haddr_t>(n);
    size -= static_cast<size_t>(n);
  }
  return 0;
}

herr_t DriverWrite(H5FD_t* f, H5FD_mem_t, hid_t, haddr_t addr, size_t size, const void* buf) {
  DriverFile* file = Of(f);
  const auto* p = static_cast<const unsigned char*>(buf);
  if (Failed(file)) {
    file->eof = std::max(file->eof, addr + size);
    return 0;
  }
  while (size > 0) {
    const ssize_t n = pwrite(file->fd, p, std::min(size, kMaxIo), static_cast<off_t>(addr));
    if (n < 0) {
      if (errno == EINTR) continue;
      return DriverFailed(file->failed_errno, errno);
    }
    if (n == 0) return DriverFailed(file->failed_errno, ENOSPC);
    p += n;
    addr += static_cast<haddr_t>(n);
    size -= static_cast<size_t>(n);
    file->eof = std::max(file->eof, addr);
  }
  return 0;
}

herr_t DriverTruncate(H5FD_t* f, hid_t, hbool_t) {
  DriverFile* file = Of(f);
  if (file->eoa == file->eof || Failed(file)) return 0;
  if (ftruncate(file->fd, static_cast<off_t>(file->eoa)) != 0) {
    return DriverFailed(file->failed_errno, errno);
  }
  file->eof = file->eoa;
  return 0;
}

// The output's own lock (OutputFile's) already keeps other writers away.
herr_t DriverLock(H5FD_t*, hbool_t) { return 0; }
herr_t DriverUnlock(H5FD_t*) { return 0; }

const H5FD_class_t kDriverClass = {
    "logconvert_output",
    static_cast<haddr_t>(std::numeric_limits<off_t>::max()),
    H5F_CLOSE_WEAK,
    nullptr,                    // terminate
    nullptr, nullptr, nullptr,  // superblock driver info: none
    sizeof(DriverInfo), InfoGet, InfoCopy, InfoFree,
    0, nullptr, nullptr,  // transfer properties: none
    DriverOpen, DriverClose, DriverCompare, DriverQuery,
    nullptr,           // get_type_map
    nullptr, nullptr,  // alloc, free: libhdf5's own
    DriverGetEoa, DriverSetEoa, DriverGetEof, DriverGetHandle,
    DriverRead, DriverWrite,
    nullptr,  // flush: OutputFile::Commit syncs the file
    DriverTruncate,
    DriverLock, DriverUnlock,
    H5FD_FLMAP_DICHOTOMY,
};

// Registered once per process, on first use.
hid_t DriverId() {
  static const hid_t id = H5FDregister(&kDriverClass);
  return id;
}

// ------------------------------------------------------------- small owners

// One libhdf5 identifier and the call that closes it.
class Handle {
 public:
  Handle() = default;
  Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Handle() { Close(); }
  Handle(Handle&& other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)), close_(other.close_) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Close();
      id_ = std::exchange(other.id_, H5I_INVALID_HID);
      close_ = other.close_;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }
  // Closes now; false when libhdf5 reported a failure (a write at close).
  bool Close() {
    if (id_ < 0) return true;
    const herr_t r = close_(id_);
    id_ = H5I_INVALID_HID;
    return r >= 0;
  }

 private:
  hid_t id_ = H5I_INVALID_HID;
  herr_t (*close_)(hid_t) = nullptr;
};

// An open file descriptor, closed with its owner.
class Descriptor {
 public:
  Descriptor() = default;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  // Closes now; the system's code of a failed close, 0 when it closed.
  int Close() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || close(fd) == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

Handle Space(hid_t id) { return Handle(id, H5Sclose); }
Handle Type(hid_t id) { return Handle(id, H5Tclose); }
Handle List(hid_t id) { return Handle(id, H5Pclose); }

// libhdf5 prints its error stack on standard error unless told not to; the
// converter says one line of its own instead.
class QuietErrors {
 public:
  QuietErrors() {
    H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  ~QuietErrors() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  H5E_auto2_t func_ = nullptr;
  void* data_ = nullptr;
};

herr_t InnermostError(unsigned n, const H5E_error2_t* e, void* data) {
  if (n == 0 && e->desc != nullptr) *static_cast<std::string*>(data) = e->desc;
  return 0;
}

// The text of the error libhdf5 met first in the failed call.
std::string LibraryReason() {
  std::string text;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, InnermostError, &text);
  return text.empty() ? std::string("the HDF5 library failed") : "HDF5: " + text;
}

// --------------------------------------------------------------- attributes

Handle Utf8String() {
  Handle t = Type(H5Tcopy(H5T_C_S1));
  H5Tset_size(t.get(), H5T_VARIABLE);
  H5Tset_cset(t.get(), H5T_CSET_UTF8);
  return t;
}

// h5py's boolean: an 8-bit enum of FALSE and TRUE.
Handle BoolType() {
  Handle t = Type(H5Tenum_create(H5T_NATIVE_INT8));
  const int8_t no = 0, yes = 1;
  H5Tenum_insert(t.get(), "FALSE", &no);
  H5Tenum_insert(t.get(), "TRUE", &yes);
  return t;
}

// Writes one attribute of count values of mem_type (count 0 with
// scalar: a scalar; null: an empty attribute). False on failure.
bool PutAttribute(hid_t object, const std::string& name, hid_t file_type, hid_t mem_type, const void* data,
                  hsize_t count, bool scalar, bool null = false) {
  Handle space = Space(null ? H5Screate(H5S_NULL) : scalar ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &count, nullptr));
  if (!space.ok()) return false;
  Handle attr(H5Acreate2(object, name.c_str(), file_type, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  if (!attr.ok()) return false;
  if (!null && (scalar || count > 0) && H5Awrite(attr.get(), mem_type, data) < 0) return false;
  return attr.Close();
}

bool PutString(hid_t object, const std::string& name, const std::string& value) {
  Handle t = Utf8String();
  const char* p = value.c_str();
  return PutAttribute(object, name, t.get(), t.get(), &p, 1, true);
}

bool PutStrings(hid_t object, const std::string& name, const std::vector<std::string>& values) {
  Handle t = Utf8String();
  std::vector<const char*> p;
  for (const std::string& v : values) p.push_back(v.c_str());
  return PutAttribute(object, name, t.get(), t.get(), p.data(), p.size(), false);
}

bool PutDouble(hid_t object, const std::string& name, double value) {
  return PutAttribute(object, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, &value, 1, true);
}

bool PutInt(hid_t object, const std::string& name, int64_t value) {
  return PutAttribute(object, name, H5T_STD_I64LE, H5T_NATIVE_INT64, &value, 1, true);
}

// A record field as an attribute of its own: strings, numbers, booleans,
// null, and lists of one of them; any other list (of objects, mixed) as its
// JSON text. Nested objects have been flattened by the caller.
bool PutJsonAttribute(hid_t object, const std::string& name, const Json& v) {
  const auto all = [&](auto pred) { return std::all_of(v.begin(), v.end(), pred); };
  if (v.is_null()) return PutAttribute(object, name, H5T_STD_I8LE, H5T_NATIVE_INT8, nullptr, 0, true, true);
  if (v.is_boolean()) {
    Handle t = BoolType();
    const int8_t b = v.get<bool>() ? 1 : 0;
    return PutAttribute(object, name, t.get(), t.get(), &b, 1, true);
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    const uint64_t u = v.get<uint64_t>();
    return PutAttribute(object, name, H5T_STD_U64LE, H5T_NATIVE_UINT64, &u, 1, true);
  }
  if (v.is_number_integer()) return PutInt(object, name, v.get<int64_t>());
  if (v.is_number()) return PutDouble(object, name, v.get<double>());
  if (v.is_string()) return PutString(object, name, v.get<std::string>());
  if (v.is_array()) {
    if (all([](const Json& e) { return e.is_string(); })) {
      std::vector<std::string> s;
      for (const Json& e : v) s.push_back(e.get<std::string>());
      return PutStrings(object, name, s);
    }
    const auto fits_int64 = [](const Json& e) {
      return e.is_number_integer() &&
             !(e.is_number_unsigned() && e.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    };
    if (all(fits_int64)) {
      std::vector<int64_t> n;
      for (const Json& e : v) n.push_back(e.get<int64_t>());
      return PutAttribute(object, name, H5T_STD_I64LE, H5T_NATIVE_INT64, n.data(), n.size(), false);
    }
    if (all([](const Json& e) { return e.is_number(); })) {
      std::vector<double> n;
      for (const Json& e : v) n.push_back(e.get<double>());
      return PutAttribute(object, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, n.data(), n.size(), false);
    }
    if (all([](const Json& e) { return e.is_boolean(); })) {
      Handle t = BoolType();
      std::vector<int8_t> b;
      for (const Json& e : v) b.push_back(e.get<bool>() ? 1 : 0);
      return PutAttribute(object, name, t.get(), t.get(), b.data(), b.size(), false);
    }
  }
  return PutString(object, name, v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The record's fields as attributes, objects flattened to "outer.inner".
// A name that cannot be one (empty, or taken by an earlier field of the
// same flattened name, in a record made by hand) is left to run_record.
bool PutRecordFields(hid_t group, const std::string& prefix, const Json& object) {
  for (const auto& [key, value] : object.items()) {
    const std::string name = prefix.empty() ? key : prefix + "." + key;
    if (value.is_object()) {
      if (!PutRecordFields(group, name, value)) return false;
      continue;
    }
    if (name.empty() || name.find('\0') != std::string::npos || H5Aexists(group, name.c_str()) != 0) continue;
    if (!PutJsonAttribute(group, name, value)) return false;
  }
  return true;
}

struct Marker {
  uint64_t sample_word;
  double time_s;
  const char* text;
};

}  // namespace

// ------------------------------------------------------------------ writer

class Hdf5Output::Impl {
 public:
  Impl(platform::OutputFile& output, const Hdf5Settings& settings);
  ~Impl();
  void Feed(const void* data, size_t size);
  void Finish();
  uint64_t Scans() const { return scan_index_; }

 private:
  [[noreturn]] void Fail();
  // After each call into libhdf5: its failure, or one of the system's that
  // the driver kept, ends the conversion.
  void Check(bool ok) {
    if (!ok || failed_errno_ != 0) Fail();
  }
  void OnScan(const logging::Scan& scan);
  void PutWholeScan(const unsigned char* words);
  // A row for the next scan: false when it is outside the scans written.
  bool StartRow();
  void EndRow();
  void MarkEmpty(uint64_t cell);
  void WriteBlock();
  void WriteRuns();
  Handle CreateDataset(const char* name, hid_t type, hsize_t columns, hsize_t chunk_rows);
  void CreateCounts(hsize_t chunk_rows);
  void CreateEmptyCells(hsize_t chunk_rows);
  void PutRootAttributes();
  void PutRecord();

  // Constant after construction.
  std::string name_;  // the output as the user named it
  Hdf5Settings settings_;
  std::vector<uint32_t> columns_;
  hsize_t rows_per_chunk_ = 0;

  // Declared before the libhdf5 handles, so that it closes after them.
  Descriptor fd_;
  int failed_errno_ = 0;  // the driver's first failed call, 0 for none
  QuietErrors quiet_;
  Handle file_;
  Handle counts_;
  Handle empty_;
  logging::ScanAssembler scans_;
  bool at_scan_start_ = true;  // the assembler holds no scan (see Feed)
  uint64_t scan_index_ = 0;    // the next scan's

  std::vector<int16_t> block_;  // rows_per_chunk_ rows being gathered
  hsize_t block_rows_ = 0;
  hsize_t rows_written_ = 0;
  std::vector<uint64_t> runs_;  // [first, cells] pairs not yet written
  hsize_t runs_written_ = 0;
  bool in_run_ = false;
  uint64_t run_first_ = 0;
  uint64_t run_cells_ = 0;
};

void Hdf5Output::Impl::Fail() {
  const std::string reason = failed_errno_ != 0 ? SystemReason(failed_errno_) : LibraryReason();
  throw ConvertError("cannot write \"" + name_ + "\": " + reason);
}

Hdf5Output::Impl::Impl(platform::OutputFile& output, const Hdf5Settings& settings)
    : name_(output.Name()),
      settings_(settings),
      // Scale 1: the assembler's "volts" are the counts themselves, exactly,
      // and the scans are the volts CSV's.
      scans_({settings.channels, 32767.0, 1.0}) {
  if (settings_.channels < 1 || settings_.channels > 8 || !(settings_.full_scale_volts > 0) ||
      !(settings_.rate_hz > 0)) {
    throw ConvertError("HDF5 needs the run's channels (1 to 8), range and rate");
  }
  columns_ = settings_.columns;
  if (columns_.empty()) {
    for (uint32_t ch = 0; ch < settings_.channels; ++ch) columns_.push_back(ch);
  }
  for (uint32_t ch : columns_) {
    if (ch >= settings_.channels) {
      throw ConvertError("channel " + std::to_string(ch) + " is not one of the run's " +
                         std::to_string(settings_.channels));
    }
  }
  const std::string& temp = output.TemporaryName();
  if (temp.empty()) throw ConvertError(NotAFileForHdf5(name_));
  // The temporary file OutputFile created, never a link put in its place.
  int fd;
  do {
    fd = open(temp.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw ConvertError("cannot write \"" + name_ + "\": " + SystemReason(errno));
  fd_.Reset(fd);

  rows_per_chunk_ = std::max<hsize_t>(1, settings_.chunk_bytes / (sizeof(int16_t) * columns_.size()));
  block_.assign(rows_per_chunk_ * columns_.size(), 0);

  Handle fapl = List(H5Pcreate(H5P_FILE_ACCESS));
  const DriverInfo info{fd_.get(), &failed_errno_};
  Check(fapl.ok() && DriverId() >= 0 && H5Pset_driver(fapl.get(), DriverId(), &info) >= 0);
  // The 1.8 file format: read by every HDF5 since 1.8 (MATLAB, HDFView),
  // and it keeps a long list of attributes in a heap of its own.
  Check(H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_V18, H5F_LIBVER_V18) >= 0);
  file_ = Handle(H5Fcreate(temp.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()), H5Fclose);
  Check(file_.ok());

  PutRootAttributes();
  PutRecord();
}

// After a failure the handles close (their errors ignored: the file is
// discarded), then the descriptor.
Hdf5Output::Impl::~Impl() = default;

Handle Hdf5Output::Impl::CreateDataset(const char* name, hid_t type, hsize_t columns, hsize_t chunk_rows) {
  const hsize_t dims[2] = {0, columns};
  const hsize_t max[2] = {H5S_UNLIMITED, columns};
  Handle space = Space(H5Screate_simple(2, dims, max));
  Handle dcpl = List(H5Pcreate(H5P_DATASET_CREATE));
  const hsize_t chunk[2] = {chunk_rows, columns};
  Check(space.ok() && dcpl.ok() && H5Pset_chunk(dcpl.get(), 2, chunk) >= 0);
  if (settings_.compress) {
    Check(H5Pset_shuffle(dcpl.get()) >= 0 && H5Pset_deflate(dcpl.get(), settings_.deflate_level) >= 0);
  }
  // Whole chunks are written at once: past the chunk cache, straight to
  // the file (and through the filters), with no copy kept.
  Handle dapl = List(H5Pcreate(H5P_DATASET_ACCESS));
  Check(dapl.ok() && H5Pset_chunk_cache(dapl.get(), 0, 0, 1.0) >= 0);
  Handle set(H5Dcreate2(file_.get(), name, type, space.get(), H5P_DEFAULT, dcpl.get(), dapl.get()), H5Dclose);
  Check(set.ok());
  return set;
}

// The datasets are made when their first chunk is full, or at the end:
// a log shorter than a chunk gets one chunk of its own length, not a whole
// chunk's room on the disk.
void Hdf5Output::Impl::CreateCounts(hsize_t chunk_rows) {
  counts_ = CreateDataset("counts", H5T_STD_I16LE, columns_.size(), chunk_rows);
  const hid_t c = counts_.get();
  std::vector<int32_t> channels(columns_.begin(), columns_.end());
  const double per_channel = settings_.rate_hz / settings_.channels;
  Check(PutAttribute(c, "channels", H5T_STD_I32LE, H5T_NATIVE_INT32, channels.data(), channels.size(), false) &&
        PutInt(c, "run_channels", settings_.channels) &&
        PutDouble(c, "volts_per_count", settings_.full_scale_volts / 32767.0) &&
        PutDouble(c, "full_scale_volts", settings_.full_scale_volts) && PutInt(c, "counts_at_full_scale", 32767) &&
        PutInt(c, "range_index", settings_.range_index) && PutDouble(c, "rate_hz", settings_.rate_hz) &&
        PutDouble(c, "rate_per_channel_hz", per_channel) &&
        PutAttribute(c, "first_scan", H5T_STD_U64LE, H5T_NATIVE_UINT64, &settings_.first_scan, 1, true) &&
        PutString(c, "time_s", "(first_scan + row) / rate_per_channel_hz"));
}

void Hdf5Output::Impl::CreateEmptyCells(hsize_t chunk_rows) {
  empty_ = CreateDataset("empty_cells", H5T_STD_U64LE, 2, chunk_rows);
  Check(PutString(empty_.get(), "cell", "row * columns + column of /counts; each row is [first cell, cells]"));
}

void Hdf5Output::Impl::PutRootAttributes() {
  const hid_t root = file_.get();
  Check(PutInt(root, "logger_hdf5_layout", 1) &&
        PutString(root, "program", std::string("logconvert ") + logging::ProgramVersion()) &&
        PutString(root, "source_log", settings_.source_name));
}

void Hdf5Output::Impl::PutRecord() {
  if (settings_.record_text.empty()) return;
  const Json record = Json::parse(settings_.record_text, nullptr, /*allow_exceptions=*/false);
  const std::string about = "cannot use the run's record \"" + settings_.record_path + "\": ";
  if (!record.is_object()) throw ConvertError(about + "not JSON");
  Check(PutString(file_.get(), "run_record", settings_.record_text));

  Handle gcpl = List(H5Pcreate(H5P_GROUP_CREATE));
  // The fields in the record's order, however many.
  Check(gcpl.ok() && H5Pset_attr_creation_order(gcpl.get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED) >= 0 &&
        H5Pset_attr_phase_change(gcpl.get(), 0, 0) >= 0);
  Handle group(H5Gcreate2(file_.get(), "record", H5P_DEFAULT, gcpl.get(), H5P_DEFAULT), H5Gclose);
  Check(group.ok() && PutRecordFields(group.get(), "", record));

  const auto it = record.find("markers");
  if (it == record.end()) return;
  const std::string must = "a list of {\"sample_word\": whole number, \"time_s\": number, \"text\": text}";
  if (!it->is_array()) throw ConvertError(about + "\"markers\" must be " + must);
  std::vector<Marker> markers;
  std::vector<std::string> texts;
  texts.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    const Json& m = (*it)[i];
    const bool ok = m.is_object() && m.contains("sample_word") && m["sample_word"].is_number_unsigned() &&
                    m.contains("time_s") && m["time_s"].is_number() && m.contains("text") && m["text"].is_string();
    if (!ok) {
      throw ConvertError(about + "\"markers\"[" + std::to_string(i) + "] is " +
                         m.dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 60) + "; it must be " +
                         must);
    }
    texts.push_back(m["text"].get<std::string>());
    markers.push_back({m["sample_word"].get<uint64_t>(), m["time_s"].get<double>(), nullptr});
  }
  for (size_t i = 0; i < markers.size(); ++i) markers[i].text = texts[i].c_str();
  Handle text = Utf8String();
  Handle mem = Type(H5Tcreate(H5T_COMPOUND, sizeof(Marker)));
  Check(mem.ok() && H5Tinsert(mem.get(), "sample_word", HOFFSET(Marker, sample_word), H5T_NATIVE_UINT64) >= 0 &&
        H5Tinsert(mem.get(), "time_s", HOFFSET(Marker, time_s), H5T_NATIVE_DOUBLE) >= 0 &&
        H5Tinsert(mem.get(), "text", HOFFSET(Marker, text), text.get()) >= 0);
  const hsize_t n = markers.size();
  Handle space = Space(H5Screate_simple(1, &n, nullptr));
  Handle set(H5Dcreate2(file_.get(), "markers", mem.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
             H5Dclose);
  Check(set.ok() && (n == 0 || H5Dwrite(set.get(), mem.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, markers.data()) >= 0) &&
        set.Close());
}

namespace {

uint32_t LoadWord(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A valid word (bit 31 clear) of this channel.
bool IsValidOf(uint32_t word, uint32_t channel) { return (word & 0x80700000u) == channel << 20; }

}  // namespace

// The scans are the assembler's (logging::ScanAssembler, the volts CSV's
// rule), with one shortcut for the words of a run, which come as whole scans
// in channel order: once a valid word of the last channel has been placed,
// the scan it ends is complete, and whatever word comes next only emits it
// (a valid word's channel is never above the last; an invalid word finds no
// cell after it; a channel outside the run's ends the scan). So the
// assembler's Finish there emits the same scan and leaves it as that next
// word would have, without that scan, and from such a point every n valid
// words of channels 0 to n - 1 in order are a scan of their own, taken here
// straight into a row. Any other word goes through the assembler, up to the
// next valid word of the last channel.
void Hdf5Output::Impl::Feed(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const size_t words = size / 4;
  const uint32_t n = settings_.channels;
  const auto emit = [this](const logging::Scan& scan) { OnScan(scan); };
  size_t i = 0;
  while (i < words) {
    if (at_scan_start_) {
      while (i + n <= words) {
        const unsigned char* scan = bytes + 4 * i;
        uint32_t c = 0;
        while (c < n && IsValidOf(LoadWord(scan + 4 * c), c)) ++c;
        if (c < n) break;
        PutWholeScan(scan);
        i += n;
      }
      if (i == words) break;
      at_scan_start_ = false;
    }
    size_t end = i;
    while (end < words && !IsValidOf(LoadWord(bytes + 4 * end), n - 1)) ++end;
    if (end < words) ++end;  // the word of the last channel, which ends its scan
    scans_.Feed(bytes + 4 * i, (end - i) * 4, emit);
    if (IsValidOf(LoadWord(bytes + 4 * (end - 1)), n - 1)) {
      scans_.Finish(emit);
      at_scan_start_ = true;
    }
    i = end;
  }
}

bool Hdf5Output::Impl::StartRow() {
  const uint64_t index = scan_index_++;
  return index >= settings_.first_scan && index < settings_.end_scan;
}

void Hdf5Output::Impl::EndRow() {
  if (++block_rows_ == rows_per_chunk_) {
    if (!counts_.ok()) CreateCounts(rows_per_chunk_);
    WriteBlock();
  }
}

void Hdf5Output::Impl::PutWholeScan(const unsigned char* words) {
  if (!StartRow()) return;
  const size_t n = columns_.size();
  int16_t* row = block_.data() + block_rows_ * n;
  for (size_t c = 0; c < n; ++c) row[c] = static_cast<int16_t>(LoadWord(words + 4 * columns_[c]) & 0xFFFF);
  EndRow();
}

void Hdf5Output::Impl::OnScan(const logging::Scan& scan) {
  if (!StartRow()) return;
  const size_t n = columns_.size();
  int16_t* row = block_.data() + block_rows_ * n;
  const uint64_t first_cell = (rows_written_ + block_rows_) * n;
  for (size_t c = 0; c < n; ++c) {
    const std::optional<double>& v = scan.volts[columns_[c]];
    if (v) {
      row[c] = static_cast<int16_t>(*v);
    } else {
      row[c] = 0;
      MarkEmpty(first_cell + c);
    }
  }
  EndRow();
}

void Hdf5Output::Impl::MarkEmpty(uint64_t cell) {
  if (in_run_ && run_first_ + run_cells_ == cell) {
    ++run_cells_;
    return;
  }
  if (in_run_) {
    runs_.push_back(run_first_);
    runs_.push_back(run_cells_);
    if (runs_.size() / 2 >= kRunsPerChunk) {
      if (!empty_.ok()) CreateEmptyCells(kRunsPerChunk);
      WriteRuns();
    }
  }
  in_run_ = true;
  run_first_ = cell;
  run_cells_ = 1;
}

void Hdf5Output::Impl::WriteBlock() {
  if (block_rows_ == 0) return;
  const hsize_t n = columns_.size();
  const hsize_t dims[2] = {rows_written_ + block_rows_, n};
  Check(H5Dset_extent(counts_.get(), dims) >= 0);
  Handle file_space = Space(H5Dget_space(counts_.get()));
  const hsize_t start[2] = {rows_written_, 0};
  const hsize_t count[2] = {block_rows_, n};
  Handle mem_space = Space(H5Screate_simple(2, count, nullptr));
  Check(file_space.ok() && mem_space.ok() &&
        H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0 &&
        H5Dwrite(counts_.get(), H5T_NATIVE_INT16, mem_space.get(), file_space.get(), H5P_DEFAULT, block_.data()) >= 0);
  rows_written_ += block_rows_;
  block_rows_ = 0;
}

void Hdf5Output::Impl::WriteRuns() {
  const hsize_t rows = runs_.size() / 2;
  if (rows == 0) return;
  const hsize_t dims[2] = {runs_written_ + rows, 2};
  Check(H5Dset_extent(empty_.get(), dims) >= 0);
  Handle file_space = Space(H5Dget_space(empty_.get()));
  const hsize_t start[2] = {runs_written_, 0};
  const hsize_t count[2] = {rows, 2};
  Handle mem_space = Space(H5Screate_simple(2, count, nullptr));
  Check(file_space.ok() && mem_space.ok() &&
        H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0 &&
        H5Dwrite(empty_.get(), H5T_NATIVE_UINT64, mem_space.get(), file_space.get(), H5P_DEFAULT, runs_.data()) >= 0);
  runs_written_ += rows;
  runs_.clear();
}

void Hdf5Output::Impl::Finish() {
  scans_.Finish([this](const logging::Scan& scan) { OnScan(scan); });
  if (!counts_.ok()) CreateCounts(std::max<hsize_t>(1, block_rows_));
  WriteBlock();
  if (in_run_) {
    runs_.push_back(run_first_);
    runs_.push_back(run_cells_);
    in_run_ = false;
  }
  if (!empty_.ok()) CreateEmptyCells(std::max<hsize_t>(1, runs_.size() / 2));
  WriteRuns();
  // libhdf5 writes what it still holds at the closes: their failures are
  // the output's.
  Check(counts_.Close() && empty_.Close() && file_.Close());
  if (const int code = fd_.Close()) throw ConvertError("cannot write \"" + name_ + "\": " + SystemReason(code));
}

// ------------------------------------------------------------------ facade

bool Hdf5Available() { return true; }

std::unique_ptr<Hdf5Output> Hdf5Output::Create(platform::OutputFile& output, const Hdf5Settings& settings) {
  return std::unique_ptr<Hdf5Output>(new Hdf5Output(std::make_unique<Impl>(output, settings)));
}

Hdf5Output::Hdf5Output(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Hdf5Output::~Hdf5Output() = default;
void Hdf5Output::Feed(const void* data, size_t size) { impl_->Feed(data, size); }
void Hdf5Output::Finish() { impl_->Finish(); }
uint64_t Hdf5Output::Scans() const { return impl_->Scans(); }

}  // namespace tools
