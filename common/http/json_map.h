// ParseJsonStringMap: a JSON text accepted only when its top level is an object, parsed through the
// one JSON entry (winsim/json), so a number beyond a double's range is a parse error like any
// other. Logs its failures as errors; safe from any thread.
#pragma once

#include <picojson.h>

#include <optional>
#include <string_view>

std::optional<picojson::object> ParseJsonStringMap(std::string_view text);
