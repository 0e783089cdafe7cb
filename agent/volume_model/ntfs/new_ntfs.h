// newNTFS reads the NTFS structures of one snapshot device (or a live volume) directly: the volume's
// NTFS parameters, MFT records through a 1 MiB window over "$MFT::$DATA" with a fall-back to
// FSCTL_GET_NTFS_FILE_RECORD, the attributes of a record, the MFT record bitmap and the clusters a
// file occupies. It holds exactly one current record: every parse replaces it and the run lists.
// Snapshot contents are outside input: every structure is read inside its bounds. Owned by one volume
// pass; not safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/volume_model/ntfs/extent_file_reader.h"
#include "agent/volume_model/unique_handle.h"
#include "winsim/storage/device_control.h"

class CChunkBitmap;

// The transfer block of the data channel (64 KiB).
inline constexpr std::uint32_t kTransferBlockSize = 64 * 1024;

using NtfsVolumeData = winsim::NtfsVolumeDataBuffer;

struct NtfsRun {
  std::int64_t clusters = 0;
  std::int64_t lcn = 0;
};

struct NtfsListRun {
  std::int64_t clusters = 0;
  std::int64_t lcn = 0;
  std::int64_t vcn = 0;
};

// One 32-byte attribute-list entry (shorter entries zero-filled): 0 type, 4 length, 6 name length,
// 8 start VCN, 16 file reference, 24 attribute id.
struct NtfsListEntry {
  std::array<unsigned char, 32> bytes{};
  std::uint32_t Type() const;
  std::uint64_t RecordNumber() const;  // the reference's low 48 bits
};

class newNTFS {
 public:
  // Opens the device and reads its NTFS data, the $MFT's extents and makes the read window. Never
  // throws for I/O problems: a reader whose NTFS data could not be read has zero sizes.
  explicit newNTFS(const std::wstring& devicePath);
  virtual ~newNTFS();
  newNTFS(const newNTFS&) = delete;
  newNTFS& operator=(const newNTFS&) = delete;

  // A fixed-up FILE record (record size bytes, valid until the next read), or null: not in use when
  // read through the window, not found by the control, or unreadable. A window read that is torn
  // (IsTornRecord) is read again by control, so a record from two writes is never returned.
  const unsigned char* GetMftRecord(std::int64_t record, bool sequential);
  // 1 when the record was read and all its attributes parsed, else 0 (a zeroed current record).
  int ParseMftRecord(std::int64_t record, bool sequential);
  // Parses `bytes` (record size bytes, as read from the volume) as record `record`: the signature
  // and update-sequence checks of a read, then the attribute walk of ParseMftRecord. For records
  // held elsewhere, and for tests that feed damaged records.
  int ParseRecordBytes(std::int64_t record, const unsigned char* bytes, std::size_t size);
  // The holder receives a bitmap of the record count rounded up to 8 bits: 1 with "$MFT::$BITMAP"
  // applied, 0 with every record set.
  int LoadMftBitmap(std::unique_ptr<CChunkBitmap>* holder);
  // Reads the stream "<device>\<name>:<stream>:<type>" whole through its retrieval pointers; the
  // buffer is the size rounded up to whole clusters, zero-filled where no extent was read.
  bool ReadFileByExtents(const std::wstring& name, const std::wstring& type, const std::wstring& stream,
                         std::uint64_t* size, std::vector<unsigned char>* buffer);

  const std::wstring& devicePath() const { return devicePath_; }
  // The open device (invalid when the open failed), for the volume's own controls.
  const winsim::StorageHandle& volumeHandle() const { return volume_.get(); }
  const NtfsVolumeData& volumeData() const { return volumeData_; }
  std::uint64_t totalSectors() const { return totalSectors_; }
  std::uint32_t sectorsPerCluster() const { return sectorsPerCluster_; }
  std::uint64_t clusterCount() const { return clusterCount_; }
  std::uint64_t recordCount() const { return recordCount_; }
  std::uint32_t recordSize() const { return recordSize_; }
  std::uint64_t blockCount() const { return blockCount_; }
  std::uint32_t attributeLimit() const { return attributeLimit_; }
  std::uint64_t mftBitmapSize() const { return mftBitmapSize_; }
  bool hasMftExtents() const { return mftExtents_.has_value(); }

  // The current record: the record parsed last (zeros after a failure), its number and parts.
  const unsigned char* currentRecord() const { return current_; }
  std::int64_t currentRecordNumber() const { return currentNumber_; }
  std::uint64_t currentBaseRecord() const;  // low 48 bits of the base reference; 0 for a base record
  // $STANDARD_INFORMATION's value (at least 36 bytes) or null.
  const unsigned char* standardInformation() const { return standardInformation_; }
  // The chosen $FILE_NAME's value (its name inside it) or null.
  const unsigned char* fileName() const { return fileName_; }
  bool hasFileName() const { return hasFileName_; }
  std::u16string FileNameText() const;  // the chosen name; empty without one
  int indexFlag() const { return indexFlag_; }
  const std::vector<NtfsRun>& metadataRuns() const { return metadataRuns_; }
  const std::vector<NtfsRun>& dataRuns() const { return dataRuns_; }
  const std::vector<NtfsListRun>& attributeListRuns() const { return attributeListRuns_; }
  const std::vector<NtfsListEntry>& extensionEntries() const { return extensionEntries_; }

  std::uint64_t recordReads() const { return recordReads_; }
  std::uint64_t randomReads() const { return randomReads_; }
  std::uint64_t windowHits() const { return windowHits_; }
  std::uint64_t windowLookups() const { return window_ ? window_->lookups() : 0; }
  std::uint64_t windowFills() const { return window_ ? window_->fills() : 0; }

 private:
  const unsigned char* ReadRecordByControl(std::int64_t record);
  const unsigned char* ReadRecordThroughWindow(std::uint64_t offset);
  const unsigned char* RecordArea() { return recordBuffer_.data() + 12; }
  void ClearParse();
  void FailParse();
  bool ParseAttributes(std::int64_t record);
  bool ParseAttributeList(std::int64_t record, const unsigned char* attribute, std::uint32_t length);
  bool WalkAttributeList(std::int64_t record, const unsigned char* list, std::size_t size);
  bool AddRuns(std::int64_t record, const unsigned char* attribute, std::uint32_t length,
               std::vector<NtfsRun>* into, std::vector<NtfsListRun>* listRuns);
  bool ReadVolume(std::uint64_t offset, unsigned char* buffer, std::uint32_t length);

  volume_loader::CUniqueHandle volume_;
  std::uint64_t reference_ = 0;
  std::vector<unsigned char> recordBuffer_;
  std::wstring devicePath_;
  const unsigned char* current_ = nullptr;
  std::int64_t currentNumber_ = -1;
  const unsigned char* standardInformation_ = nullptr;
  const unsigned char* fileName_ = nullptr;
  int indexFlag_ = 0;
  bool hasFileName_ = false;
  std::vector<NtfsRun> metadataRuns_;
  std::vector<NtfsRun> dataRuns_;
  std::vector<NtfsListRun> attributeListRuns_;
  std::vector<NtfsListEntry> extensionEntries_;
  NtfsVolumeData volumeData_;
  std::uint64_t totalSectors_ = 0;
  std::uint32_t sectorsPerCluster_ = 0;
  std::uint64_t clusterCount_ = 0;
  std::uint64_t recordCount_ = 0;
  std::uint32_t recordSize_ = 0;
  std::uint64_t blockCount_ = 0;
  std::uint32_t attributeLimit_ = 0;
  std::uint64_t mftBitmapSize_ = 0;
  std::optional<CExtentFileReader> mftExtents_;
  std::unique_ptr<CReadCache> window_;
  std::uint64_t recordReads_ = 0;
  std::uint64_t randomReads_ = 0;
  std::uint64_t windowHits_ = 0;
};

// Counts, and marks in the bitmaps given (null: count only), the clusters of the current record's
// metadata and data runs and of its extension records' (each parsed in turn; the last stays current).
void SolveVolumeBitmap(CChunkBitmap* metadataBitmap, CChunkBitmap* dataBitmap, std::uint64_t* metadataClusters,
                       std::uint64_t* dataClusters, newNTFS& reader);
// SolveVolumeBitmap without marking.
void GetClusterCount(newNTFS& reader, std::uint64_t* metadataClusters, std::uint64_t* dataClusters);

using NtfsRunCounter = std::uint64_t (*)(const std::vector<NtfsRun>& runs, const CChunkBitmap& bitmap,
                                         std::uint32_t shift);
// The sum of counter(runs, bitmap, shift) over the metadata and data runs of the current record and
// its extension records.
std::uint64_t GetCountForBlockBitmap(const CChunkBitmap& bitmap, newNTFS& reader, NtfsRunCounter counter,
                                     std::uint32_t shift);
// The clusters c of the runs whose bit c >> shift is set (a shift of 64 or more tests bit 0).
std::uint64_t CountClustersInBlockBitmap(const std::vector<NtfsRun>& runs, const CChunkBitmap& blockBitmap,
                                         std::uint32_t shift);
// The set bits among [lcn << shift, (lcn + count) << shift) of every run.
std::uint64_t CountUnitsInBitmap(const std::vector<NtfsRun>& runs, const CChunkBitmap& bitmap, std::uint32_t shift);

// The current record's name, else its base record's, else that of the record its first $FILE_NAME
// extension entry names. The current record is the same record again afterwards. True when a name
// was found; `name` is empty otherwise.
bool GetFileNameForRecord(newNTFS& reader, std::u16string* name);

// Sets every cluster of the runs that lies inside the bitmap; returns the runs' cluster count.
std::uint64_t MarkExtents(CChunkBitmap* bitmap, const std::vector<NtfsRun>& runs);
