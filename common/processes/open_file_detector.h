// The open-file enumerator: walks the system handle table and hands every handle of other processes
// to a callback; ClassifyHandle tells whether one is a file held open with write-type access and
// gives its drive-letter path. Object queries run on one worker thread with a time-out; a worker
// whose query hangs is abandoned (it ends on its own) and the next query gets a new one. Only one
// enumeration runs at a time in a process (later callers wait). An OpenFileDetector is used by
// the thread of its enumeration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "winsim/handles/handle_source.h"
#include "winsim/sync/sync.h"

using winsim::handles::SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX;

enum HandleCheckReason : std::int32_t {
  Included = 0,
  CannotDuplicateHandle = 1,
  ErrorTypeInformation = 2,
  SkipByType = 3,
  SkipByAccessFlags = 4,
  ErrorNameInformation = 5,
  EmptyName = 6,
  ReplacePath = 7,
  IsDir = 8,  // shared with the other enumerator; never produced here
};

struct HandleCheckResult {
  HandleCheckReason reason = Included;
  std::uintptr_t HandleValue = 0;
  std::uintptr_t UniqueProcessId = 0;
  std::uint32_t GrantedAccess = 0;
  wchar_t typeName[32] = {};  // at most 31 used; empty when unknown
  wchar_t path[260] = {};     // at most 259 used; the drive-letter path when Included
};

// GENERIC_WRITE, GENERIC_ALL, FILE_WRITE_ATTRIBUTES, FILE_WRITE_EA, FILE_APPEND_DATA, FILE_WRITE_DATA.
inline constexpr std::uint32_t kWriteTypeAccess = 0x50000116;
// The query buffer the callers keep for ClassifyHandle; a longer name does not fit and reads as
// ErrorNameInformation.
inline constexpr std::size_t kQueryBufferSize = 3840;

class OpenFileDetector {
 public:
  // Builds the drive map from `source`'s drives (floppy and CD drives left out).
  explicit OpenFileDetector(std::shared_ptr<winsim::handles::IHandleSource> source =
                                winsim::handles::SystemHandleSource());
  ~OpenFileDetector();
  OpenFileDetector(const OpenFileDetector&) = delete;
  OpenFileDetector& operator=(const OpenFileDetector&) = delete;

  // (drive such as "C:", device path such as "\Device\HarddiskVolume2"), in drive order.
  const std::vector<std::pair<std::wstring, std::wstring>>& driveMap() const { return driveMap_; }

 private:
  friend HandleCheckResult ClassifyHandle(const SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX* entry,
                                          std::vector<std::uint8_t>& queryBuffer, OpenFileDetector& detector);
  std::shared_ptr<winsim::handles::IHandleSource> source_;
  std::vector<std::pair<std::wstring, std::wstring>> driveMap_;
  std::unordered_map<std::uint16_t, std::wstring> typeCache_;
  winsim::handles::Handle cachedProcess_ = winsim::handles::kNoHandle;
  std::uintptr_t cachedProcessId_ = 0;
};

struct EnumerationOptions {
  std::shared_ptr<winsim::handles::IHandleSource> source = winsim::handles::SystemHandleSource();
  std::filesystem::path progressFile = "quabbin.stat";  // in the current folder, as the tool writes it
};

using OpenFileCallback = std::function<void(const SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX*)>;

// True when every entry was offered; false when the table was not read or `stop` ended the walk
// (no stop event counts as set, as a wait on an invalid handle fails).
bool EnumerateOpenFiles(const OpenFileCallback& callback, const winsim::Event* stop,
                        const EnumerationOptions& options = {});

HandleCheckResult ClassifyHandle(const SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX* entry, std::vector<std::uint8_t>& queryBuffer,
                                 OpenFileDetector& detector);
