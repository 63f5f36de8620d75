// The simulated board library: the twelve entry points of device/zenvar.h and
// the test controls of zenvar_sim.h over one lock-protected model of the
// boards. Every entry point may be called from any thread; each takes the
// model's lock for its whole call. One engine thread, started with the first
// accepted transfer and joined when the library unloads, paces conversions
// against the monotonic clock and completes transfers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/zenvar.h"
#include "platform/overlapped.h"
#include "zenvar/os.h"
#include "zenvar/settings.h"
#include "zenvar/stream.h"
#include "zenvar/zenvar_sim.h"

namespace zenvar {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDevNotExist = 55;
constexpr uint32_t kErrorConnectionInvalid = 1229;
constexpr uint32_t kErrorNoSystemResources = 1450;
constexpr uint32_t kStartBits = 0x30000;
constexpr uint32_t kArm = 0x10;
constexpr size_t kCallLogLimit = 100000;

// One queued transfer. The buffer and the record belong to the caller; the
// library writes into them until it ends the transfer, and never after.
struct Transfer {
  unsigned char* buffer = nullptr;
  uint32_t size = 0;
  uint64_t words = 0;
  PlatformOverlapped* ov = nullptr;
  // The library's own reference to the record's event (HoldEvent), signalled
  // and released when the transfer ends.
  uintptr_t event = kNoEvent;
  uint64_t filled = 0;  // words written so far
  bool full = false;
  // Ends short: words is then less than size / 4, and the completion fails
  // with this code and the bytes filled.
  std::optional<uint32_t> short_code;
  Clock::time_point due;  // when full: the moment it completes
};

// The on-board FIFO holds runs of conversions and, in place of words lost
// to overflow, markers that each stand for one invalid word.
struct FifoEntry {
  bool marker = false;
  uint64_t first = 0;  // run: first conversion
  uint64_t count = 0;  // run: conversions; marker: words lost
};

struct Board {
  uint32_t reg20 = 0;
  uint32_t reg38 = 0;
  uint32_t reg40 = 0;
  uint32_t range = 0;
  double rate = 0;
  bool dma_running = false;
  // Set by a write of the start bits to 0x38 while 0x40 is armed; cleared by
  // 0x40 or 0x38 without them, the DMA stop command and reset.
  bool triggered = false;

  // The conversion run: active while dma_running and triggered.
  bool converting = false;
  Clock::time_point t0;
  uint64_t produced = 0;  // conversions since the run started, lost ones included
  StreamParams params;
  WordSource source;

  std::deque<FifoEntry> fifo;
  uint64_t fifo_count = 0;  // conversion words held (markers not counted)
  std::deque<Transfer> transfers;  // outstanding, oldest first
  // When the engine thread means to look at this board next (NextEvent as
  // of its last pass); max: no plan.
  Clock::time_point planned = Clock::time_point::max();
  // Words the FIFO may hold beyond its size because the engine thread woke
  // late: a board's transfers complete when full whatever the host does, so
  // the words made while the library's own thread waited for a core would
  // have gone into the transfers the worker queued on time. Ends once a
  // transfer has been queued and the FIFO has drained: the worker has caught
  // up with what the engine's lateness piled up.
  uint64_t late_credit = 0;

  // Fault counters, since Configure or the board's last reset.
  uint64_t accepted = 0;
  uint64_t completions = 0;

  zenvar_sim::Stats stats;
};

bool RateValid(double rate) { return std::isfinite(rate) && rate > 0; }

// The completion status of a failure with code: codes up to 0xFFFF as
// Windows carries them; a larger code as a customer status (its top three
// bits set), which GetOverlappedResult reports as that status.
uint32_t FailureStatus(uint32_t code) {
  return code <= 0xFFFFu ? PLATFORM_STATUS_FROM_ERROR(code) : (code | 0xE0000000u);
}

// Completes a record: the byte count, then the status in Internal (release),
// then the event through the transfer's own reference, which is released
// after. The record is not touched after the status is stored: the owner may
// reuse or free it as soon as it sees the status.
void Complete(PlatformOverlapped* ov, uintptr_t event, uint32_t status, uint32_t bytes) {
  ov->InternalHigh = bytes;
  __atomic_store_n(&ov->Internal, static_cast<decltype(ov->Internal)>(status), __ATOMIC_RELEASE);
  SignalAndRelease(event);
}

class Sim {
 public:
  Sim() { Apply(DefaultSettings(), {}); }

  SimLock mu;

  void LoadFromEnvironment() {
    const char* text = std::getenv("ZENVAR_SIM");
    Settings s;
    std::string error;
    if (!ParseSettings(text != nullptr ? text : "", &s, &error)) {
      std::fprintf(stderr, "libZenvar: ignoring ZENVAR_SIM (%s); using the defaults\n", error.c_str());
    }
    std::vector<uint32_t> playback = LoadPlayback(s.playback);
    std::lock_guard<SimLock> l(mu);
    Apply(std::move(s), std::move(playback));
  }

  bool Configure(const std::string& text, std::string* error) {
    Settings s;
    std::string message;
    const bool ok = ParseSettings(text, &s, &message);
    if (!ok && error != nullptr) *error = message;
    std::vector<uint32_t> playback = LoadPlayback(s.playback);
    std::lock_guard<SimLock> l(mu);
    Apply(std::move(s), std::move(playback));
    return ok;
  }

  // ----- everything below runs with mu held -----

  void Log(std::string entry) {
    if (call_log_.size() >= kCallLogLimit) call_log_.pop_front();
    call_log_.push_back(std::move(entry));
  }
  const std::deque<std::string>& CallLog() const { return call_log_; }
  void ClearCallLog() { call_log_.clear(); }

  const Settings& settings() const { return settings_; }

  void SetLastControl(const zenvar_sim::ControlCall& call) { last_control_ = call; }
  zenvar_sim::ControlCall LastControl() const { return last_control_; }

  Board* Find(uint64_t index) { return index < boards_.size() ? &boards_[index] : nullptr; }

  void Reset(Board& b, Clock::time_point now) {
    Advance(b, now);
    AbortAll(b);
    b.dma_running = false;
    b.triggered = false;
    UpdateConverting(b, now);
    ClearFifo(b);
    b.reg20 = b.reg38 = b.reg40 = 0;
    b.range = 0;
    b.rate = 0;
    b.accepted = 0;
    b.completions = 0;
    b.stats.fifo_max_words = 0;
    b.stats.engine_late_max_us = 0;
    b.late_credit = 0;
  }

  void Out32(Board& b, uint32_t offset, uint32_t value, Clock::time_point now) {
    Advance(b, now);
    switch (offset) {
      case 0x20:
        b.reg20 = value;
        break;
      case 0x38:
        b.reg38 = value;
        if ((value & kStartBits) != kStartBits) {
          b.triggered = false;
        } else if (b.reg40 == kArm) {
          b.triggered = true;
        }
        break;
      case 0x40:
        b.reg40 = value;
        if (value != kArm) b.triggered = false;
        break;
      default:
        break;
    }
    UpdateConverting(b, now);
  }

  uint32_t In32(const Board& b, uint32_t offset) const {
    switch (offset) {
      case 0x20:
        return settings_.dma_size;
      case 0x38:
        return b.reg38;
      case 0x40:
        return b.reg40;
      default:
        return 0;
    }
  }

  uint32_t DmaStop(Board& b, Clock::time_point now) {
    Advance(b, now);
    const bool was_running = b.dma_running;
    if (!settings_.stop_ignored) {
      AbortAll(b);
      b.dma_running = false;
      b.triggered = false;
      UpdateConverting(b, now);
      ClearFifo(b);
    }
    if (settings_.stop_answer_once) {
      const uint32_t code = *settings_.stop_answer_once;
      settings_.stop_answer_once.reset();
      return code;
    }
    if (settings_.stop_answer) return *settings_.stop_answer;
    return was_running ? 0 : kErrorConnectionInvalid;
  }

  uint32_t DmaStart(Board& b, Clock::time_point now) {
    Advance(b, now);
    uint32_t code = settings_.start_answer.value_or(0);
    if (settings_.start_answer_once) {
      code = *settings_.start_answer_once;
      settings_.start_answer_once.reset();
    }
    // A refused start leaves DMA as it was.
    if (code != 0) return code;
    b.dma_running = true;
    UpdateConverting(b, now);
    Advance(b, now);
    return 0;
  }

  uint32_t Queue(Board& b, void* buffer, uint32_t size, PlatformOverlapped* ov, Clock::time_point now) {
    if (ov == nullptr || (buffer == nullptr && size >= 4)) return kErrorInvalidParameter;
    for (const Transfer& t : b.transfers) {
      if (t.ov == ov) return kErrorInvalidParameter;  // already outstanding
    }
    if (settings_.refuse_after && b.accepted >= *settings_.refuse_after) return settings_.refuse_code;
    uintptr_t event = kNoEvent;
    if (!HoldEvent(platform::EventOf(*ov), &event)) return kErrorNoSystemResources;
    Advance(b, now);
    __atomic_store_n(&ov->Internal, static_cast<decltype(ov->Internal)>(PLATFORM_STATUS_PENDING), __ATOMIC_RELEASE);
    Transfer t;
    t.event = event;
    t.buffer = static_cast<unsigned char*>(buffer);
    t.size = size;
    t.words = size / 4;
    if (settings_.short_after && b.accepted == *settings_.short_after) {
      t.words = std::min(t.words, settings_.short_words.value_or(t.words / 2));
      t.short_code = settings_.short_code;
    }
    t.ov = ov;
    b.transfers.push_back(t);
    ++b.accepted;
    ++b.stats.transfers_accepted;
    b.stats.outstanding = static_cast<uint32_t>(b.transfers.size());
    if (b.stats.outstanding > b.stats.max_outstanding) b.stats.max_outstanding = b.stats.outstanding;
    Advance(b, now);
    if (b.fifo.empty()) b.late_credit = 0;
    return settings_.accept_code;
  }

  zenvar_sim::Stats Stats(Board& b, Clock::time_point now) {
    Advance(b, now);
    zenvar_sim::Stats s = b.stats;
    s.outstanding = static_cast<uint32_t>(b.transfers.size());
    s.dma_running = b.dma_running;
    s.converting = b.converting && RateValid(b.params.rate);
    return s;
  }

  // Brings the board up to now: conversions made since the last call go
  // into the outstanding transfers (through the FIFO), and transfers that
  // are full and due complete, oldest first.
  void Advance(Board& b, Clock::time_point now) {
    if (b.planned < now) NoteLateness(b, now);
    if (b.converting) {
      uint64_t target = b.produced;
      if (settings_.unpaced) {
        if (b.dma_running) {
          const uint64_t room = Room(b);
          if (room > b.fifo_count) target += room - b.fifo_count;
          if (settings_.unpaced_words != 0) target = std::min(target, std::max(b.produced, settings_.unpaced_words));
        }
      } else if (RateValid(b.params.rate)) {
        const double elapsed = std::chrono::duration<double>(now - b.t0).count();
        const double made = std::floor(elapsed * b.params.rate);
        if (made >= 1.8e19) {
          target = UINT64_MAX / 2;
        } else if (made > static_cast<double>(b.produced)) {
          target = static_cast<uint64_t>(made);
        }
      }
      Produce(b, target, now);
    } else {
      Drain(b, now);
    }
    CompleteDue(b, now);
    b.planned = NextEvent(b);
  }

  // What was due at b.planned (a transfer full, or due to complete) is done
  // only now: the engine thread had not run. A board completes its
  // transfers on time whatever the host does, so the words made since then
  // may wait beyond the FIFO's size while transfers are outstanding (the
  // worker would have queued more in time). Only for paced runs.
  void NoteLateness(Board& b, Clock::time_point now) {
    const auto late = std::chrono::duration_cast<std::chrono::microseconds>(now - b.planned).count();
    if (late > b.stats.engine_late_max_us) {
      b.stats.engine_late_max_us = static_cast<uint32_t>(std::min<int64_t>(late, UINT32_MAX));
    }
    if (b.converting && !b.transfers.empty() && !settings_.unpaced && RateValid(b.params.rate)) {
      const double words = std::ceil(static_cast<double>(late) * 1e-6 * b.params.rate);
      const uint64_t credit = words >= 1e18 ? UINT64_MAX / 4 : static_cast<uint64_t>(words);
      b.late_credit = std::max(b.late_credit, credit);
    }
  }

  // When the engine must look at this board next; Clock::time_point::max()
  // when nothing will happen without a call.
  Clock::time_point NextEvent(const Board& b) const {
    Clock::time_point next = Clock::time_point::max();
    for (const Transfer& t : b.transfers) {
      if (!t.full) break;
      if (t.due < next) next = t.due;
    }
    if (b.converting && b.dma_running && !settings_.unpaced && RateValid(b.params.rate)) {
      for (const Transfer& t : b.transfers) {
        if (t.full) continue;
        // The first transfer still filling is full once this many more
        // conversions have been made (the FIFO is empty while it fills).
        const double target = static_cast<double>(b.produced + (t.words - t.filled));
        const double seconds = target / b.params.rate;
        if (seconds < 1e7) {
          const auto at = b.t0 + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds)) +
                          std::chrono::microseconds(20);
          if (at < next) next = at;
        }
        break;
      }
    }
    return next;
  }

  // ----- the engine thread -----

  void EnsureEngine() {
    if (engine_started_ || shutting_down_) return;
    engine_started_ = true;
    engine_ = std::thread([this] { EngineLoop(); });
  }

  void Wake() { mu.NotifyAll(); }

  // Called once, from the library's unload: ends the engine thread. Transfers
  // still outstanding stay so; the process is going away.
  void Shutdown() {
    std::thread engine;
    {
      std::lock_guard<SimLock> l(mu);
      shutting_down_ = true;
      engine = std::move(engine_);
    }
    mu.NotifyAll();
    if (engine.joinable()) engine.join();
  }

 private:
  void EngineLoop() {
    EngineThreadBegins();
    std::unique_lock<SimLock> l(mu);
    while (!shutting_down_) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = now + std::chrono::milliseconds(100);
      for (Board& b : boards_) {
        Advance(b, now);
        if (b.planned < next) next = b.planned;
      }
      if (settings_.engine_late_ms == 0) {
        WaitUntil(next);
        continue;
      }
      // A host too busy to run this thread on time: it sleeps through every
      // wake-up until the set time after it means to look.
      const Clock::time_point late = next + std::chrono::milliseconds(settings_.engine_late_ms);
      while (!shutting_down_ && settings_.engine_late_ms != 0 && Clock::now() < late) WaitUntil(late);
    }
  }

  // With mu held (through the engine's unique_lock): waits until at or until
  // a Wake.
  void WaitUntil(Clock::time_point at) {
    if (at == Clock::time_point::max()) at = Clock::now() + std::chrono::hours(1);
    mu.WaitUntil(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  }

  // The whole file as little-endian words (a partial last word is not
  // played); empty, with one line on stderr, when it cannot be read.
  static std::vector<uint32_t> LoadPlayback(const std::string& path) {
    std::vector<uint32_t> words;
    if (path.empty()) return words;
    std::vector<unsigned char> bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    bool ok = f != nullptr;
    while (ok) {
      unsigned char chunk[65536];
      const size_t n = std::fread(chunk, 1, sizeof chunk, f);
      bytes.insert(bytes.end(), chunk, chunk + n);
      if (n < sizeof chunk) {
        ok = std::ferror(f) == 0;
        break;
      }
    }
    if (f != nullptr) std::fclose(f);
    if (ok) {
      words.resize(bytes.size() / 4);
      for (size_t i = 0; i < words.size(); ++i) {
        words[i] = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
                   static_cast<uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
      }
    }
    if (words.empty()) {
      std::fprintf(stderr, "libZenvar: cannot read playback file '%s'; using the wave pattern\n", path.c_str());
    }
    return words;
  }

  // Ends every run and transfer, then installs the new settings and fresh
  // boards. With mu held (or before any other thread can see this object).
  void Apply(Settings s, std::vector<uint32_t> playback) {
    for (Board& b : boards_) AbortAll(b);
    boards_.clear();
    settings_ = std::move(s);
    playback_ = std::move(playback);
    boards_.resize(settings_.boards.size());
    mu.NotifyAll();
  }

  void UpdateConverting(Board& b, Clock::time_point now) {
    const bool want = b.dma_running && b.triggered;
    if (want == b.converting) return;
    if (!want) {
      b.converting = false;
      return;
    }
    // A new run: the conversion counter starts at 0 with the settings of
    // the moment; range, rate and control word changes apply from the next.
    ClearFifo(b);
    b.converting = true;
    b.t0 = now;
    b.produced = 0;
    const uint32_t cw = b.reg38;
    b.params.channels = (cw & 0x800) != 0 ? ((cw >> 12) & 7) + 1 : ((cw >> 13) & 3) + 1;
    b.params.range = b.range;
    b.params.rate = b.rate;
    b.params.pattern = settings_.pattern;
    b.params.invalid_every = settings_.invalid_every;
    b.source.Start(b.params, &playback_);
    // The first transfer is full at a time of this run's clock.
    b.planned = NextEvent(b);
  }

  static void ClearFifo(Board& b) {
    b.fifo.clear();
    b.fifo_count = 0;
    b.late_credit = 0;
  }

  // Words that the outstanding transfers can still take.
  static uint64_t Room(const Board& b) {
    uint64_t room = 0;
    for (const Transfer& t : b.transfers) room += t.words - t.filled;
    return room;
  }

  // The first transfer that is not yet full, marking empty ones full on the
  // way; null when there is none. Only while DMA runs.
  Transfer* Filling(Board& b, Clock::time_point now) {
    if (!b.dma_running) return nullptr;
    for (Transfer& t : b.transfers) {
      if (t.full) continue;
      if (t.filled < t.words) return &t;
      MarkFull(t, now);
    }
    return nullptr;
  }

  void MarkFull(Transfer& t, Clock::time_point now) const {
    t.full = true;
    t.due = now + std::chrono::milliseconds(settings_.completion_delay_ms);
  }

  void Wrote(Board& b, Transfer& t, uint64_t n, Clock::time_point now) {
    t.filled += n;
    b.stats.words_delivered += n;
    if (t.filled == t.words) MarkFull(t, now);
  }

  // Moves FIFO contents into the transfers, oldest first.
  void Drain(Board& b, Clock::time_point now) {
    while (!b.fifo.empty()) {
      Transfer* t = Filling(b, now);
      if (t == nullptr) return;
      FifoEntry& e = b.fifo.front();
      unsigned char* dst = t->buffer + t->filled * 4;
      if (e.marker) {
        const uint32_t w = kInvalidBit | static_cast<uint32_t>(e.count & 0x7FFFFFFF);
        const unsigned char bytes[4] = {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                                        static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 24)};
        std::copy(bytes, bytes + 4, dst);
        b.fifo.pop_front();
        Wrote(b, *t, 1, now);
        continue;
      }
      const uint64_t n = std::min(e.count, t->words - t->filled);
      b.source.Fill(e.first, n, dst);
      e.first += n;
      e.count -= n;
      b.fifo_count -= n;
      if (e.count == 0) b.fifo.pop_front();
      Wrote(b, *t, n, now);
    }
    Filling(b, now);  // transfers of no whole word are full at once
  }

  // Makes the conversions up to target: straight into the transfers while
  // they have room and the FIFO is empty, the rest into the FIFO, and what
  // does not fit there is lost behind one marker.
  void Produce(Board& b, uint64_t target, Clock::time_point now) {
    Drain(b, now);
    if (target <= b.produced) return;
    uint64_t left = target - b.produced;
    b.stats.conversions += left;
    while (left > 0 && b.fifo.empty()) {
      Transfer* t = Filling(b, now);
      if (t == nullptr) break;
      const uint64_t n = std::min(left, t->words - t->filled);
      b.source.Fill(b.produced, n, t->buffer + t->filled * 4);
      b.produced += n;
      left -= n;
      Wrote(b, *t, n, now);
    }
    if (left == 0) return;
    const uint64_t size = settings_.fifo_words + b.late_credit;
    const uint64_t space = size > b.fifo_count ? size - b.fifo_count : 0;
    const uint64_t kept = std::min(left, space);
    if (kept > 0) {
      if (!b.fifo.empty() && !b.fifo.back().marker && b.fifo.back().first + b.fifo.back().count == b.produced) {
        b.fifo.back().count += kept;
      } else {
        b.fifo.push_back({false, b.produced, kept});
      }
      b.fifo_count += kept;
      if (b.fifo_count > b.stats.fifo_max_words) b.stats.fifo_max_words = static_cast<uint32_t>(std::min<uint64_t>(b.fifo_count, UINT32_MAX));
      b.produced += kept;
      left -= kept;
    }
    if (left == 0) return;
    if (b.fifo.empty() || !b.fifo.back().marker) b.fifo.push_back({true, 0, 0});
    b.fifo.back().count += left;
    b.stats.words_dropped += left;
    b.produced += left;
  }

  // Completes the full transfers at the front whose time has come.
  void CompleteDue(Board& b, Clock::time_point now) {
    while (!b.transfers.empty() && b.transfers.front().full && b.transfers.front().due <= now) {
      const Transfer t = b.transfers.front();
      b.transfers.pop_front();
      const bool fail = settings_.fail_after && b.completions == *settings_.fail_after;
      ++b.completions;
      ++b.stats.transfers_completed;
      b.stats.outstanding = static_cast<uint32_t>(b.transfers.size());
      if (t.short_code) {
        Complete(t.ov, t.event, FailureStatus(*t.short_code), static_cast<uint32_t>(t.filled * 4));
      } else if (fail) {
        Complete(t.ov, t.event, FailureStatus(settings_.fail_code), t.size);
      } else {
        Complete(t.ov, t.event, PLATFORM_STATUS_SUCCESS, t.size);
      }
    }
  }

  // Ends every outstanding transfer as aborted, with the bytes filled so far.
  static void AbortAll(Board& b) {
    while (!b.transfers.empty()) {
      const Transfer t = b.transfers.front();
      b.transfers.pop_front();
      ++b.stats.transfers_completed;
      Complete(t.ov, t.event, PLATFORM_STATUS_CANCELLED, static_cast<uint32_t>(t.filled * 4));
    }
    b.stats.outstanding = 0;
    b.planned = Clock::time_point::max();
  }

  Settings settings_;
  std::vector<uint32_t> playback_;  // the words of the playback file, if any
  std::vector<Board> boards_;
  std::deque<std::string> call_log_;
  zenvar_sim::ControlCall last_control_;
  std::thread engine_;
  bool engine_started_ = false;
  bool shutting_down_ = false;
};

// The model lives from the first call until the process ends; it is never
// destroyed, so calls made during process exit still find it. The engine
// thread is ended by the unload hook below.
std::atomic<Sim*> g_sim{nullptr};

Sim& Instance() {
  static Sim* const sim = [] {
    Sim* s = new Sim;
    s->LoadFromEnvironment();
    g_sim.store(s, std::memory_order_release);
    return s;
  }();
  return *sim;
}

struct EngineStopper {
  EngineStopper() = default;
  EngineStopper(const EngineStopper&) = delete;
  EngineStopper& operator=(const EngineStopper&) = delete;
  ~EngineStopper() {
    if (!JoinEngineAtUnload()) return;
    if (Sim* s = g_sim.load(std::memory_order_acquire)) s->Shutdown();
  }
};
EngineStopper g_engine_stopper;

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

std::string Dec(uint64_t v) { return std::to_string(v); }

// The model for one call: holds the library's one lock from construction to
// the end of the call, so that each entry point and test control runs whole
// against one state of the model; an entry point's call is recorded in the
// call log first.
class Locked {
 public:
  Locked() : sim_(Instance()), lock_(sim_.mu) {}
  explicit Locked(std::string log_entry) : Locked() { sim_.Log(std::move(log_entry)); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Sim* operator->() { return &sim_; }

 private:
  Sim& sim_;
  std::lock_guard<SimLock> lock_;
};

}  // namespace

}  // namespace zenvar

using zenvar::Board;
using zenvar::Clock;
using zenvar::Dec;
using zenvar::Hex;
using zenvar::Instance;
using zenvar::Locked;

extern "C" {

int32_t ZENVAR_CALL BRD_GetHighestBoardIndex(void) {
  Locked sim("BRD_GetHighestBoardIndex()");
  return sim->settings().highest;
}

uint32_t ZENVAR_CALL BRD_GetNameA(uint64_t board, uint32_t buffer_size, char* buffer, uint32_t* length) {
  Locked sim("BRD_GetNameA(" + Dec(board) + "," + Hex(buffer_size) + ")");
  if (sim->Find(board) == nullptr) return zenvar::kErrorDevNotExist;
  const zenvar::BoardSettings& s = sim->settings().boards[board];
  if (s.name_error) return *s.name_error;
  if (length == nullptr || (buffer == nullptr && buffer_size > 0)) return zenvar::kErrorInvalidParameter;
  uint64_t n = s.name.size();
  if (n > buffer_size) n = buffer_size;
  if (n > *length) n = *length;
  std::copy(s.name.begin(), s.name.begin() + static_cast<std::ptrdiff_t>(n), buffer);
  *length = static_cast<uint32_t>(n);
  return 0;
}

uint32_t ZENVAR_CALL BRD_GetDeviceID(uint64_t board, uint32_t* device_id) {
  Locked sim("BRD_GetDeviceID(" + Dec(board) + ")");
  if (sim->Find(board) == nullptr) return zenvar::kErrorDevNotExist;
  if (device_id == nullptr) return zenvar::kErrorInvalidParameter;
  *device_id = sim->settings().boards[board].id;
  return 0;
}

uint32_t ZENVAR_CALL BRD_Reset(uint64_t board) {
  Locked sim("BRD_Reset(" + Dec(board) + ")");
  Board* b = sim->Find(board);
  if (b == nullptr) return zenvar::kErrorDevNotExist;
  sim->Reset(*b, Clock::now());
  sim->Wake();
  return 0;
}

uint32_t ZENVAR_CALL PIO_Out32(uint64_t board, uint32_t offset, uint32_t value) {
  Locked sim("PIO_Out32(" + Dec(board) + "," + Hex(offset) + "," + Hex(value) + ")");
  Board* b = sim->Find(board);
  if (b == nullptr) return zenvar::kErrorDevNotExist;
  sim->Out32(*b, offset, value, Clock::now());
  sim->Wake();
  return 0;
}

uint32_t ZENVAR_CALL PIO_In32(uint64_t board, uint32_t offset) {
  Locked sim("PIO_In32(" + Dec(board) + "," + Hex(offset) + ")");
  Board* b = sim->Find(board);
  if (b == nullptr) return 0;
  return sim->In32(*b, offset);
}

uint32_t ZENVAR_CALL ADC_SetRange1(uint64_t board, uint32_t channel_mask_low, uint32_t channel_mask_high,
                                   uint32_t range_code) {
  Locked sim("ADC_SetRange1(" + Dec(board) + "," + Hex(channel_mask_low) + "," + Hex(channel_mask_high) + "," +
            Hex(range_code) + ")");
  Board* b = sim->Find(board);
  if (b == nullptr) return zenvar::kErrorDevNotExist;
  if (range_code > 6) return zenvar::kErrorInvalidParameter;
  b->range = range_code;
  return 0;
}

uint32_t ZENVAR_CALL ADC_SetRate(uint64_t board, uint32_t clock, double rate_hz) {
  char rate[64];
  std::snprintf(rate, sizeof rate, "%g", rate_hz);
  Locked sim("ADC_SetRate(" + Dec(board) + "," + Hex(clock) + "," + rate + ")");
  Board* b = sim->Find(board);
  if (b == nullptr) return zenvar::kErrorDevNotExist;
  b->rate = rate_hz;
  return 0;
}

uint32_t ZENVAR_CALL PIO_PollForIRQ(uint64_t board, uint32_t flags) {
  Locked sim("PIO_PollForIRQ(" + Dec(board) + "," + Hex(flags) + ")");
  if (sim->Find(board) == nullptr) return zenvar::kErrorDevNotExist;
  return 0;
}

uint32_t ZENVAR_CALL PIO_GetDeviceHandle(uint64_t board, uintptr_t* handle) {
  Locked sim("PIO_GetDeviceHandle(" + Dec(board) + ")");
  if (sim->Find(board) == nullptr) return zenvar::kErrorDevNotExist;
  if (sim->settings().handle_error) return *sim->settings().handle_error;
  if (handle == nullptr) return zenvar::kErrorInvalidParameter;
  *handle = zenvar_sim::kDeviceHandleBase + static_cast<uintptr_t>(board);
  return 0;
}

uint32_t ZENVAR_CALL PIO_DMAPiongIn(uint64_t board, void* buffer, uint32_t size, PlatformOverlapped* overlapped) {
  Locked sim;
  Board* b = sim->Find(board);
  if (b == nullptr) return zenvar::kErrorDevNotExist;
  const uint32_t code = sim->Queue(*b, buffer, size, overlapped, Clock::now());
  if (code == 0 || code == 997) {
    sim->EnsureEngine();
    sim->Wake();
  }
  return code;
}

uint32_t ZENVAR_CALL PIO_DMAPiongControl(uint64_t board, char* command, uint32_t command_length, uint32_t* length) {
  std::string bytes;
  if (command != nullptr) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < command_length; ++i) {
      const auto c = static_cast<unsigned char>(command[i]);
      bytes.push_back(kDigits[c >> 4]);
      bytes.push_back(kDigits[c & 15]);
    }
  }
  Locked sim("PIO_DMAPiongControl(" + Dec(board) + "," + bytes + ")");
  zenvar_sim::ControlCall call;
  if (command != nullptr) call.command.assign(command, command_length);
  call.command_length = command_length;
  call.length_in = length != nullptr ? *length : 0;
  call.length_out = call.length_in;
  const auto finish = [&](uint32_t code, uint32_t out) {
    if (length != nullptr) *length = out;
    call.length_out = out;
    call.code = code;
    sim->SetLastControl(call);
    return code;
  };
  Board* b = sim->Find(board);
  if (b == nullptr) return finish(zenvar::kErrorDevNotExist, 0);
  if (command == nullptr || command_length == 0) return finish(zenvar::kErrorInvalidFunction, 0);
  const auto op = static_cast<unsigned char>(command[0]);
  uint32_t code;
  if (op == 0x10) {
    code = sim->DmaStop(*b, Clock::now());
  } else if (op == 0x11) {
    code = sim->DmaStart(*b, Clock::now());
  } else {
    return finish(zenvar::kErrorInvalidFunction, 0);
  }
  sim->Wake();
  // The reply fits within the command buffer and the length offered.
  const std::string reply = sim->settings().control_reply.value_or(std::string(1, static_cast<char>(op)));
  uint64_t room = command_length;
  if (length != nullptr && *length < room) room = *length;
  const uint64_t n = std::min<uint64_t>(reply.size(), room);
  std::copy(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n), command);
  return finish(code, static_cast<uint32_t>(n));
}

}  // extern "C"

// The test controls, as the plain C interface of zenvar_sim.h.
extern "C" {

int ZenvarSim_Configure(const char* settings, char* error, uint32_t error_size) {
  std::string message;
  const bool ok = Instance().Configure(settings != nullptr ? settings : "", &message);
  if (!ok && error != nullptr && error_size > 0) {
    const size_t n = std::min<size_t>(message.size(), error_size - 1);
    std::copy(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(n), error);
    error[n] = '\0';
  }
  return ok ? 1 : 0;
}

void ZenvarSim_GetStats(uint64_t board, zenvar_sim::Stats* stats) {
  Locked sim;
  Board* b = sim->Find(board);
  *stats = b == nullptr ? zenvar_sim::Stats{} : sim->Stats(*b, Clock::now());
}

uint64_t ZenvarSim_CallLog(char* buffer, uint64_t size) {
  Locked sim;
  uint64_t total = 0;
  for (const std::string& entry : sim->CallLog()) total += entry.size() + 1;
  if (total > size || buffer == nullptr) return total;
  for (const std::string& entry : sim->CallLog()) {
    buffer = std::copy(entry.begin(), entry.end(), buffer);
    *buffer++ = '\n';
  }
  return total;
}

void ZenvarSim_ClearCallLog(void) {
  Locked sim;
  sim->ClearCallLog();
}

void ZenvarSim_LastControlCall(zenvar_sim::ControlCallRecord* call) {
  Locked sim;
  const zenvar_sim::ControlCall& last = sim->LastControl();
  *call = zenvar_sim::ControlCallRecord{};
  std::copy(last.command.begin(),
            last.command.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(last.command.size(), zenvar_sim::kControlBytes)),
            call->command);
  call->command_length = last.command_length;
  call->length_in = last.length_in;
  call->length_out = last.length_out;
  call->code = last.code;
}

}  // extern "C"
