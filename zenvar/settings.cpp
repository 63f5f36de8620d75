/*
 * Turns a settings string into a Settings value. ParseSettings splits the text at each ';' and
 * hands every non-blank item to Parser::Item. Item splits the item at its first '=', trims the
 * key, and dispatches to a typed reader. Most readers write straight into Settings; the board
 * count, the highest index and per-board overrides are held in the Parser until Finish. Finish
 * builds the board list and must run after the last item. A failing item discards everything
 * parsed so far: the output becomes DefaultSettings() and the error text says why.
 */
#include "zenvar/settings.h"

#include <map>

namespace zenvar {

namespace {

// Only spaces and tabs are stripped, so a '\r' or '\n' stays in the text and makes a number fail.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Serves decimal and hex digits alike; ParseNumber rejects any digit at or above its base.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number: an optional '-', then decimal digits or 0x and hex digits.
// Sets *negative and *magnitude; false when the text is not such a number or
// does not fit in 64 bits.
bool ParseNumber(std::string_view s, bool* negative, uint64_t* magnitude) {
  // Whitespace is trimmed only before the sign, so "- 5" fails on the space.
  s = Trim(s);
  *negative = false;
  if (!s.empty() && s.front() == '-') {
    *negative = true;
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // Catches "", "-" and a bare "0x". "-0" passes with *negative set and magnitude 0.
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    const int d = HexValue(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    // v * base + d fits only if v <= (UINT64_MAX - d) / base, so 18446744073709551615 is accepted
    // and 18446744073709551616 is rejected without wrapping.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / base) return false;
    v = v * base + static_cast<uint64_t>(d);
  }
  *magnitude = v;
  return true;
}

// Decodes %XX escapes; false on a '%' not followed by two hex digits.
bool Unescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // Fewer than two characters remain after the '%': in "a%4" (size 3, i = 1) the test 3 >= 3
    // fails the escape.
    if (i + 2 >= s.size()) return false;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // Any byte can be produced, "%00" included, which puts a NUL inside the string.
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

struct BoardOverride {
  std::optional<std::string> name;
  std::optional<uint32_t> id;
  std::optional<uint32_t> name_error;
};

class Parser {
 public:
  explicit Parser(Settings* s) : s_(s) {}

  // The value keeps any later '=' and is not trimmed here, so Text keeps surrounding spaces.
  // value_ views the caller's text and is valid only during this call.
  bool Item(std::string_view item, std::string* error) {
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      *error = "missing '=' in '" + std::string(item) + "'";
      return false;
    }
    key_ = std::string(Trim(item.substr(0, eq)));
    value_ = item.substr(eq + 1);
    error_ = error;
    return Dispatch();
  }

  void Finish() {
    // With no "boards" item there are two boards. Overrides for indexes at or past the count are
    // dropped.
    const uint32_t n = boards_.value_or(2);
    s_->boards.clear();
    for (uint32_t k = 0; k < n; ++k) {
      BoardSettings b;
      b.name = DefaultBoardName(k);
      b.id = DefaultBoardId(k);
      const auto it = overrides_.find(k);
      if (it != overrides_.end()) {
        if (it->second.name) b.name = *it->second.name;
        if (it->second.id) b.id = *it->second.id;
        b.name_error = it->second.name_error;
      }
      s_->boards.push_back(std::move(b));
    }
    // With boards=0 and no "highest", highest becomes -1.
    s_->highest = highest_.value_or(static_cast<int32_t>(n) - 1);
  }

 private:
  bool Fail(const std::string& what) {
    *error_ = what + " for '" + key_ + "'";
    return false;
  }

  bool Unsigned(uint64_t max, uint64_t* out) {
    bool neg = false;
    uint64_t v = 0;
    if (!ParseNumber(value_, &neg, &v)) return Fail("bad number '" + std::string(value_) + "'");
    // "-0" is accepted as 0; any other negative value is out of range.
    if ((neg && v != 0) || v > max) return Fail("value out of range '" + std::string(value_) + "'");
    *out = v;
    return true;
  }

  // A whole number from 0 to max into *out (a bool takes 0 or 1).
  template <class T>
  bool Number(uint64_t max, T* out) {
    uint64_t v = 0;
    if (!Unsigned(max, &v)) return false;
    *out = static_cast<T>(v);
    return true;
  }

  // A setting that may be left unset: set only when read(&value) reads it.
  template <class T, class Read>
  bool Optional(std::optional<T>* out, Read read) {
    T v{};
    if (!read(&v)) return false;
    *out = std::move(v);
    return true;
  }

  bool Code(uint32_t* out) { return Number(UINT32_MAX, out); }
  bool Code(std::optional<uint32_t>* out) {
    return Optional(out, [this](uint32_t* v) { return Code(v); });
  }

  bool Count(uint64_t* out) { return Unsigned(UINT64_MAX, out); }
  bool Count(std::optional<uint64_t>* out) {
    return Optional(out, [this](uint64_t* v) { return Count(v); });
  }

  bool Text(std::string* out) {
    if (!Unescape(value_, out)) return Fail("bad %-escape in '" + std::string(value_) + "'");
    return true;
  }
  bool Text(std::optional<std::string>* out) {
    return Optional(out, [this](std::string* v) { return Text(v); });
  }

  // "name" + decimal digits: *k receives the board number.
  static bool Indexed(std::string_view key, std::string_view prefix, uint32_t* k) {
    // Needs at least one digit after the prefix, and leading zeros are allowed ("id007" is board
    // 7). Checking each digit against kMaxBoards keeps v from overflowing.
    if (key.size() <= prefix.size() || key.substr(0, prefix.size()) != prefix) return false;
    uint64_t v = 0;
    for (char c : key.substr(prefix.size())) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v >= kMaxBoards) return false;
    }
    *k = static_cast<uint32_t>(v);
    return true;
  }

  bool Dispatch() {
    uint32_t k = 0;
    uint64_t v = 0;
    // The count may equal kMaxBoards, while Indexed allows indexes only below it, so every index
    // fits such a count.
    if (key_ == "boards") return Optional(&boards_, [this](uint32_t* n) { return Number(kMaxBoards, n); });
    if (key_ == "highest") {
      bool neg = false;
      if (!ParseNumber(value_, &neg, &v)) return Fail("bad number '" + std::string(value_) + "'");
      // Allows -2147483648 to 2147483647. The magnitude 2147483648 is negated through int64_t, so
      // the unsigned value never wraps.
      if ((!neg && v > INT32_MAX) || (neg && v > static_cast<uint64_t>(INT32_MAX) + 1)) {
        return Fail("value out of range '" + std::string(value_) + "'");
      }
      highest_ = neg ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
      return true;
    }
    // operator[] creates the board's override on first use. As with every key, a repeated item
    // overwrites the earlier one.
    if (Indexed(key_, "name_error", &k)) return Code(&overrides_[k].name_error);
    if (Indexed(key_, "name", &k)) return Text(&overrides_[k].name);
    if (Indexed(key_, "id", &k)) return Code(&overrides_[k].id);
    if (key_ == "dma_size") return Code(&s_->dma_size);
    if (key_ == "stop_answer") return Code(&s_->stop_answer);
    if (key_ == "stop_answer_once") return Code(&s_->stop_answer_once);
    if (key_ == "start_answer") return Code(&s_->start_answer);
    if (key_ == "start_answer_once") return Code(&s_->start_answer_once);
    if (key_ == "handle_error") return Code(&s_->handle_error);
    if (key_ == "accept_code") {
      uint32_t c = 0;
      if (!Code(&c)) return false;
      // Any other number, though it parsed, fails here and leaves accept_code unchanged.
      if (c != 0 && c != 997) return Fail("value must be 0 or 997, not '" + std::string(value_) + "'");
      s_->accept_code = c;
      return true;
    }
    if (key_ == "refuse_after") return Count(&s_->refuse_after);
    if (key_ == "refuse_code") return Code(&s_->refuse_code);
    if (key_ == "fail_after") return Count(&s_->fail_after);
    if (key_ == "fail_code") return Code(&s_->fail_code);
    if (key_ == "short_after") return Count(&s_->short_after);
    if (key_ == "short_code") return Code(&s_->short_code);
    if (key_ == "short_words") return Count(&s_->short_words);
    if (key_ == "stop_ignored") return Number(1, &s_->stop_ignored);
    if (key_ == "completion_delay_ms") return Number(3600000, &s_->completion_delay_ms);
    if (key_ == "engine_late_ms") return Number(60000, &s_->engine_late_ms);
    if (key_ == "pattern") {
      // Matching is case-sensitive after trimming.
      const std::string_view p = Trim(value_);
      if (p == "wave") {
        s_->pattern = Pattern::kWave;
      } else if (p == "counter") {
        s_->pattern = Pattern::kCounter;
      } else {
        return Fail("unknown pattern '" + std::string(value_) + "'");
      }
      return true;
    }
    if (key_ == "invalid_every") return Count(&s_->invalid_every);
    if (key_ == "fifo_words") return Count(&s_->fifo_words);
    if (key_ == "playback") return Text(&s_->playback);
    if (key_ == "unpaced") return Number(1, &s_->unpaced);
    if (key_ == "unpaced_words") return Count(&s_->unpaced_words);
    if (key_ == "control_reply") return Text(&s_->control_reply);
    *error_ = "unknown key '" + key_ + "'";
    return false;
  }

  Settings* s_;
  std::string key_;
  std::string_view value_;
  std::string* error_ = nullptr;
  std::optional<uint32_t> boards_;
  std::optional<int32_t> highest_;
  std::map<uint32_t, BoardOverride> overrides_;
};

}  // namespace

std::string DefaultBoardName(uint32_t k) { return "Simulated A/D board " + std::to_string(k); }

uint32_t DefaultBoardId(uint32_t k) {
  // Boards 0 and 1 take fixed ids from the table; every later board k takes 0x3A00 + k.
  static constexpr uint32_t kIds[] = {0x1C0A, 0x2F01};
  return k < 2 ? kIds[k] : 0x3A00 + k;
}

Settings DefaultSettings() {
  // Finish with no items gives two boards with default names and ids, and highest 1. The other
  // fields keep Settings' own defaults.
  Settings s;
  Parser p(&s);
  p.Finish();
  return s;
}

bool ParseSettings(std::string_view text, Settings* out, std::string* error) {
  std::string local_error;
  // A null error is allowed; messages then go to a local string.
  std::string* err = error != nullptr ? error : &local_error;
  Settings s;
  Parser p(&s);
  size_t pos = 0;
  // The test is <= so the text after the last ';' is read even when empty. For "a=1;" the items
  // are "a=1" and "", and pos then reaches 5, which ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(pos, end - pos);
    // Blank items are skipped, so ";;" or " ; " between items is harmless.
    if (!Trim(item).empty() && !p.Item(item, err)) {
      *out = DefaultSettings();
      return false;
    }
    pos = end + 1;
  }
  p.Finish();
  *out = std::move(s);
  return true;
}

}  // namespace zenvar
