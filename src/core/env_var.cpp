/*
 * Reads environment variables as a flag, as an unsigned 64-bit number, or as the comma-separated
 * device list of NQRUNTIME_VISIBLE_DEVICES; each call reads the environment afresh through getenv.
 */
#include "core/env_var.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "vcommon/log.h"

namespace vantorel {

bool isEnvFlagSet(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && text[0] != '\0' && std::string_view(text) != "0";
}

bool getEnvUInt64(const char* name, uint64_t& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || text[0] == '\0') return false;

  // Digits only: strtoull would take blanks, signs and "-1".
  uint64_t parsed = 0;
  bool ok = true;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      ok = false;
      break;
    }
    const uint64_t digit = static_cast<uint64_t>(*c - '0');
    // Checked before multiplying so the value never wraps: with parsed at 1844674407370955161,
    // digit 5 still fits and gives 2^64 - 1, while digit 6 lowers the bound to 1844674407370955160
    // and fails.
    if (parsed > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      ok = false;
      break;
    }
    parsed = parsed * 10 + digit;
  }
  if (!ok) {
    SPDLOG_ERROR("Failed to parse {}='{}' as an unsigned integer; using {}", name, text, value);
    return false;
  }
  value = parsed;
  return true;
}

std::vector<int> getVisibleDevicesFromEnv(StatusCode& status) {
  const char* text = std::getenv("NQRUNTIME_VISIBLE_DEVICES");
  // An unset variable is an error, while a set but empty one yields no devices with OK.
  if (text == nullptr) {
    status = StatusCode::InternalError;
    return {};
  }

  std::vector<int> devices;
  const char* c = text;
  while (*c != '\0') {
    const bool negative = *c == '-';
    const char* digits = negative ? c + 1 : c;
    // Parsing stops at the first entry that is not an optionally signed number, and the devices
    // read so far come back with OK.
    if (*digits < '0' || *digits > '9') break;
    int64_t number = 0;
    bool in_range = true;
    for (; *digits >= '0' && *digits <= '9'; ++digits) {
      number = number * 10 + (*digits - '0');
      // The bound is one past INT32_MAX so that "-2147483648" negates to INT32_MIN; a positive
      // 2147483648 passes here but is refused by the check after negation.
      if (number > int64_t{std::numeric_limits<int32_t>::max()} + 1) {
        in_range = false;
        break;
      }
    }
    if (negative) number = -number;
    if (!in_range || number > std::numeric_limits<int32_t>::max()) break;

    const int device = static_cast<int>(number);
    if (std::find(devices.begin(), devices.end(), device) != devices.end()) {
      SPDLOG_ERROR("Duplicate device IDs found in NQRUNTIME_VISIBLE_DEVICES='{}'", text);
      status = StatusCode::InternalError;
      return {};
    }
    devices.push_back(device);
    c = digits;
    if (*c == ',') ++c;
  }
  status = StatusCode::OK;
  return devices;
}

}  // namespace vantorel
