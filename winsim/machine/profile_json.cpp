/*
 * Reads and parses the profile file anew on each call, within kProfileMaxBytes, and answers
 * nullopt alike for unreadable text, a parse error and a root that is no object.
 */
#include "winsim/machine/profile_json.h"

#include "winsim/json/json_parse.h"
#include "winsim/paths/state_file.h"
#include "winsim/profile/profile.h"

namespace winsim::profile {

std::optional<picojson::object> LoadObject() {
  std::optional<std::string> text = ReadWholeFile(ProfilePath());
  if (!text) return std::nullopt;
  picojson::value root;
  if (!winsim::json::Parse(*text, root, {.maxBytes = kProfileMaxBytes}).empty() || !root.is<picojson::object>()) {
    return std::nullopt;
  }
  return root.get<picojson::object>();
}

}  // namespace winsim::profile
