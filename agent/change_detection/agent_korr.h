// AgentKorr: the Korr hand-off of a volume's changes. The final cluster bitmap becomes byte ranges
// of changed and of zero data; the ranges and the volume's names fill the Korr templates, and the
// Korr program "Vuva.dir" is run on them. All files lie in the agent folder given at construction
// (the program is started by its full path there). The fixed file names allow one export at a time.
// Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winsim/sync/sync.h"

class CChunkBitmap;

class AgentKorr {
 public:
  struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const Range&) const = default;
  };
  struct Ranges {
    std::vector<Range> changes;  // runs of set bits
    std::vector<Range> zeros;    // runs of clear bits; {0, 0} alone for an empty bitmap
  };
  // One volume of the machine as Korr mode reads it; the Korr files name it by its stream id.
  struct VolumeInfo {
    explicit VolumeInfo(std::wstring streamId, std::wstring fileSystemName = {}, std::wstring label = {},
                        std::vector<std::wstring> mountPoints = {}, bool compressed = false)
        : streamId(std::move(streamId)),
          fileSystemName(std::move(fileSystemName)),
          label(std::move(label)),
          mountPoints(std::move(mountPoints)),
          compressed(compressed) {}
    VolumeInfo(VolumeInfo&& other) noexcept = default;
    std::wstring streamId;                  // the volume GUID path, "\\?\Volume{...}\"
    std::wstring fileSystemName;            // "NTFS", ...
    std::wstring label;
    std::vector<std::wstring> mountPoints;  // drive letters and folder mounts, each ending in '\'
    bool compressed = false;                // FILE_VOLUME_IS_COMPRESSED
  };

  // `agentFolder` ends with its separator.
  explicit AgentKorr(std::wstring agentFolder) : folder_(std::move(agentFolder)) {}

  // Changes and zeros that together cover [0, size x unit) exactly once, in offset order.
  static Ranges BitmapToRanges(const CChunkBitmap& bitmap, std::uint64_t unit);
  // "[\n", one line per range of 8 spaces and {"offset":N, "length":M}, ",\n" between them, "\n]\n".
  static std::string ArrayText(const std::vector<Range>& ranges);

  // Writes korr.json, changes.json and zeros.json from their templates and runs "Vuva.dir korr.json";
  // true only when all three were written and the program exited with 0. A missing or empty korr or
  // changes template ends the export with false before the program is started.
  bool ExportChanges(const VolumeInfo& volume, const std::wstring& volumeText, const Ranges& ranges, bool firstExport,
                     const winsim::Event* stop);

 private:
  std::string ReadTemplate(const std::wstring& relative) const;
  bool WriteOutput(const std::wstring& relative, const std::string& text) const;

  std::wstring folder_;
};
