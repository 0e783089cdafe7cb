// The machine profile: a JSON document at MachineRoot()/machine_profile.json that supplies the facts
// Linux has no source for (Windows folders, volume names, drive devices, overrides of live facts).
// Lookups name a path of member names; a missing file, member or wrong type reads as absent, so every
// caller keeps its own default. The file is read at each lookup, so every process sharing the root
// sees the same machine. Functions only; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winsim/errors/win_error.h"

namespace winsim::profile {

using MemberPath = std::initializer_list<std::string_view>;

std::filesystem::path ProfilePath();

// The largest profile read or written: far above a seeded machine's facts. A larger file, or one
// nested deeper than the JSON entry's bound, reads as invalid.
inline constexpr std::size_t kProfileMaxBytes = 4 * 1024 * 1024;

std::optional<std::string> Text(MemberPath path);
std::optional<std::int64_t> Integer(MemberPath path);
std::optional<bool> Boolean(MemberPath path);
// True when the member exists, whatever its type (null included).
bool Has(MemberPath path);
// An array of texts; absent when any item is not a text.
std::optional<std::vector<std::string>> TextList(MemberPath path);
// An object whose members are all texts, in member-name order.
std::optional<std::vector<std::pair<std::string, std::string>>> TextMap(MemberPath path);

// The member names of an object, in name order.
std::optional<std::vector<std::string>> MemberNames(MemberPath path);

// Replaces the whole profile with `json` (checked first: invalid JSON, or JSON the readers would
// refuse, gives kErrorInvalidData and leaves the file alone). Used by tests and by tools that seed
// a machine.
WinError Replace(std::string_view json);

}  // namespace winsim::profile
