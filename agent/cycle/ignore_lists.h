// The ignore lists of a backup: the "files" key of rezeze_ignore.cfg or custom_ignore.cfg (regular
// expressions of Perl syntax between ';') compiled into the patterns change detection matches
// against file names, with the shadow-storage pattern appended to each list. Functions over the
// process's configuration-store instances, called on the backup cycle's thread; the patterns made
// are the caller's.
#pragma once

#include <string>
#include <vector>

#include "agent/change_detection/file_rules.h"

// Matches the names of the VSS shadow-copy storage files.
inline constexpr char kShadowStoragePattern[] = "^.*\\{3808876b-c176-4e48-b7ae-04046e6cc752\\}$";

// The pieces of `files` between ';' (trimmed, empty ones dropped) and then kShadowStoragePattern,
// in `texts`, and those that compile (case-sensitive) as the result, in order; one that does not is
// left out after WARN "Bad regex expression: %S. Backup will proceed without ignoring files matches
// this expression \r\n". Shared by the backup's and Korr mode's loaders.
IgnorePatterns CompileIgnorePatterns(const std::string& files, std::vector<std::string>& texts);

// `patterns` replaced by the compiled list of the "files" key of the instance `sectionName` over
// `fileName` (beside the agent), between the raw lines "Analysing <fileName> \r\n" and "Files to
// ignore count: <texts, the appended and any left out included> \r\nIgnore patterns: <texts between
// blanks> \r\n".
void LoadIgnoreRegexes(IgnorePatterns& patterns, const std::string& sectionName, const std::string& fileName);
