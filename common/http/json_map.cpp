/*
 * Turns JSON text into a key-to-value map: an empty error string from the parser means success,
 * and the type is tested first because picojson's get asserts on a value that is not an object.
 */
#include "common/http/json_map.h"

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"

std::optional<picojson::object> ParseJsonStringMap(std::string_view text) {
  picojson::value value;
  const std::string error = winsim::json::Parse(text, value, kJsonStringMapLimits);
  if (!error.empty()) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Cannot read JSON. Error: %S\r\n", voduzo::EscapeOutsideText(error));
    return std::nullopt;
  }
  if (!value.is<picojson::object>()) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Not expected format output for JSON.\r\n");
    return std::nullopt;
  }
  return value.get<picojson::object>();
}
