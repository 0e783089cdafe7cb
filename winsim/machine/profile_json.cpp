#include "winsim/machine/profile_json.h"

#include "winsim/paths/state_file.h"
#include "winsim/profile/profile.h"

namespace winsim::profile {

std::optional<picojson::object> LoadObject() {
  std::optional<std::string> text = ReadWholeFile(ProfilePath());
  if (!text) return std::nullopt;
  picojson::value root;
  if (!picojson::parse(root, *text).empty() || !root.is<picojson::object>()) return std::nullopt;
  return root.get<picojson::object>();
}

}  // namespace winsim::profile
