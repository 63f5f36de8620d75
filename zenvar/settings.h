#pragma once
// The simulator's settings: what the ZENVAR_SIM text ("key=value;key=value")
// and zenvar_sim::Configure set. Parsing is a pure function; the library
// applies the result under its own lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zenvar {

enum class Pattern { kWave, kCounter };

struct BoardSettings {
  std::string name;  // bytes as the board reports them (Windows-1252)
  uint32_t id = 0;
  std::optional<uint32_t> name_error;  // BRD_GetNameA fails with this code
};

struct Settings {
  std::vector<BoardSettings> boards;
  int32_t highest = 1;  // BRD_GetHighestBoardIndex's answer
  uint32_t dma_size = 0xF00;
  std::optional<uint32_t> stop_answer;
  std::optional<uint32_t> stop_answer_once;
  std::optional<uint32_t> start_answer;
  std::optional<uint32_t> start_answer_once;
  std::optional<uint32_t> handle_error;
  uint32_t accept_code = 997;
  std::optional<uint64_t> refuse_after;
  uint32_t refuse_code = 87;
  std::optional<uint64_t> fail_after;
  uint32_t fail_code = 1117;
  // The transfer accepted after the first short_after ones (since Configure
  // or reset) ends short: short_words words (unset: half of them), then a
  // failed completion with short_code and the bytes filled.
  std::optional<uint64_t> short_after;
  uint32_t short_code = 18;
  std::optional<uint64_t> short_words;
  // The DMA stop command ends no transfer and stops nothing: a board that
  // has hung. Its answer follows the stop_answer settings as usual.
  bool stop_ignored = false;
  uint32_t completion_delay_ms = 0;
  // The engine thread wakes this long after it means to (a host too busy to
  // run it on time); the board's transfers still lose no word for it.
  uint32_t engine_late_ms = 0;
  Pattern pattern = Pattern::kWave;
  uint64_t invalid_every = 0;  // 0: no invalid words
  uint64_t fifo_words = 65536;
  std::string playback;  // path of a Raw file; empty: none
  bool unpaced = false;
  // Unpaced: the conversions a run makes before it makes no more (a board
  // that has played a recording of this length); 0: no end.
  uint64_t unpaced_words = 0;
  // Reply written into the command buffer of PIO_DMAPiongControl; unset:
  // the command's first byte is echoed.
  std::optional<std::string> control_reply;
};

inline constexpr uint32_t kMaxBoards = 256;

// The settings with no text: two boards with distinct names and IDs.
Settings DefaultSettings();

// Overlays text on the defaults. On a malformed text returns false, leaves
// *out at the plain defaults and describes the first fault in *error.
// An empty text (or only empty items) is the defaults.
bool ParseSettings(std::string_view text, Settings* out, std::string* error);

// The default name and ID of board k.
std::string DefaultBoardName(uint32_t k);
uint32_t DefaultBoardId(uint32_t k);

}  // namespace zenvar
