#include "logging/volts.h"

#include <charconv>

namespace logging {

namespace {

// The shortest text that reads back as the same double: for the times,
// which must give the scan's index back.
void AppendNumber(double value, std::string& out) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

// Seven significant digits: a 16-bit count is under 1/32767 of the full
// scale, so this keeps every count apart (to 1/200 of a count at worst).
void AppendVolts(double value, std::string& out) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 7);
  out.append(text, result.ptr);
}

}  // namespace

std::string VoltsHeader(uint32_t channels) {
  std::string header = "time_s";
  for (uint32_t ch = 0; ch < channels; ++ch) header += ",ch" + std::to_string(ch) + "_V";
  header += '\n';
  return header;
}

void AppendVoltsRow(const Scan& scan, double rate_per_channel_hz, std::string& out) {
  AppendNumber(rate_per_channel_hz > 0 ? static_cast<double>(scan.index) / rate_per_channel_hz : 0.0, out);
  for (const std::optional<double>& v : scan.volts) {
    out += ',';
    if (v) AppendVolts(*v, out);
  }
  out += '\n';
}

}  // namespace logging
