// Statuses by their symbols, as the trace's readers name them.
#include "tools/platform/status_names.h"

#include "sim/trace/hex.h"

namespace sim {

std::string StatusName(EFI_STATUS status) {
  static const char* const errors[] = {
      nullptr, "EFI_LOAD_ERROR", "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED", "EFI_BAD_BUFFER_SIZE",
      "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY", "EFI_DEVICE_ERROR", "EFI_WRITE_PROTECTED",
      "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED", "EFI_VOLUME_FULL", "EFI_NO_MEDIA",
      "EFI_MEDIA_CHANGED", "EFI_NOT_FOUND", "EFI_ACCESS_DENIED", "EFI_NO_RESPONSE", "EFI_NO_MAPPING",
      "EFI_TIMEOUT", "EFI_NOT_STARTED", "EFI_ALREADY_STARTED", "EFI_ABORTED", "EFI_ICMP_ERROR",
      "EFI_TFTP_ERROR", "EFI_PROTOCOL_ERROR", "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION",
      "EFI_CRC_ERROR", "EFI_END_OF_MEDIA", nullptr, nullptr, "EFI_END_OF_FILE", "EFI_INVALID_LANGUAGE",
      "EFI_COMPROMISED_DATA"};
  static const char* const warnings[] = {"EFI_SUCCESS", "EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE",
                                         "EFI_WARN_WRITE_FAILURE", "EFI_WARN_BUFFER_TOO_SMALL",
                                         "EFI_WARN_STALE_DATA"};
  if (EfiError(status)) {
    uint64_t code = status & ~EfiErrorBit;
    if (code < sizeof(errors) / sizeof(errors[0]) && errors[code]) return errors[code];
  } else if (status < sizeof(warnings) / sizeof(warnings[0])) {
    return warnings[status];
  }
  return HexNumber(status, 0, HexLetters::Upper);
}

bool FindStatusByName(const std::string& name, EFI_STATUS* status) {
  for (uint64_t code = 0; code < 40; code++) {
    for (EFI_STATUS s : {code, code | EfiErrorBit}) {
      std::string n = StatusName(s);
      if (n.rfind("EFI_", 0) == 0 && n == name) return *status = s, true;
    }
  }
  return false;
}

}  // namespace sim
