/*
 * Answers typed lookups by reading and parsing the profile anew for each call, walking down the
 * member names and copying out the value found. The typed functions share that walk and then check
 * the JSON type, so a missing file, a broken one, a missing member and a wrong type all end as
 * nullopt. Nothing is cached, so two lookups in a row can see different profiles when a writer
 * comes between them. Writing runs the same parse with the same size bound first.
 */
#include "winsim/profile/profile.h"

#include <picojson.h>

#include <cstdio>
#include <mutex>

#include "winsim/json/json_parse.h"
#include "winsim/paths/machine_root.h"
#include "winsim/paths/state_file.h"

namespace winsim::profile {
namespace {

// Reports an unreadable profile once per process: silently ignoring it would make every fact fall
// back to its default without a hint why.
void ReportInvalidOnce(const std::filesystem::path& path, const std::string& error) {
  // One flag serves all paths and errors, so a later, different parse error prints nothing.
  static std::once_flag once;
  std::call_once(once, [&] {
    std::fprintf(stderr, "winsim: machine profile %s is not valid JSON: %s\n", path.c_str(), error.c_str());
  });
}

std::optional<picojson::value> Load() {
  std::filesystem::path path = ProfilePath();
  std::optional<std::string> text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  picojson::value root;
  std::string error = winsim::json::Parse(*text, root, {.maxBytes = kProfileMaxBytes});
  if (!error.empty()) {
    ReportInvalidOnce(path, error);
    return std::nullopt;
  }
  return root;
}

std::optional<picojson::value> Find(MemberPath path) {
  std::optional<picojson::value> root = Load();
  if (!root) return std::nullopt;
  const picojson::value* at = &*root;
  for (std::string_view name : path) {
    // Tested before each step down, so a path that leads through a text, number or array reads as
    // absent. An empty path gives the root itself.
    if (!at->is<picojson::object>()) return std::nullopt;
    const picojson::object& object = at->get<picojson::object>();
    auto it = object.find(std::string(name));
    if (it == object.end()) return std::nullopt;
    at = &it->second;
  }
  // Returns a copy, because `at` points into `root`, which is destroyed on return.
  return *at;
}

}  // namespace

std::filesystem::path ProfilePath() { return MachineRoot() / "machine_profile.json"; }

std::optional<std::string> Text(MemberPath path) {
  std::optional<picojson::value> v = Find(path);
  if (!v || !v->is<std::string>()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> Integer(MemberPath path) {
  std::optional<picojson::value> v = Find(path);
  if (!v || !v->is<double>()) return std::nullopt;
  double d = v->get<double>();
  // A 64-bit integer reaches about 9.22e18 either way, and converting a double beyond that is
  // undefined. Within the bounds a fraction is cut towards zero, so 7.9 gives 7.
  if (d < -9.2e18 || d > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::optional<bool> Boolean(MemberPath path) {
  std::optional<picojson::value> v = Find(path);
  if (!v || !v->is<bool>()) return std::nullopt;
  return v->get<bool>();
}

bool Has(MemberPath path) { return Find(path).has_value(); }

std::optional<std::vector<std::string>> TextList(MemberPath path) {
  std::optional<picojson::value> v = Find(path);
  if (!v || !v->is<picojson::array>()) return std::nullopt;
  std::vector<std::string> out;
  for (const picojson::value& item : v->get<picojson::array>()) {
    if (!item.is<std::string>()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> TextMap(MemberPath path) {
  std::optional<picojson::value> v = Find(path);
  if (!v || !v->is<picojson::object>()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, item] : v->get<picojson::object>()) {
    // One member that is not a text makes the whole map absent, so callers do not get a partial
    // one.
    if (!item.is<std::string>()) return std::nullopt;
    out.emplace_back(name, item.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::string>> MemberNames(MemberPath path) {
  std::optional<picojson::value> v = Find(path);
  if (!v || !v->is<picojson::object>()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& member : v->get<picojson::object>()) out.push_back(member.first);
  return out;
}

WinError Replace(std::string_view json) {
  picojson::value root;
  std::string error = winsim::json::Parse(json, root, {.maxBytes = kProfileMaxBytes});
  if (!error.empty()) return kErrorInvalidData;
  // The parsed tree served only as a check; the caller's own text is what gets written.
  return ReplaceFileAtomically(ProfilePath(), json);
}

}  // namespace winsim::profile
