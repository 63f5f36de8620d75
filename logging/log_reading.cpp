/*
 * Functions that settle how a log is read back, from the options given and the run's record, and
 * compose the warnings and notices shown along the way. ParseBufferSize reads a decimal or "0x"
 * hex size and throws BufferSizeError; ApplyRecord fills options left unset from the record and
 * warns where given ones differ, keeping the given value. MissingForVolts names options still
 * lacking for volts, and TextFormatOfFirstLine recognises a text log by its header line.
 */
#include "logging/log_reading.h"

#include <cstdio>

#include "logging/log_format.h"
#include "logging/run_record.h"

namespace logging {
namespace {

// "%.15g" gives at most 15 significant digits with no trailing zeros, so a rate of 1000.0 shows as
// "1000".
std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

}  // namespace

uint32_t ParseBufferSize(std::string_view text) {
  const std::string shown = "invalid buffer size \"" + std::string(text) + "\": ";
  uint32_t base = 10;
  std::string_view digits = text;
  // Requiring more than two characters keeps a bare "0x" decimal, where its 'x' then fails as not
  // a number.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  if (digits.empty()) throw BufferSizeError(shown + "not a number");
  uint64_t value = 0;
  for (char c : digits) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      throw BufferSizeError(shown + "not a number");
    }
    value = value * base + d;
    // Stopping once past the maximum keeps value * base from overflowing on long digit strings;
    // the characters after that point are not examined, so such text reports "above" rather than
    // "not a number".
    if (value > kMaxReadBufferSize) break;
  }
  // Checks run in this order: "2" is below 4 bytes, while "0x6" passes the range but fails as 6 %
  // 4 == 2.
  if (value < 4) throw BufferSizeError(shown + "below 4 bytes");
  if (value > kMaxReadBufferSize) {
    throw BufferSizeError(shown + "above " + std::to_string(kMaxReadBufferSize) + " bytes");
  }
  if (value % 4 != 0) throw BufferSizeError(shown + "not a multiple of 4");
  return static_cast<uint32_t>(value);
}

std::vector<std::string> ApplyRecord(ReadLayout& o, const std::optional<RecordFields>& record, bool volts) {
  std::vector<std::string> warnings;
  const auto disagree = [&](const std::string& option, const std::string& given, const std::string& recorded) {
    warnings.push_back(option + " " + given + " differs from the run's record (" + recorded + "); using " + given);
  };
  if (record) {
    // An empty text means no --buffer-size was given; the flag set here is what lets
    // LikelierSizeHint give no hint.
    if (o.buffer_size_text.empty()) {
      o.buffer_size = record->dma_data_size;
      o.buffer_size_from_record = true;
    } else if (o.buffer_size != record->dma_data_size) {
      disagree("--buffer-size", o.buffer_size_text, std::to_string(record->dma_data_size));
    }
  }
  // Without volts only the buffer size is settled; channels, full scale and rate stay as they
  // were.
  if (!volts) return warnings;
  // Volts need the channels, the range's full scale and the rate.
  if (o.channels_given) {
    if (record && *o.channels_given != record->channels) {
      disagree("--channels", std::to_string(*o.channels_given), std::to_string(record->channels));
    }
    o.channels = *o.channels_given;
  } else if (record) {
    o.channels = record->channels;
  }
  if (o.range_given) {
    if (record && *o.range_given != record->range_index) {
      disagree("--range", std::to_string(*o.range_given), std::to_string(record->range_index));
    }
    o.full_scale_volts = *RangeFullScaleVolts(*o.range_given);
  } else if (record) {
    o.full_scale_volts = record->full_scale_volts;
  }
  if (o.rate_given) {
    if (record && *o.rate_given != record->rate_hz) {
      disagree("--rate", Number(*o.rate_given), Number(record->rate_hz));
    }
    o.rate_hz = *o.rate_given;
  } else if (record) {
    o.rate_hz = record->rate_hz;
  }
  return warnings;
}

std::string MissingForVolts(const ReadLayout& o) {
  std::string missing;
  if (o.channels < 1 || o.channels > 8) missing += " --channels";
  // Written as !(x > 0) so that a NaN also counts as missing.
  if (!(o.full_scale_volts > 0)) missing += " --range";
  if (!(o.rate_hz > 0)) missing += " --rate";
  return missing;
}

int32_t TextFormatOfFirstLine(std::string_view bytes) {
  const size_t end = bytes.find('\n');
  // A text with no '\n' at all is never taken for a text format, even when it holds a header.
  if (end == std::string_view::npos) return 0;
  std::string_view line = bytes.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (int32_t f : {kFormatSingleSample, kFormatAllChannels, kFormatClearAll}) {
    std::string_view header = Header(f);
    // The CR was already stripped from the line, so a header ending in LF alone matches too.
    header.remove_suffix(2);  // CR LF
    if (line == header) return f;
  }
  return 0;
}

std::string LikelierSizeHint(const ReadLayout& o, uint64_t size) {
  const std::string& given = o.buffer_size_text;
  // Only an all-digit text is tried as hex: with "1000" and 16384 bytes, 0x1000 = 4096 divides the
  // size, so the hint suggests hex; sizes that fail as hex are ignored.
  const bool decimal = !given.empty() && given.find_first_not_of("0123456789") == std::string::npos;
  if (decimal) {
    try {
      const uint32_t hex = ParseBufferSize("0x" + given);
      if (size % hex == 0) {
        return " (" + given + " was read as decimal; 0x" + given + " fits: the window shows DMADataSize in hex)";
      }
    } catch (const BufferSizeError&) {
    }
  }
  if (given.empty() && !o.buffer_size_from_record) {
    return " (give the run's DMADataSize with --buffer-size, in hex as 0x...)";
  }
  return {};
}

std::string PartBufferRefusal(const ReadLayout& o, const std::string& name, uint64_t size) {
  const std::string hint = LikelierSizeHint(o, size);
  // An empty hint means no refusal text at all, which the caller sees as an empty string.
  if (hint.empty()) return {};
  return "\"" + name + "\" holds " + std::to_string(size) + " bytes, not a whole number of " +
         std::to_string(o.buffer_size) + "-byte buffers, as a Raw log does" + hint;
}

std::string CutLogNotice(const std::string& name, uint64_t tail_bytes, uint32_t buffer_size, std::string_view verb) {
  std::string line = "\"" + name + "\" was cut: its last " + std::to_string(tail_bytes) + " bytes are not a whole " +
                     std::to_string(buffer_size) + "-byte buffer; ";
  // With 10 tail bytes: 2 words and 2 bytes, so the notice says the 2 whole words are used and the
  // 2 bytes after them left out.
  const uint64_t words = tail_bytes / 4;
  const uint64_t rest = tail_bytes % 4;
  if (words == 0) return line + "they hold no whole word and are left out";
  if (rest == 0) return line + "they are " + std::string(verb) + " as a shorter last buffer";
  return line + "their " + std::to_string(words) + " whole word" + (words == 1 ? " is " : "s are ") +
         std::string(verb) + " as a shorter last buffer, the " + std::to_string(rest) + " byte" +
         (rest == 1 ? "" : "s") + (words == 1 ? " after it" : " after them") + " left out";
}

std::string NoBufferNotice(const std::string& name) { return "\"" + name + "\" holds no buffer: it is empty"; }

}  // namespace logging
