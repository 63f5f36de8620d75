#include "device/binding.h"

#include <string>

#include "device/zenvar.h"
#include "platform/overlapped.h"

namespace device {

uint32_t PiongCommand(uint64_t board, std::string_view command) {
  std::string copy(command);
  const auto n = static_cast<uint32_t>(copy.size());
  uint32_t length = n;
  const uint32_t code = PIO_DMAPiongControl(board, copy.data(), n, &length);
  // The reply is cut to the length written back; no caller uses it.
  copy.resize(length < n ? length : n);
  return code;
}

uint32_t CallResult(bool ok) {
  if (ok) return 0;
  const uint32_t code = platform::GetLastError();
  return code != 0 ? code : 31;
}

}  // namespace device
