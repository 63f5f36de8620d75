// Fuzz target: the simulator's ZENVAR_SIM parser (zenvar/settings.h).
//
// The input is the settings text. Checked: no crash; a rejected text gives a
// message and leaves the plain defaults; an accepted one holds values inside
// their documented ranges, reads the same with empty items and blanks around
// it, and, written back out as a canonical text (every key, text values
// %-escaped), parses to the very same settings.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zenvar/settings.h"

namespace {

[[noreturn]] void Mismatch(const char* what, std::string_view text, const std::string& detail) {
  std::fprintf(stderr, "MISMATCH %s: text \"%.*s\": %s\n", what, static_cast<int>(text.size()),
               text.data(), detail.c_str());
  std::abort();
}

// Every field, so that two settings compare field by field.
std::string Describe(const zenvar::Settings& s) {
  std::string d;
  auto opt = [&](const char* name, const auto& v) {
    d += name;
    d += v ? "=" + std::to_string(*v) : std::string("=none");
    d += ' ';
  };
  d += "boards=" + std::to_string(s.boards.size()) + " ";
  for (const zenvar::BoardSettings& b : s.boards) {
    d += "[" + b.name + "|" + std::to_string(b.id) + "|" +
         (b.name_error ? std::to_string(*b.name_error) : "none") + "] ";
  }
  d += "highest=" + std::to_string(s.highest) + " dma_size=" + std::to_string(s.dma_size) + " ";
  opt("stop_answer", s.stop_answer);
  opt("stop_answer_once", s.stop_answer_once);
  opt("start_answer", s.start_answer);
  opt("start_answer_once", s.start_answer_once);
  opt("handle_error", s.handle_error);
  d += "accept_code=" + std::to_string(s.accept_code) + " ";
  opt("refuse_after", s.refuse_after);
  d += "refuse_code=" + std::to_string(s.refuse_code) + " ";
  opt("fail_after", s.fail_after);
  d += "fail_code=" + std::to_string(s.fail_code) + " ";
  d += "completion_delay_ms=" + std::to_string(s.completion_delay_ms) + " ";
  d += std::string("pattern=") + (s.pattern == zenvar::Pattern::kWave ? "wave" : "counter") + " ";
  d += "invalid_every=" + std::to_string(s.invalid_every) + " ";
  d += "fifo_words=" + std::to_string(s.fifo_words) + " ";
  d += "playback=" + s.playback + " unpaced=" + std::to_string(s.unpaced) + " ";
  d += "control_reply=" + (s.control_reply ? "[" + *s.control_reply + "]" : std::string("none"));
  return d;
}

// Every byte as %XX: no ';', '=' or '%' is left to be read as syntax.
std::string Escaped(const std::string& bytes) {
  std::string e;
  for (unsigned char c : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    e += buf;
  }
  return e;
}

// The settings as a text that sets every key, numbers in decimal or hex by
// turns, with blanks around keys and numbers (which the parser skips).
std::string Canonical(const zenvar::Settings& s) {
  std::string t;
  bool hex = false;
  auto num = [&](const char* key, uint64_t v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, hex ? " %s = 0x%llX ;" : "%s=%llu;", key,
                  static_cast<unsigned long long>(v));
    t += buf;
    hex = !hex;
  };
  auto opt = [&](const char* key, const auto& v) {
    if (v) num(key, *v);
  };
  num("boards", s.boards.size());
  for (size_t k = 0; k < s.boards.size(); ++k) {
    const std::string n = std::to_string(k);
    t += "name" + n + "=" + Escaped(s.boards[k].name) + ";";
    num(("id" + n).c_str(), s.boards[k].id);
    if (s.boards[k].name_error) num(("name_error" + n).c_str(), *s.boards[k].name_error);
  }
  t += "highest=" + std::to_string(s.highest) + ";";
  num("dma_size", s.dma_size);
  opt("stop_answer", s.stop_answer);
  opt("stop_answer_once", s.stop_answer_once);
  opt("start_answer", s.start_answer);
  opt("start_answer_once", s.start_answer_once);
  opt("handle_error", s.handle_error);
  num("accept_code", s.accept_code);
  opt("refuse_after", s.refuse_after);
  num("refuse_code", s.refuse_code);
  opt("fail_after", s.fail_after);
  num("fail_code", s.fail_code);
  num("completion_delay_ms", s.completion_delay_ms);
  t += s.pattern == zenvar::Pattern::kWave ? "pattern= wave ;" : "pattern=counter;";
  num("invalid_every", s.invalid_every);
  num("fifo_words", s.fifo_words);
  if (!s.playback.empty()) t += "playback=" + Escaped(s.playback) + ";";
  num("unpaced", s.unpaced ? 1 : 0);
  if (s.control_reply) t += "control_reply=" + Escaped(*s.control_reply) + ";";
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::string defaults = Describe(zenvar::DefaultSettings());

  zenvar::Settings s;
  s.dma_size = 1;  // overwritten either way
  std::string error;
  const bool ok = zenvar::ParseSettings(text, &s, &error);
  if (!ok) {
    if (error.empty()) Mismatch("rejected without a message", text, "");
    if (Describe(s) != defaults) Mismatch("rejected text left other than the defaults", text, Describe(s));
    // The error pointer may be left out.
    zenvar::Settings again;
    if (zenvar::ParseSettings(text, &again, nullptr)) Mismatch("accepted without an error pointer", text, "");
    return 0;
  }

  if (s.boards.size() > zenvar::kMaxBoards) Mismatch("too many boards", text, Describe(s));
  if (s.accept_code != 0 && s.accept_code != 997) Mismatch("accept_code", text, Describe(s));
  if (s.completion_delay_ms > 3600000) Mismatch("completion_delay_ms", text, Describe(s));
  const std::string described = Describe(s);

  // Empty items and blanks around the whole text change nothing.
  const std::string padded = " ;;" + std::string(text) + ";\t; ";
  zenvar::Settings p;
  if (!zenvar::ParseSettings(padded, &p, &error) || Describe(p) != described) {
    Mismatch("padded text reads differently", text, error);
  }

  const std::string canonical = Canonical(s);
  zenvar::Settings c;
  if (!zenvar::ParseSettings(canonical, &c, &error)) {
    Mismatch("canonical text rejected", text, canonical + ": " + error);
  }
  if (Describe(c) != described) {
    Mismatch("canonical text reads differently", text, canonical + "\n  " + Describe(c) + "\n  " + described);
  }
  return 0;
}
