// ParseJsonStringMap: a JSON text accepted only when its top level is an object and it stays within
// kJsonStringMapLimits. Logs its failures as errors; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "winsim/json/json_parse.h"

// The token service's answer and the token's parts are a few KiB.
inline constexpr winsim::json::Limits kJsonStringMapLimits{.maxBytes = 64 * 1024};

std::optional<picojson::object> ParseJsonStringMap(std::string_view text);
