// The whole machine profile as a JSON value, for stand-ins whose facts are lists of records (WMI
// objects, adapters, volumes). Absent when the file is missing or not a JSON object. Thread-safe.
#pragma once

#include <picojson.h>

#include <optional>
#include <string>

namespace winsim::profile {

std::optional<picojson::object> LoadObject();
// The member `name` of `object` when it has the type T.
template <typename T>
const T* MemberAs(const picojson::object& object, const std::string& name) {
  auto it = object.find(name);
  if (it == object.end() || !it->second.is<T>()) return nullptr;
  return &it->second.get<T>();
}

}  // namespace winsim::profile
