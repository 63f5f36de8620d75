// The part of stream_file.h that is the same on every system: reading and
// writing whole, the order of Commit (sync, close, rename, let go of the held
// file) and of Discard, the messages, and the temporary name. Opening,
// probing and each system call are the backends' (stream_file_backend.h).
#include <cstdio>
#include <utility>

#include "platform/stream_file.h"
#include "platform/stream_file_backend.h"

namespace platform {

namespace stream_backend {

void Fail(const char* what, const std::string& name, int code) {
  throw FileError(std::string(what) + " \"" + name + "\": " + SystemReason(code), code);
}

void FailBusy(const std::string& name) {
  throw FileError("cannot create \"" + name + "\": the file is being written by another process", 0);
}

void FailExists(const std::string& name) {
  throw FileError("\"" + name + "\" exists; use --force to overwrite it", 0);
}

void CreateTemporaryBeside(OutputFile::Impl& out, const std::string& writer) {
  const size_t cut = out.target.find_last_of(kPathSeparators);
  const std::string prefix = cut == std::string::npos ? std::string() : out.target.substr(0, cut + 1);
  std::string base = cut == std::string::npos ? out.target : out.target.substr(cut + 1);
  if (base.size() > 200) base.resize(200);  // room for the suffix within a name's limit
  // A hidden name beside the output, unique to this process and attempt.
  uint64_t stamp = TemporaryStamp();
  for (int attempt = 0;; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "-%llu-%llx", static_cast<unsigned long long>(ProcessId()),
                  static_cast<unsigned long long>(stamp));
    const int code = CreateTemporary(out, prefix + "." + base + "." + writer + suffix);
    if (code == 0) return;
    if (!IsExists(code) || attempt == 100) Fail("cannot create", out.name, code);
    stamp = stamp * 6364136223846793005ull + 1442695040888963407ull;
  }
}

}  // namespace stream_backend

using stream_backend::kNoFile;

InputFile::Impl::~Impl() {
  if (file != kNoFile) stream_backend::Close(file);
}

InputFile::~InputFile() = default;

uint64_t InputFile::Size() const { return impl_->size; }

size_t InputFile::ReadFull(void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const size_t n = stream_backend::ReadSome(impl_->file, p + done, size - done, impl_->name);
    if (n == 0) break;
    done += n;
  }
  return done;
}

bool InputFile::IsSameFile(const std::string& path) const {
  if (!impl_->identity) return false;
  const std::optional<stream_backend::FileIdentity> other = stream_backend::IdentityOfPath(path);
  return other && *other == *impl_->identity;
}

bool InputFile::IsStandardOutput() const {
  if (!impl_->identity) return false;
  const std::optional<stream_backend::FileIdentity> out = stream_backend::IdentityOfStandardOutput();
  return out && *out == *impl_->identity;
}

OutputFile::OutputFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputFile::~OutputFile() { Discard(); }

const std::string& OutputFile::Name() const { return impl_->name; }

const std::string& OutputFile::TemporaryName() const { return impl_->temp; }

void OutputFile::Write(const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const size_t n = stream_backend::WriteSome(impl_->file, p, size, impl_->name);
    p += n;
    size -= n;
  }
}

void OutputFile::Commit() {
  Impl& out = *impl_;
  if (out.file == kNoFile) return;
  if (out.kind == Impl::Kind::kStandardOutput) {
    out.file = kNoFile;  // left open for the process
    return;
  }
  if (out.kind == Impl::Kind::kDirect) {
    if (const int code = stream_backend::CloseReporting(std::exchange(out.file, kNoFile))) {
      stream_backend::Fail("cannot write", out.name, code);
    }
    return;
  }
  // The text reaches the disk before it takes the name, so a crash right
  // after cannot leave an empty file where the old one stood.
  int code = stream_backend::SyncData(out.file);
  if (code == 0) code = stream_backend::CloseReporting(std::exchange(out.file, kNoFile));
  if (code != 0) {
    Discard();
    stream_backend::Fail("cannot write", out.name, code);
  }
  code = stream_backend::MoveIntoPlace(out);
  if (code != 0) {
    Discard();
    if (stream_backend::IsExists(code)) stream_backend::FailExists(out.name);
    if (stream_backend::IsBusy(code)) stream_backend::FailBusy(out.name);
    stream_backend::Fail("cannot create", out.name, code);
  }
  // Held up to here on POSIX: no logger could open the old file in between.
  if (out.held != kNoFile) stream_backend::Close(std::exchange(out.held, kNoFile));
}

void OutputFile::Discard() {
  Impl& out = *impl_;
  if (out.file != kNoFile && out.kind != Impl::Kind::kStandardOutput) stream_backend::Close(out.file);
  out.file = kNoFile;
  if (!out.temp.empty()) stream_backend::RemoveTemporary(out);
  if (out.held != kNoFile) stream_backend::Close(std::exchange(out.held, kNoFile));
}

}  // namespace platform
