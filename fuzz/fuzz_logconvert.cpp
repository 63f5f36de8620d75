// Fuzz target: logconvert's command line and its handling of a Raw input
// (tools/logconvert.h).
//
// Input: command-line arguments separated by NUL bytes, then two NUL bytes,
// then the bytes of a Raw log (no two NULs: all arguments, empty log).
// Checked:
// - ParseArguments either throws UsageError with a one-line message (and the
//   program then exits 2 with exactly that line) or gives options inside
//   their rules; ParseBufferSize, ParseFormatName and DefaultOutputName agree
//   with plain readings of their rules for every argument;
// - the log, converted with the parsed format and buffer size (or ones taken
//   from the log's bytes) into a private folder, is the header and the
//   renderer's text of each buffer, the counts are right, an existing output
//   is refused without --force and kept, and nothing is left beside it.
// No file outside the private folder is ever opened for writing: the paths
// from the arguments are only parsed.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log_format.h"
#include "logging/render.h"
#include "tools/logconvert.h"

namespace {

[[noreturn]] void Mismatch(const char* what, const std::string& detail) {
  std::fprintf(stderr, "MISMATCH %s: %s\n", what, detail.c_str());
  std::abort();
}

std::string g_dir;  // private folder, removed at exit

void RemoveDir() {
  if (DIR* d = opendir(g_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) {
        unlink((g_dir + "/" + e->d_name).c_str());
      }
    }
    closedir(d);
  }
  rmdir(g_dir.c_str());
}

std::vector<std::string> Names() {
  std::vector<std::string> names;
  if (DIR* d = opendir(g_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Decimal, or hex after "0x"/"0X" with at least one digit; a multiple of 4
// from 4 to 16 MiB. 0: refused.
uint32_t PlainBufferSize(std::string_view t) {
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) return 0;
  for (char c : t) {
    const bool digit = (c >= '0' && c <= '9') ||
                       (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return 0;
  }
  while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
  if (t.size() > 9) return 0;  // beyond 16 MiB in either base
  const unsigned long long v = std::strtoull(std::string(t).c_str(), nullptr, base);
  if (v < 4 || v > tools::kMaxBufferSize || v % 4 != 0) return 0;
  return static_cast<uint32_t>(v);
}

// A message is one line, unless it quotes an argument that holds a line
// break itself.
bool OneLine(std::string_view message, const std::vector<std::string>& args) {
  if (message.find('\n') == std::string_view::npos) return true;
  for (const std::string& a : args) {
    if (a.find('\n') != std::string::npos) return true;
  }
  return false;
}

void CheckArgumentParts(const std::string& a) {
  const uint32_t want = PlainBufferSize(a);
  try {
    const uint32_t got = tools::ParseBufferSize(a);
    if (got != want) Mismatch("ParseBufferSize", a + ": " + std::to_string(got) + " != " + std::to_string(want));
  } catch (const tools::UsageError& e) {
    if (want != 0) Mismatch("ParseBufferSize refused", a);
    if (!OneLine(e.what(), {a})) Mismatch("message lines", e.what());
  }
  const int32_t format = tools::ParseFormatName(a);
  std::string lower = a;
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  const int32_t want_format = lower == "single" ? 2
                              : lower == "all"  ? 3
                              : lower == "clear" ? 4
                              : lower == "volts" ? tools::kFormatVolts
                              : lower == "hdf5"  ? tools::kFormatHdf5
                                                 : -1;
  if (format != want_format) Mismatch("ParseFormatName", a);
  for (int32_t f : {2, 3, 4, tools::kFormatVolts}) {
    const std::string ending = f == tools::kFormatVolts ? " Volts.csv" : std::string(logging::FileNameEnding(f));
    const std::string_view raw = " Raw.bin";
    // Standard input's output is standard output.
    const std::string want_name = a == "-"                           ? "-"
                                  : std::string_view(a).ends_with(raw) ? a.substr(0, a.size() - raw.size()) + ending
                                                                       : a + ending;
    if (tools::DefaultOutputName(a, f) != want_name) Mismatch("DefaultOutputName", a);
  }
}

void CheckCommandLine(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    CheckArgumentParts(a);
    if (a.size() > 14 && a.compare(0, 14, "--buffer-size=") == 0) CheckArgumentParts(a.substr(14));
  }
  tools::ConvertOptions o;
  try {
    o = tools::ParseArguments(args);
  } catch (const tools::UsageError& e) {
    const std::string message = e.what();
    if (message.empty() || !OneLine(message, args)) Mismatch("usage message", message);
    // The program reports exactly that line and does nothing else.
    std::ostringstream out, err;
    if (tools::RunLogConvert(args, out, err) != tools::kExitUsage) Mismatch("usage exit", message);
    if (err.str() != "logconvert: " + message + " (see logconvert --help)\n" || !out.str().empty()) {
      Mismatch("usage report", err.str());
    }
    return;
  }
  if (o.version) {
    std::ostringstream out, err;
    if (o.help) return;
    if (tools::RunLogConvert(args, out, err) != tools::kExitOk || out.str().rfind("logconvert ", 0) != 0 ||
        !err.str().empty()) {
      Mismatch("version", err.str());
    }
    return;
  }
  if (o.help) {
    std::ostringstream out, err;
    if (tools::RunLogConvert(args, out, err) != tools::kExitOk || out.str() != tools::Usage() ||
        !err.str().empty()) {
      Mismatch("help", err.str());
    }
    return;
  }
  if ((o.format < 2 || o.format > 4) && o.format != tools::kFormatVolts) {
    Mismatch("parsed format", std::to_string(o.format));
  }
  if (o.buffer_size < 4 || o.buffer_size > tools::kMaxBufferSize || o.buffer_size % 4) {
    Mismatch("parsed buffer size", std::to_string(o.buffer_size));
  }
  if (o.input.empty()) Mismatch("parsed input", "empty");
}

std::string Expected(int32_t format, std::string_view raw, uint32_t buffer_size) {
  std::string want(logging::Header(format));
  logging::LogRenderState state;
  std::string text;
  size_t off = 0;
  do {
    const size_t n = std::min<size_t>(buffer_size, raw.size() - off);
    if (n == 0) break;
    logging::RenderBuffer(state, text, format, raw.data() + off, static_cast<uint32_t>(n));
    want += text;
    off += n;
  } while (off < raw.size());
  return want;
}

void CheckConversion(const std::vector<std::string>& args, std::string_view raw) {
  // The format and buffer size of the command line when it has valid ones,
  // else taken from the log's first bytes; small sizes, so that many buffers
  // (and a short last one) are seen.
  int32_t format = 2 + (raw.empty() ? 0 : static_cast<uint8_t>(raw[0]) % 3);
  uint32_t buffer_size = 4 * (1 + (raw.size() > 1 ? static_cast<uint8_t>(raw[1]) % 64 : 0));
  bool force = raw.size() > 2 && (raw[2] & 1);
  const bool existing = raw.size() > 2 && (raw[2] & 2);
  try {
    const tools::ConvertOptions o = tools::ParseArguments(args);
    // Volts are checked against the text formats' renderer here only by
    // their own tests; a volts command line keeps the derived text format.
    if (!o.help && !o.version && o.format != tools::kFormatVolts) {
      format = o.format;
      if (o.buffer_size <= 4096) buffer_size = o.buffer_size;
      force = o.force;
    }
  } catch (const tools::UsageError&) {
  }
  const std::string in = g_dir + "/in Raw.bin";
  const std::string out = tools::DefaultOutputName(in, format);
  WriteFile(in, raw);
  const std::string old_text = "old output\r\n";
  if (existing) WriteFile(out, old_text);

  tools::ConvertOptions o;
  o.format = format;
  o.buffer_size = buffer_size;
  o.input = in;
  o.output = out;
  o.force = force;
  const std::string detail = "format " + std::to_string(format) + ", buffer " +
                             std::to_string(buffer_size) + ", " + std::to_string(raw.size()) +
                             " bytes" + (existing ? ", existing output" : "") +
                             (force ? ", --force" : "");
  if (existing && !force) {
    try {
      tools::Convert(o);
      Mismatch("existing output overwritten without --force", detail);
    } catch (const tools::ConvertError& e) {
      if (std::string_view(e.what()).find("exists; use --force") == std::string_view::npos) {
        Mismatch("refusal message", e.what());
      }
    }
    if (ReadFile(out) != old_text) Mismatch("refused output changed", detail);
    if (Names().size() != 2) Mismatch("files left beside a refused output", detail);
  } else {
    const tools::ConvertStats stats = tools::Convert(o);
    const std::string want = Expected(format, raw, buffer_size);
    const std::string got = ReadFile(out);
    if (got != want) Mismatch("converted text", detail);
    if (stats.bytes_in != raw.size() || stats.bytes_out != want.size() ||
        stats.buffers != (raw.size() + buffer_size - 1) / buffer_size) {
      Mismatch("counts", detail);
    }
    if (Names().size() != 2) Mismatch("files left beside the output", detail);
  }
  unlink(out.c_str());
  unlink(in.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
  // Named with the process id, so that fuzz/run removes it also after a crash.
  std::string templ = std::string(base ? base : "/tmp") + "/fuzz_logconvert_" +
                      std::to_string(getpid()) + "_XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_dir = templ;
  std::atexit(RemoveDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find(std::string_view("\0\0", 2));
  const std::string_view arg_text = input.substr(0, split);
  const std::string_view raw =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 2);
  std::vector<std::string> args;
  if (!arg_text.empty()) {
    size_t pos = 0;
    for (;;) {
      const size_t end = arg_text.find('\0', pos);
      args.emplace_back(arg_text.substr(pos, end - pos));
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
  }
  if (args.size() > 64) return 0;
  CheckCommandLine(args);
  CheckConversion(args, raw);
  return 0;
}
