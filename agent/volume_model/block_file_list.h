// Block file lists: per-volume text lists in the agent folder that tie the volume's files to the
// clusters change detection ignored, skipped or staged, and to the blocks a pass planned to send and
// sent. Lines are ":"-separated fields ended by ":" and CR LF, in UTF-8, flushed one by one.
// A CFileList is owned by one volume pass and written from its thread only.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

class CConfigFile;
class CChunkBitmap;
class newNTFS;

// The list files' suffixes; the user-files list has no key and is always opened.
inline constexpr const char* kListIgnoredKey = "LIST_IGNORED";
inline constexpr const char* kListSkippedKey = "LIST_SKIPPED";
inline constexpr const char* kListStagedKey = "LIST_STAGED";
inline constexpr const char* kListIntendedKey = "LIST_INTENDED";
inline constexpr const char* kListTransmittedKey = "LIST_TRANSMITTED";
inline constexpr const wchar_t* kListIgnoredSuffix = L"_ignored.csv";
inline constexpr const wchar_t* kListSkippedSuffix = L"_skipped.csv";
inline constexpr const wchar_t* kListStagedSuffix = L"_staged.csv";
inline constexpr const wchar_t* kListIntendedSuffix = L"_intended.csv";
inline constexpr const wchar_t* kListTransmittedSuffix = L"_transmitted.csv";
inline constexpr const wchar_t* kListUserFilesSuffix = L"_userfiles.csv";

// One list file. Closed until Open succeeds; writes to a closed list are skipped.
class CFileList {
 public:
  // Creates or truncates the file, with the UTF-8 byte-order mark (EF BB BF) at its start when
  // `byteOrderMark` is set; false leaves the list closed.
  bool Open(const std::wstring& path, bool byteOrderMark = false);
  void Close();
  bool isOpen() const { return out_.is_open(); }
  // Writes the fields (wide text, one code point a character) as UTF-8, then CR LF, and flushes.
  void WriteLine(std::wstring_view line);

 private:
  std::ofstream out_;
};

// "<folder><volume id><suffix>": the volume id is the uuid's text between "{" and "}" with every "-"
// as "_" (the whole uuid when it has no braces).
std::wstring BlockFileListPath(const std::wstring& folder, const std::string& volumeUuid, const wchar_t* suffix);
// The volume id above.
std::string BlockFileListVolumeId(const std::string& volumeUuid);

// Whether the list of `key` is wanted: its value is exactly "true". A pass reads this once at its start.
bool FileListWanted(const CConfigFile& config, const char* key);
// Opens `list` on BlockFileListPath when it is wanted (with the byte-order mark when asked).
void OpenFileList(bool wanted, const std::wstring& folder, const std::string& volumeUuid, const wchar_t* suffix,
                  CFileList* list, bool byteOrderMark = false);

// "<record>:<name>:<bytes>:" when the list is open and bytes is not 0. Names that are not valid
// UTF-16 are written with U+FFFD in place of each unpaired surrogate.
void WriteFileListLine(CFileList* list, std::u16string_view name, std::int64_t record, std::uint64_t bytes);
// "<record>:<reason>:<name>:<size>:" when the list is open and size is not 0; the size field is empty
// for a size of -1. The name is `name` when given and not empty, else the reader's current record's,
// else its base record's number followed by "?".
void WriteFileListEntry(CFileList* list, const char* reason, std::int64_t record, const std::u16string* name,
                        const newNTFS& reader, std::int64_t size);
// "<record>:<reason>:::" when the list is open.
void WriteFileListReason(CFileList* list, const char* reason, std::int64_t record);
// "<record>:<reason>:<text>:<number>:" when the list is open and number is not 0.
void WriteFileListText(CFileList* list, const char* reason, std::int64_t record, std::u16string_view text,
                       std::int64_t number);

// How a file's clusters are counted against a block bitmap: the shift between cluster and block
// numbers, whether the cluster is the larger unit (then blocks are counted, else clusters) and the
// bytes one counted unit is worth. False when the ratio is not a power of two from 1 to 128.
struct BlockListUnits {
  std::uint32_t shift = 0;
  bool clusterLarger = false;
  std::uint64_t unitBytes = 0;
};
bool BlockListUnitsFor(std::uint32_t clusterSize, std::uint32_t blockSize, BlockListUnits* units);

// The two after-transfer lists: for every MFT record with data runs, the bytes its clusters hold in
// the planned-blocks bitmap (intended) and in the transmitted-blocks bitmap (transmitted), at the
// block size of the data channel. Either list may be closed (or null); `cancelled` (optional) is asked
// once per record. Warns and writes nothing when the reader has no volume or the cluster/block ratio is
// not a power of two from 1 to 128. `baseName` names the volume in the warnings.
void PopulateBlockFileLists(CFileList* intended, CFileList* transmitted, newNTFS& reader,
                            const CChunkBitmap& planned, const CChunkBitmap* transmittedBlocks,
                            const std::function<bool()>& cancelled, const std::wstring& baseName);
