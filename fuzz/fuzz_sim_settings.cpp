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
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "zenvar/settings.h"

namespace {

[[noreturn]] void Mismatch(const char* what, std::string_view text, const std::string& detail) {
  std::fprintf(stderr, "MISMATCH %s: text \"%.*s\": %s\n", what, static_cast<int>(text.size()),
               text.data(), detail.c_str());
  std::abort();
}

// Every number-valued setting once, in the settings' order: f(key, value),
// the value either a number or an optional one (unset: none).
template <class F>
void ForEachNumber(const zenvar::Settings& s, F&& f) {
  f("dma_size", s.dma_size);
  f("stop_answer", s.stop_answer);
  f("stop_answer_once", s.stop_answer_once);
  f("start_answer", s.start_answer);
  f("start_answer_once", s.start_answer_once);
  f("handle_error", s.handle_error);
  f("accept_code", s.accept_code);
  f("refuse_after", s.refuse_after);
  f("refuse_code", s.refuse_code);
  f("fail_after", s.fail_after);
  f("fail_code", s.fail_code);
  f("short_after", s.short_after);
  f("short_code", s.short_code);
  f("short_words", s.short_words);
  f("stop_ignored", uint64_t{s.stop_ignored});
  f("completion_delay_ms", s.completion_delay_ms);
  f("engine_late_ms", s.engine_late_ms);
  f("invalid_every", s.invalid_every);
  f("fifo_words", s.fifo_words);
  f("unpaced", uint64_t{s.unpaced});
  f("unpaced_words", s.unpaced_words);
}

template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

// Every field, so that two settings compare field by field.
std::string Describe(const zenvar::Settings& s) {
  std::string d;
  d += "boards=" + std::to_string(s.boards.size()) + " ";
  for (const zenvar::BoardSettings& b : s.boards) {
    d += "[" + b.name + "|" + std::to_string(b.id) + "|" +
         (b.name_error ? std::to_string(*b.name_error) : "none") + "] ";
  }
  d += "highest=" + std::to_string(s.highest) + " ";
  ForEachNumber(s, [&](const char* key, const auto& v) {
    d += key;
    if constexpr (kIsOptional<std::decay_t<decltype(v)>>) {
      d += v ? "=" + std::to_string(*v) : std::string("=none");
    } else {
      d += "=" + std::to_string(v);
    }
    d += ' ';
  });
  d += std::string("pattern=") + (s.pattern == zenvar::Pattern::kWave ? "wave" : "counter") + " ";
  d += "playback=" + s.playback + " ";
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
  num("boards", s.boards.size());
  for (size_t k = 0; k < s.boards.size(); ++k) {
    const std::string n = std::to_string(k);
    t += "name" + n + "=" + Escaped(s.boards[k].name) + ";";
    num(("id" + n).c_str(), s.boards[k].id);
    if (s.boards[k].name_error) num(("name_error" + n).c_str(), *s.boards[k].name_error);
  }
  t += "highest=" + std::to_string(s.highest) + ";";
  ForEachNumber(s, [&](const char* key, const auto& v) {
    if constexpr (kIsOptional<std::decay_t<decltype(v)>>) {
      if (v) num(key, *v);
    } else {
      num(key, v);
    }
  });
  t += s.pattern == zenvar::Pattern::kWave ? "pattern= wave ;" : "pattern=counter;";
  if (!s.playback.empty()) t += "playback=" + Escaped(s.playback) + ";";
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
  if (s.engine_late_ms > 60000) Mismatch("engine_late_ms", text, Describe(s));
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
