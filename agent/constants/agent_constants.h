// Constant names and texts the agent's components share: the local cache's error policies, the
// snapshot tool's writer-listing options and output markers with the writer health rule, the Korr
// hand-off templates and the backup's time format. Constants and pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

// The values of LOCAL_CACHE_MODE; `defaultPolicy` applies when the setting is not given.
struct ErrorPolicyNameSet {
  std::string_view failBackup;
  std::string_view continueWithError;
  std::string_view continueWithWarning;
  std::string_view continueAndIgnore;
  std::string_view defaultPolicy;
};
inline constexpr ErrorPolicyNameSet ErrorPolicyNames{"fail_backup", "continue_with_error", "continue_with_warning",
                                                     "continue_and_ignore", "continue_with_error"};

// The snapshot tool's writer listing: its options, the extensions of its output by reader, the
// markers of a file set in the text listing and the texts of a healthy writer.
struct SnapshotToolStringSet {
  std::wstring_view textFormatOption;  // always given
  std::wstring_view secondTryOption;   // given when the caller asks for it
  std::wstring_view metadataMode3Option;
  std::wstring_view metadataMode2Option;
  std::wstring_view xmlExtension;
  std::wstring_view textExtension;
  std::wstring_view pathMarker;
  std::wstring_view filespecMarker;
  std::wstring_view recursiveMarker;
  std::wstring_view healthyLastError;
  std::wstring_view stableState;
  std::wstring_view waitingStatePart;
};
inline constexpr SnapshotToolStringSet SnapshotToolStrings{
    L" -tf",       L" -iwgf", L" -wm3", L" -wm2", L".xml", L".txt", L": Path = ", L", Filespec = ", L", Recursive",
    L"0x00000000", L"VSS_WS_STABLE", L"VSS_WS_WAITING_FOR"};

// The options of a writer listing: " -tf", then " -iwgf" on a second try, then " -wm3" for the reader
// of format 3 and " -wm2" for any other.
std::wstring WriterListingOptions(bool secondTry, int readerFormat);
// A writer is healthy when its last error is exactly "0x00000000" and its state is "VSS_WS_STABLE" or
// contains "VSS_WS_WAITING_FOR".
bool IsWriterHealthy(std::wstring_view lastError, std::wstring_view state);

// The Korr hand-off's files, relative to the working directory: templates in their folder, and the
// files written from them.
struct KorrTemplateNameSet {
  std::wstring_view folder;
  std::wstring_view korrTemplate;
  std::wstring_view changesTemplate;
  std::wstring_view zerosTemplate;
  std::wstring_view korrOutput;
  std::wstring_view changesOutput;
  std::wstring_view zerosOutput;
};
inline constexpr KorrTemplateNameSet KorrTemplateNames{
    L"korr_configs_src/", L"korr_configs_src/korr.json.in", L"korr_configs_src/changes.json.in",
    L"korr_configs_src/zeros.json.in", L"korr.json", L"changes.json", L"zeros.json"};

// A local time as year-month-day hour:minute:second (strftime), as the backup's start time is written.
inline constexpr char kLocalTimeFormat[] = "%F %T";
