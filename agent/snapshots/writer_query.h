// The VSS writers' metadata: the snapshot tool's query that writes one file per writer
// ("writer???.txt" or "writer???.xml" in the agent folder), the two readers of those files, and the
// expansion of their file specifications into paths (wildcards listed through the folder calls).
// Objects belong to the backup cycle's thread; the free functions are safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/processes/run_command.h"

namespace writer_parser {

inline constexpr std::size_t kMaxMetadataFiles = 100;
inline constexpr std::size_t kMaxPathsPerMetadataFile = 5000;

// One file list of a writer: path (environment variables expanded), file spec (may hold '*' and '?').
struct FileSpec {
  std::wstring path;
  std::wstring fileSpec;
  bool recursive = false;
};

// Reader of one metadata file. `excludedIds` are lower-case writer ids without braces; a file of an
// excluded writer gives no records (ids are compared without regard to case).
class CWriterReader {
 public:
  virtual std::vector<FileSpec> Read(const std::wstring& path, const std::vector<std::wstring>& excludedIds) = 0;
  virtual std::wstring GetFileExtension() const = 0;
  virtual ~CWriterReader() = default;
};

// The text form: UTF-16LE lines ("    - WriterId   = {...}", "       - File List: Path = ...").
class CTXTWritersReader : public CWriterReader {
 public:
  std::vector<FileSpec> Read(const std::wstring& path, const std::vector<std::wstring>& excludedIds) override;
  std::wstring GetFileExtension() const override;
};

// The XML form: WRITER_METADATA/IDENTIFICATION@writerId, BACKUP_LOCATIONS/FILE_GROUP/FILE_LIST.
class CXMLWritersReader : public CWriterReader {
 public:
  std::vector<FileSpec> Read(const std::wstring& path, const std::vector<std::wstring>& excludedIds) override;
  std::wstring GetFileExtension() const override;
};

class CWriterQuery {
 public:
  // Mode 3 with the XML reader for a version code above 5 (13: not determined), else mode 2 with the
  // text reader. `agentFolder` ends with its separator and is the tool's working directory.
  CWriterQuery(int versionCode, std::wstring toolPath);
  CWriterQuery(int versionCode, std::wstring toolPath, std::wstring agentFolder);

  // Runs the tool's metadata query and collects at most 100 metadata files of the reader's kind;
  // when the run fails but left files, runs once more with " -iwgf" after 5 s and takes that run's
  // answer. (exit code 0, file paths).
  std::pair<bool, std::vector<std::wstring>> QueryWriterComponents();
  // The paths of one metadata file's records, at most 5000: a file spec without wildcards joined to
  // its path as it stands, whether or not it exists; otherwise the matches the folder listing finds.
  std::vector<std::wstring> ExpandFileSpecs(const std::wstring& metadataFile, const std::vector<std::wstring>& excludedIds);

  int mode() const { return mode_; }
  CWriterReader& reader() { return *reader_; }

 private:
  std::vector<std::wstring> MetadataFiles() const;

  std::wstring toolPath_;
  std::wstring agentFolder_;
  int mode_;
  std::unique_ptr<CWriterReader> reader_;
  RunCommand runner_;
};

// Folder and name joined as one Windows path: an absolute or drive-rooted name stands alone, "." and
// ".." components are resolved, one backslash between the parts; a result longer than 260
// characters gets the "\\?\" prefix unless it has one.
std::wstring JoinPathLong(const std::wstring& folder, const std::wstring& name);

// Appends the entries of `folder` matching `pattern` (Windows wildcards) to `out` as joined paths;
// with `recursive`, a matching folder is listed again with the same pattern instead of being added.
// Stops once `out` holds `maximum` paths.
void ListFolder(const std::wstring& folder, const std::wstring& pattern, bool recursive, std::size_t maximum,
                std::vector<std::wstring>* out);

}  // namespace writer_parser
