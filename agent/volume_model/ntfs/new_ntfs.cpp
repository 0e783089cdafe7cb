/*
 * Reads NTFS file records of one volume and collects what they say about clusters, names and
 * extension records. The constructor checks the volume's geometry, derives the counts and sets up
 * the MFT reader and its window. A parse then fetches a record into recordBuffer_, undoes the
 * update sequence and walks the attributes, filling the run lists and the pointers to the file
 * name and standard information. Those pointers lead into recordBuffer_, so they hold until the
 * next record is fetched. Whole streams such as the MFT bitmap are read by their extents through
 * the same volume handle.
 */
#include "agent/volume_model/ntfs/new_ntfs.h"

#include <algorithm>
#include <cstring>

#include "agent/volume_model/ntfs/ntfs_records.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/log_manager.h"
#include "winsim/memory/aligned_buffer.h"
#include "winsim/storage/device_control.h"

using ntfs::Le;

namespace {

// One fill of 1 MiB holds 1024 records of 1024 bytes, so a walk in order seldom goes to the disk.
constexpr std::size_t kReadWindowSize = 0x100000;
// RETRIEVAL_POINTERS_BUFFER for up to 10 extents.
constexpr std::uint32_t kRetrievalAnswerSize = 176;
// The largest attribute list NTFS makes is 256 KiB; a larger allocated size is damage.
constexpr std::uint64_t kAttributeListLimit = 256 * 1024;
// The largest stream ReadFileByExtents takes in one buffer.
constexpr std::uint64_t kStreamLimit = 1ull << 30;
constexpr std::uint32_t kRecordSizeLimit = 64 * 1024;

// Rounds up without forming a + b - 1, which could overflow near the top of the type: 1025 by 1024
// gives 2. The divisor must not be 0.
template <typename T>
T CeilDiv(T a, T b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

std::wstring WithBackslash(std::wstring path) {
  if (path.empty() || path.back() != L'\\') path.push_back(L'\\');
  return path;
}

}  // namespace

std::uint32_t NtfsListEntry::Type() const { return Le<std::uint32_t>(bytes.data()); }

// The low 48 bits of a file reference are the record number and the top 16 its sequence number,
// which the mask removes so that numbers can be compared.
std::uint64_t NtfsListEntry::RecordNumber() const {
  return Le<std::uint64_t>(bytes.data() + 16) & ntfs::kRecordNumberMask;
}

// An early return leaves recordBuffer_ empty, and the record methods take that as having no usable
// volume and answer nothing.
newNTFS::newNTFS(const std::wstring& devicePath) : devicePath_(devicePath) {
  {
    volume_loader::CUniqueHandle probe = volume_loader::OpenForReading(devicePath_);
    if (probe.IsValid()) winsim::QueryNtfsVolumeData(probe.get(), &volumeData_);
  }
  volume_ = volume_loader::OpenForReading(devicePath_);
  const NtfsVolumeData& v = volumeData_;
  if (!volume_.IsValid() || v.BytesPerCluster == 0 || v.BytesPerSector == 0 || v.BytesPerFileRecordSegment == 0)
    return;
  // Sizes the arithmetic below and the update sequence need, and an MFT inside the volume (its record
  // count bounds every walk of the records); anything else is not NTFS as made.
  if (v.BytesPerSector > v.BytesPerCluster || v.BytesPerSector > kTransferBlockSize ||
      v.BytesPerFileRecordSegment % ntfs::kUpdateSequenceStride != 0 ||
      v.BytesPerFileRecordSegment > kRecordSizeLimit || v.NumberSectors < 0 || v.MftValidDataLength < 0 ||
      CeilDiv<std::uint64_t>(static_cast<std::uint64_t>(v.MftValidDataLength), v.BytesPerSector) >
          static_cast<std::uint64_t>(v.NumberSectors) + 1) {
    CLogManager::GetInstance().LogWarning(kLogToFile,
                                          L"Unusable NTFS data of %s: %u bytes per sector, %u per cluster, %u per record\r\n",
                                          devicePath_, v.BytesPerSector, v.BytesPerCluster,
                                          v.BytesPerFileRecordSegment);
    // The refused sizes are reset so that later methods which test them, such as ReadFileByExtents
    // with the cluster size, do not calculate with them.
    volumeData_ = NtfsVolumeData{};
    return;
  }
  recordSize_ = v.BytesPerFileRecordSegment;
  // The control puts an 8-byte reference and a 4-byte length before the record, so the record
  // starts at byte 12. Window reads copy to the same place, and one parser serves both routes.
  recordBuffer_.assign(recordSize_ + 16, 0);
  current_ = RecordArea();
  // NTFS leaves the volume's last sector, which holds the backup boot sector, out of
  // NumberSectors, so one is added.
  totalSectors_ = static_cast<std::uint64_t>(v.NumberSectors) + 1;
  sectorsPerCluster_ = v.BytesPerCluster / v.BytesPerSector;
  // A partial last cluster counts: 1000001 sectors at 8 per cluster give 125001 clusters. AddRuns
  // checks runs against this limit.
  clusterCount_ = CeilDiv<std::uint64_t>(totalSectors_, sectorsPerCluster_);
  recordCount_ = CeilDiv<std::uint64_t>(static_cast<std::uint64_t>(v.MftValidDataLength), recordSize_);
  // The inner division can't give 0, because a sector larger than kTransferBlockSize was refused
  // above.
  blockCount_ = CeilDiv<std::uint64_t>(totalSectors_, kTransferBlockSize / v.BytesPerSector);
  // Bounds the attribute walk on a damaged record: 1024 bytes allow 32 rounds, the one that meets
  // the end marker included.
  attributeLimit_ = recordSize_ / 32;
  mftBitmapSize_ = CeilDiv<std::uint64_t>(recordCount_, 8);
  // The reader keeps a pointer to the handle held by volume_, so volume_ must stay open and in
  // place while records are read. Without a reader GetMftRecord still works, but asks the file
  // system for each record.
  mftExtents_ = CExtentFileReader::Open(&volume_.get(), v.BytesPerCluster, WithBackslash(devicePath_) + L"$MFT::$DATA");
  if (!mftExtents_) CLogManager::GetInstance().LogWarning(kLogToFile, L"Cannot open MFT directly\r\n");
  window_ = std::make_unique<CReadCache>(kReadWindowSize, v.BytesPerSector);
}

newNTFS::~newNTFS() {
  CLogManager& log = CLogManager::GetInstance();
  volume_.Close();
  log.LogInfo(kLogToFile, L"Statistics of use GetMftRecord: count:%llu, not seq req:%llu, good_cached:%llu\r\n",
              static_cast<unsigned long long>(recordReads_), static_cast<unsigned long long>(randomReads_),
              static_cast<unsigned long long>(windowHits_));
  // No window exists when the constructor returned early.
  if (window_)
    log.LogInfo(kLogToFile, L"Statistics of buffer usage: count of requist:%llu, miss: %llu\r\n",
                static_cast<unsigned long long>(window_->lookups()), static_cast<unsigned long long>(window_->fills()));
}

// A result of 0 means a base record, whose reference field is 0, as well as no record or a failed
// parse, which leaves zeros in the buffer.
std::uint64_t newNTFS::currentBaseRecord() const {
  if (current_ == nullptr) return 0;
  return Le<std::uint64_t>(current_ + ntfs::kRecordBaseReference) & ntfs::kRecordNumberMask;
}

std::u16string newNTFS::FileNameText() const {
  if (!hasFileName_ || fileName_ == nullptr) return {};
  // The length counts UTF-16 units, so twice as many bytes are copied. ParseAttributes has already
  // checked that they lie inside the attribute's value.
  const std::size_t length = fileName_[ntfs::kFileNameLength];
  std::u16string name(length, u'\0');
  std::memcpy(name.data(), fileName_ + ntfs::kFileNameText, 2 * length);
  return name;
}

// Asks the file system for one record. If record 40 is free, the control may answer with record
// 38; the number check turns that into nothing, so a caller does not parse the wrong record.
const unsigned char* newNTFS::ReadRecordByControl(std::int64_t record) {
  if (recordBuffer_.empty() || record < 0) return nullptr;
  reference_ = static_cast<std::uint64_t>(record);
  std::fill(recordBuffer_.begin(), recordBuffer_.end(), 0);
  std::uint32_t returned = 0;
  const winsim::WinError error =
      winsim::DeviceIoControl(volume_.get(), winsim::kFsctlGetNtfsFileRecord, &reference_, sizeof reference_,
                              recordBuffer_.data(), static_cast<std::uint32_t>(recordBuffer_.size()), &returned);
  // Fewer bytes than the 12-byte header and a whole record mean that the record was cut short.
  if (error != 0 || returned < 12 + recordSize_) return nullptr;
  // The control answers with the nearest lower record in use; its reference may carry the sequence
  // number in the top 16 bits.
  if ((Le<std::uint64_t>(recordBuffer_.data()) & ntfs::kRecordNumberMask) != reference_) return nullptr;
  return RecordArea();
}

const unsigned char* newNTFS::ReadRecordThroughWindow(std::uint64_t offset) {
  const unsigned char* p =
      window_->ReadAt(offset, recordSize_, [this](std::uint64_t at, std::uint32_t length, unsigned char* out) {
        return mftExtents_->Read(at, length, out);
      });
  if (p == nullptr) return nullptr;
  // The record is copied out because the update sequence is undone in place. Changing the window's
  // own bytes would make a second read of the same record look torn.
  std::memcpy(recordBuffer_.data() + 12, p, recordSize_);
  return RecordArea();
}

// Takes a record from the window if it is held there, refills the window for sequential callers
// and otherwise asks the control. A window record that fails a check is fetched once more through
// the control; a failure there is final.
const unsigned char* newNTFS::GetMftRecord(std::int64_t record, bool sequential) {
  ++recordReads_;
  if (recordBuffer_.empty()) return nullptr;
  std::fill(recordBuffer_.begin(), recordBuffer_.end(), 0);
  CLogManager& log = CLogManager::GetInstance();
  const unsigned char* got = nullptr;
  bool viaWindow = false;
  std::uint64_t offset = 0;
  // Both the product and the end of the record must fit in 64 bits, since the window adds offset
  // and size without a check. A negative number goes to the control route, which refuses it.
  const bool addressable = record >= 0 && !__builtin_mul_overflow(static_cast<std::uint64_t>(record), recordSize_, &offset) &&
                           offset <= UINT64_MAX - recordSize_;
  if (!mftExtents_ || !window_ || !addressable) {
    got = ReadRecordByControl(record);
  } else if (!window_->IsOutsideCache(offset, recordSize_)) {
    // A random request may use the window too when its record is already there; sequential matters
    // only on a miss.
    ++windowHits_;
    got = ReadRecordThroughWindow(offset);
    viaWindow = true;
  } else if (!sequential) {
    // Filling 1 MiB for a single scattered record would cost more than one control call and would
    // throw away the window of a walk in order.
    ++randomReads_;
    got = ReadRecordByControl(record);
  } else {
    got = ReadRecordThroughWindow(offset);
    viaWindow = true;
  }
  if (viaWindow && got == nullptr) {
    // Dropping the window makes the next sequential read fill it afresh instead of using what the
    // failed fill left.
    window_->Drop();
    got = ReadRecordByControl(record);
    viaWindow = false;
    log.LogWarning(kLogToFile, L"Fallback read for record %lli, res=%p\r\n", static_cast<long long>(record),
                   static_cast<const void*>(got));
  }
  if (got == nullptr) return nullptr;
  if (!ntfs::IsAcceptedSignature(got)) {
    log.LogWarning(kLogToFile, L"Incorrect signature of MFT entry: %2X%2X%2X%2X for %lli\r\n", got[0], got[1], got[2],
                   got[3], static_cast<long long>(record));
    // A record from the control has no second source, so a bad signature ends the attempt.
    if (!viaWindow) return nullptr;
    window_->Drop();
    got = ReadRecordByControl(record);
    viaWindow = false;
    if (got == nullptr || !ntfs::IsAcceptedSignature(got)) return nullptr;
    log.LogInfo(kLogToFile, L"Correct signature of MFT entry: %2X%2X%2X%2X for %lli\r\n", got[0], got[1], got[2],
                got[3], static_cast<long long>(record));
  }
  // This is the same area that got points to, so what is fixed through writable shows through got
  // as well.
  unsigned char* writable = recordBuffer_.data() + 12;
  // Only a window read has the bytes as on the disk; the control answers a record fixed up already,
  // and the file system refuses a torn one there.
  if (viaWindow && std::memcmp(got, "FILE", 4) == 0 && ntfs::IsTornRecord(got, recordSize_)) {
    log.LogWarning(kLogToFile, L"Torn mft record %lli: a sector does not end with the update sequence number\r\n",
                   static_cast<long long>(record));
    // The other records of this fill may be just as old or half written, so they are given up
    // together.
    window_->Drop();
    got = ReadRecordByControl(record);
    viaWindow = false;
    if (got == nullptr || !ntfs::IsAcceptedSignature(got)) return nullptr;
  }
  // Puts back the bytes that the update sequence number replaced at the end of each sector.
  // Attributes that cross a sector end would be read wrongly without this step.
  if (!ntfs::ApplyUpdateSequence(writable, recordSize_)) {
    log.LogWarning(kLogToFile, L"Fixup array %u out of mft record\r\n",
                   static_cast<unsigned>(Le<std::uint16_t>(got + ntfs::kRecordUsaOffset)));
    if (!viaWindow) return nullptr;
    window_->Drop();
    got = ReadRecordByControl(record);
    viaWindow = false;
    if (got == nullptr || !ntfs::IsAcceptedSignature(got) || !ntfs::ApplyUpdateSequence(writable, recordSize_))
      return nullptr;
  }
  if (viaWindow) {
    // The control answers only with records in use, so the window route needs its own test to give
    // the same result for a free one.
    if ((Le<std::uint16_t>(got + ntfs::kRecordFlags) & ntfs::kRecordInUse) == 0) return nullptr;
    const std::uint64_t reference = static_cast<std::uint64_t>(record);
    // Fills the reference field as the control would, so that the buffer's header looks alike on
    // both routes.
    std::memcpy(recordBuffer_.data(), &reference, sizeof reference);
  }
  return got;
}

// Empties what the attribute walk appends to. Without it, the runs and entries of the previous
// record would mix with the new ones. The name and standard information pointers are reset by the
// callers.
void newNTFS::ClearParse() {
  metadataRuns_.clear();
  dataRuns_.clear();
  attributeListRuns_.clear();
  extensionEntries_.clear();
  indexFlag_ = 0;
}

// Leaves a record of zeros and no pointers, so a caller who looks after a failure finds neither
// the old record nor a half-parsed one.
void newNTFS::FailParse() {
  std::fill(recordBuffer_.begin(), recordBuffer_.end(), 0);
  current_ = recordBuffer_.empty() ? nullptr : RecordArea();
  standardInformation_ = nullptr;
  fileName_ = nullptr;
  hasFileName_ = false;
  ClearParse();
}

// Returns 1 only when the walk reached the end marker. On 0 the parse results are empty, and
// currentNumber_ still names the record that was asked for.
int newNTFS::ParseMftRecord(std::int64_t record, bool sequential) {
  standardInformation_ = nullptr;
  fileName_ = nullptr;
  hasFileName_ = false;
  currentNumber_ = record;
  const unsigned char* got = GetMftRecord(record, sequential);
  if (got == nullptr) {
    FailParse();
    return 0;
  }
  current_ = got;
  ClearParse();  // also for a "BAAD" record, so that no earlier record's runs stay
  // A record with another accepted signature returns 0 but stays readable through current_, unlike
  // the other failures, which zero the buffer.
  if (std::memcmp(got, "FILE", 4) != 0) return 0;
  if (ParseAttributes(record)) return 1;
  FailParse();
  return 0;
}

// Parses bytes the caller already has, which must be exactly one record with its update sequence
// still in place. They are copied first, so the caller's buffer is not changed. Unlike
// GetMftRecord it does not test whether the record is in use.
int newNTFS::ParseRecordBytes(std::int64_t record, const unsigned char* bytes, std::size_t size) {
  standardInformation_ = nullptr;
  fileName_ = nullptr;
  hasFileName_ = false;
  currentNumber_ = record;
  if (recordBuffer_.empty() || size != recordSize_) {
    FailParse();
    return 0;
  }
  std::fill(recordBuffer_.begin(), recordBuffer_.end(), 0);
  unsigned char* area = recordBuffer_.data() + 12;
  std::memcpy(area, bytes, size);
  if (std::memcmp(area, "FILE", 4) != 0 || !ntfs::ApplyUpdateSequence(area, recordSize_)) {
    FailParse();
    return 0;
  }
  current_ = area;
  ClearParse();
  if (ParseAttributes(record)) return 1;
  FailParse();
  return 0;
}

// The bounded walk over the current record's attributes (it lies at the record area).
bool newNTFS::ParseAttributes(std::int64_t record) {
  CLogManager& log = CLogManager::GetInstance();
  const unsigned char* rec = current_;
  const std::size_t size = recordSize_;
  const long long number = static_cast<long long>(record);
  std::size_t at = Le<std::uint16_t>(rec + ntfs::kRecordFirstAttribute);
  // Namespaces run from 0 to 3, so 4 lets the first name in. A lower number wins: with a DOS name
  // (2) and a Win32 name (1), the Win32 name is kept whatever their order.
  std::uint8_t bestNamespace = 4;
  for (std::uint32_t i = 0; i < attributeLimit_; ++i) {
    // Testing at > size first keeps the subtraction from wrapping, as the start offset comes
    // straight from the record.
    if (at > size || size - at < 4) {
      log.LogWarning(kLogToFile, L"Cannot parse mft record attributes number %lli. Not enough space even for type\r\n", number);
      return false;
    }
    const std::uint32_t type = Le<std::uint32_t>(rec + at);
    // The end marker is the only successful way out, and it is just 4 bytes long, so it is tested
    // before a full header is required.
    if (type == ntfs::kAttributeEnd) return true;
    if (size - at < ntfs::kResidentHeader) {
      log.LogWarning(kLogToFile,
                     L"Cannot parse mft record attributes number %lli. Not enough space for resident attribute\r\n", number);
      return false;
    }
    const unsigned char* attribute = rec + at;
    const std::uint32_t length = Le<std::uint32_t>(attribute + 4);
    const bool nonResident = attribute[8] != 0;
    if (nonResident && size - at < ntfs::kNonResidentHeader) {
      log.LogWarning(kLogToFile,
                     L"Cannot parse mft record attributes number %lli. Not enough space for not resident attribute\r\n",
                     number);
      return false;
    }
    // A length of 0 would parse the same attribute again; one past the record reads outside it.
    const std::uint32_t header = nonResident ? ntfs::kNonResidentHeader : ntfs::kResidentHeader;
    if (length < header || length > size - at) {
      log.LogWarning(kLogToFile, L"Cannot parse mft record attributes number %lli. Attribute length %u out of record\r\n",
                     number, length);
      return false;
    }
    const unsigned char* value = nullptr;
    std::uint32_t valueLength = 0;
    if (!nonResident) {
      valueLength = Le<std::uint32_t>(attribute + 16);
      const std::uint32_t valueOffset = Le<std::uint16_t>(attribute + 20);
      // The offset is tested first so that the subtraction can't wrap. An attribute of 96 bytes
      // with its value at 24 may hold at most 72 bytes.
      if (valueOffset > length || valueLength > length - valueOffset) {
        log.LogWarning(kLogToFile, L"Cannot parse mft record attributes number %lli. Resident attribute too big\r\n",
                       number);
        return false;
      }
      value = attribute + valueOffset;
    }
    switch (type) {
      case ntfs::kAttributeStandardInformation:
        if (!nonResident) {
          // A short value is skipped with a warning and the record still parses, with
          // standardInformation_ left null.
          if (valueLength >= ntfs::kStandardInformationMinimum)
            standardInformation_ = value;
          else
            log.LogWarning(kLogToFile, L"Standard information of record %lli too short: %u\r\n", number, valueLength);
        }
        break;
      case ntfs::kAttributeList:
        // A resident list lies in the record and is walked at once; a non-resident one must first
        // be read from the volume. If either fails, the whole record fails, since its extension
        // records would be incomplete.
        if (!nonResident) {
          if (!WalkAttributeList(record, value, valueLength)) return false;
        } else if (!ParseAttributeList(record, attribute, length)) {
          return false;
        }
        break;
      case ntfs::kAttributeFileName:
        if (!nonResident) {
          // The fixed part must fit before it is subtracted. A name of 10 characters then needs 20
          // bytes behind it.
          const bool fits = valueLength >= ntfs::kFileNameText &&
                            2u * value[ntfs::kFileNameLength] <= valueLength - ntfs::kFileNameText;
          if (!fits) {
            log.LogWarning(kLogToFile, L"File name of record %lli does not fit its value: %u\r\n", number, valueLength);
          } else if (value[ntfs::kFileNameNamespace] < bestNamespace) {
            bestNamespace = value[ntfs::kFileNameNamespace];
            fileName_ = value;
            hasFileName_ = true;
          }
        }
        break;
      case ntfs::kAttributeData:
        // Named and unnamed data streams go into the same list. Resident data owns no clusters and
        // adds nothing.
        if (nonResident && !AddRuns(record, attribute, length, &dataRuns_, nullptr)) return false;
        break;
      case ntfs::kAttributeIndexAllocation:
        if (nonResident) {
          indexFlag_ = 1;
          if (!AddRuns(record, attribute, length, &metadataRuns_, nullptr)) return false;
        }
        break;
      default:
        // Clusters of the remaining non-resident types count as metadata, so only file data ends
        // up in dataRuns_.
        if (nonResident && !AddRuns(record, attribute, length, &metadataRuns_, nullptr)) return false;
        break;
    }
    at += length;
  }
  // The rounds ran out before an end marker, so the record is treated as damaged.
  return false;
}

// Decodes a non-resident attribute's mapping pairs (bounded by the attribute) into `into`, and with
// their VCNs into `listRuns` when given. Runs outside the volume are dropped with a warning.
bool newNTFS::AddRuns(std::int64_t record, const unsigned char* attribute, std::uint32_t length,
                      std::vector<NtfsRun>* into, std::vector<NtfsListRun>* listRuns) {
  CLogManager& log = CLogManager::GetInstance();
  const std::uint16_t pairsOffset = Le<std::uint16_t>(attribute + 32);
  // An attribute split over several records continues here at a VCN above 0, so the decoder needs
  // the start to number the runs.
  const std::int64_t startVcn = Le<std::int64_t>(attribute + 16);
  std::vector<ntfs::DecodedRun> runs;
  if (pairsOffset < ntfs::kNonResidentHeader || pairsOffset > length ||
      !ntfs::DecodeDataRuns(attribute + pairsOffset, length - pairsOffset, startVcn, &runs)) {
    log.LogWarning(kLogToFile, L"Cannot parse mft record attributes number %lli. Bad mapping pairs of type 0x%X\r\n",
                   static_cast<long long>(record), Le<std::uint32_t>(attribute));
    return false;
  }
  for (const ntfs::DecodedRun& run : runs) {
    // The order matters: only an LCN below clusterCount_ can be subtracted from it. With 1000
    // clusters, a run at LCN 990 may have at most 10. Comparing this way also avoids an overflow
    // of LCN plus length.
    if (run.lcn < 0 || static_cast<std::uint64_t>(run.lcn) >= clusterCount_ ||
        static_cast<std::uint64_t>(run.clusters) > clusterCount_ - static_cast<std::uint64_t>(run.lcn)) {
      log.LogWarning(kLogToFile, L"Run outside the volume in record %lli dropped: LCN %lld, %lld clusters\r\n",
                     static_cast<long long>(record), static_cast<long long>(run.lcn),
                     static_cast<long long>(run.clusters));
      continue;
    }
    into->push_back({run.clusters, run.lcn});
    if (listRuns) listRuns->push_back({run.clusters, run.lcn, run.vcn});
  }
  return true;
}

// Reads exactly length bytes or fails; a short read counts as a failure. It moves the file pointer
// shared with mftExtents_, which does no harm because that reader seeks before each of its reads.
bool newNTFS::ReadVolume(std::uint64_t offset, unsigned char* buffer, std::uint32_t length) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  if (winsim::SetFilePointerEx(volume_.get(), static_cast<std::int64_t>(offset), winsim::kFileBegin, nullptr) != 0)
    return false;
  std::uint32_t done = 0;
  return winsim::ReadFile(volume_.get(), buffer, length, &done) == 0 && done == length;
}

// A non-resident $ATTRIBUTE_LIST: its runs, then the list read from the volume run by run.
bool newNTFS::ParseAttributeList(std::int64_t record, const unsigned char* attribute, std::uint32_t length) {
  CLogManager& log = CLogManager::GetInstance();
  // AddRuns appends the same number of runs to both lists, so the growth of this one tells how
  // many belong to the present attribute.
  const std::size_t metadataBefore = metadataRuns_.size();
  if (!AddRuns(record, attribute, length, &metadataRuns_, &attributeListRuns_)) return false;
  const std::uint64_t allocated = Le<std::uint64_t>(attribute + 40);
  const std::uint64_t dataSize = Le<std::uint64_t>(attribute + 48);
  const std::uint32_t cluster = volumeData_.BytesPerCluster;
  // The list is read from the volume, which reads only into an area that starts on a sector.
  winsim::AlignedBuffer list;
  const std::uint64_t listBytes = CeilDiv<std::uint64_t>(allocated, cluster) * cluster;
  // The limit is tested before Reserve, so a damaged size does not turn into a huge allocation.
  if (allocated > kAttributeListLimit || list.Reserve(static_cast<std::size_t>(listBytes)) != winsim::kErrorSuccess) {
    log.LogWarning(kLogToFile, L"Cannot parse mft record attributes number %lli. Attribute list of %llu bytes\r\n",
                   static_cast<long long>(record), static_cast<unsigned long long>(allocated));
    return false;
  }
  // Starts at the first run added by this call: with 5 list runs and metadataRuns_ grown from 7 to
  // 9, that is index 3.
  for (std::size_t i = attributeListRuns_.size() - (metadataRuns_.size() - metadataBefore); i < attributeListRuns_.size();
       ++i) {
    const NtfsListRun& run = attributeListRuns_[i];
    // The VCN gives the place in the list, so a dropped run leaves its gap instead of shifting the
    // bytes that follow.
    const std::uint64_t at = static_cast<std::uint64_t>(run.vcn) * cluster;
    if (run.vcn < 0 || at >= list.size()) break;
    const std::uint64_t bytes =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(run.clusters) * cluster, list.size() - at);
    if (!ReadVolume(static_cast<std::uint64_t>(run.lcn) * cluster, list.data() + at,
                    static_cast<std::uint32_t>(bytes))) {
      log.LogWarning(kLogToFile, L"Cannot read the attribute list of record %lli at LCN %lld\r\n",
                     static_cast<long long>(record), static_cast<long long>(run.lcn));
      return false;
    }
  }
  // The clusters may hold old bytes behind the list's end, so the walk stops at the data size,
  // capped by what was allocated.
  return WalkAttributeList(record, list.data(), std::min<std::uint64_t>(dataSize, list.size()));
}

// The entries of an attribute list of `size` bytes; those in other records become extension entries.
bool newNTFS::WalkAttributeList(std::int64_t record, const unsigned char* list, std::size_t size) {
  std::size_t at = 0;
  while (size - at >= ntfs::kListEntryMinimum) {
    const std::uint16_t length = Le<std::uint16_t>(list + at + 4);
    // A length of 0 would keep the walk on one entry for ever. The upper bound keeps size - at
    // from wrapping in the loop's test.
    if (length < ntfs::kListEntryMinimum || length > size - at) {
      CLogManager::GetInstance().LogWarning(
          kLogToFile, L"Cannot parse mft record attributes number %lli. Attribute list entry of %u bytes at %zu\r\n",
          static_cast<long long>(record), static_cast<unsigned>(length), at);
      return false;
    }
    NtfsListEntry entry;
    std::memcpy(entry.bytes.data(), list + at, std::min<std::size_t>(length, entry.bytes.size()));
    // Entries for this record describe attributes the caller's own walk meets anyway. The list has
    // an entry per attribute, so the same extension record can appear more than once.
    if (entry.RecordNumber() != static_cast<std::uint64_t>(record)) {
      // The index may lie wholly in an extension record, so the flag is set here without seeing
      // its runs.
      if (entry.Type() == ntfs::kAttributeIndexAllocation) indexFlag_ = 1;
      extensionEntries_.push_back(entry);
    }
    at += length;
  }
  return true;
}

// Leaves a bitmap in the holder on success and on failure; the result tells whether it came from
// the volume. The mode follows the free space: of 1000 clusters, 500 free give mode 1 and 499 give
// mode 2.
int newNTFS::LoadMftBitmap(std::unique_ptr<CChunkBitmap>* holder) {
  const std::uint64_t bytes = CeilDiv<std::uint64_t>(recordCount_, 8);
  const bool mostlyFree = volumeData_.FreeClusters >= volumeData_.TotalClusters / 2;
  const int mode = mostlyFree ? 1 : 2;
  *holder = MakeChunkBitmap(static_cast<std::int64_t>(bytes), mode == 2);
  std::uint64_t size = 0;
  std::vector<unsigned char> stream;
  if (bytes == 0 || !ReadFileByExtents(L"$MFT", L"$BITMAP", L"", &size, &stream)) {
    *holder = MakeChunkBitmap(static_cast<std::int64_t>(bytes), true);
    return 0;
  }
  // The stream can be longer than the record count needs, and the bits beyond it are ignored.
  const std::uint64_t applied = std::min(size, bytes);
  for (std::uint64_t at = 0; at < applied;) {
    // The piece size is 32 bits wide while the position is passed in bits, hence at * 8. As the
    // stream is limited to 1 GiB, one round is enough.
    const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(applied - at, 1u << 30));
    (*holder)->InitFromMemory(stream.data() + at, piece, static_cast<std::int64_t>(at * 8), mode);
    at += piece;
  }
  // Covers the records for which the stream had no bits: with 1000 of 1200 bytes applied, the
  // range runs from bit 8000 up to 9600.
  if (applied < bytes) (*holder)->SetRange(static_cast<std::int64_t>(applied * 8), static_cast<std::int64_t>(bytes * 8));
  return 1;
}

// Opens the stream only to learn its size and extents, then reads the content from the volume
// itself. The outputs are emptied first and filled at the very end, so a failure leaves no partial
// data in them.
bool newNTFS::ReadFileByExtents(const std::wstring& name, const std::wstring& type, const std::wstring& stream,
                                std::uint64_t* size, std::vector<unsigned char>* buffer) {
  CLogManager& log = CLogManager::GetInstance();
  buffer->clear();
  *size = 0;
  const std::uint32_t cluster = volumeData_.BytesPerCluster;
  if (cluster == 0 || !volume_.IsValid()) return false;
  const std::wstring path = WithBackslash(devicePath_) + name + L":" + stream + L":" + type;
  winsim::StorageHandle file;
  if (winsim::WinError e = winsim::CreateFileW(path, winsim::kFileReadAttributes, 0, winsim::kOpenExisting,
                                               winsim::kFileFlagBackupSemantics, &file);
      e != 0) {
    log.LogError(kLogToFile, L"Error while calling CreateFile on %s (0x%08lx) \r\n", path, static_cast<unsigned long>(e));
    return false;
  }
  // From here on, each return closes the file through this owner.
  volume_loader::CUniqueHandle owner(std::move(file));
  std::uint64_t length = 0;
  if (winsim::WinError e = winsim::GetFileSizeEx(owner.get(), &length); e != 0) {
    log.LogError(kLogToFile, L"Error while calling GetFileSizeEx (0x%08lx) \r\n", static_cast<unsigned long>(e));
    return false;
  }
  if (length > kStreamLimit) {
    log.LogError(kLogToFile, L"Stream %s of %llu bytes is too large to read\r\n", path,
                 static_cast<unsigned long long>(length));
    return false;
  }
  // Read from the volume, which reads only into an area that starts on a sector.
  winsim::AlignedBuffer data;
  // Rounds up to whole clusters, since the volume is read in them: 5000 bytes with 4096-byte
  // clusters need 8192.
  if (winsim::WinError e = data.Reserve(static_cast<std::size_t>(CeilDiv<std::uint64_t>(length, cluster) * cluster));
      e != 0) {
    log.LogError(kLogToFile, L"Stream %s of %llu bytes is too large to read\r\n", path,
                 static_cast<unsigned long long>(length));
    return false;
  }
  bool readOne = false;
  bool failed = false;
  bool done = false;
  std::int64_t startingVcn = 0;
  while (!done && !failed) {
    unsigned char answer[kRetrievalAnswerSize] = {};
    std::uint32_t returned = 0;
    const winsim::WinError e = winsim::DeviceIoControl(owner.get(), winsim::kFsctlGetRetrievalPointers, &startingVcn,
                                                       sizeof startingVcn, answer, sizeof answer, &returned);
    // A stream stored inside its file record has no extents and gets this answer at once; readOne
    // is then still false and the call fails.
    if (e == winsim::kErrorHandleEof) break;
    if (e != 0 && e != winsim::kErrorMoreData) {
      log.LogError(kLogToFile, L"Error while calling FSCTL_GET_RETRIEVAL_POINTERS (0x%08lx) \r\n",
                   static_cast<unsigned long>(e));
      failed = true;
      break;
    }
    // The answer has room for (176 - 16) / 16 = 10 extents, and the cap keeps the loop inside it
    // whatever count is reported.
    const std::uint32_t count = std::min<std::uint32_t>(Le<std::uint32_t>(answer), (kRetrievalAnswerSize - 16) / 16);
    std::int64_t vcn = Le<std::int64_t>(answer + 8);
    if (count == 0) break;
    for (std::uint32_t i = 0; i < count; ++i) {
      // An extent gives its end, not its length. From VCN 0, the pairs (8, 100) and (20, 500) mean
      // 8 clusters at LCN 100 and then 12 at LCN 500.
      const std::int64_t nextVcn = Le<std::int64_t>(answer + 16 + 16 * i);
      const std::int64_t lcn = Le<std::int64_t>(answer + 24 + 16 * i);
      if (vcn < 0 || nextVcn <= vcn) {
        failed = true;
        break;
      }
      const std::uint64_t at = static_cast<std::uint64_t>(vcn) * cluster;
      // More clusters can be allocated than the size needs, so the rest is left out once the
      // buffer is covered.
      if (at >= data.size()) {
        done = true;
        break;
      }
      // A hole has no clusters to read and does not count as data, so a stream of holes alone is
      // refused at the end.
      if (lcn != -1) {
        const std::uint64_t bytes =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(nextVcn - vcn) * cluster, data.size() - at);
        if (lcn < 0 || !ReadVolume(static_cast<std::uint64_t>(lcn) * cluster, data.data() + at,
                                   static_cast<std::uint32_t>(bytes))) {
          failed = true;
          break;
        }
        readOne = true;
      }
      vcn = nextVcn;
    }
    if (vcn <= startingVcn) break;  // an answer that does not advance would loop for ever
    startingVcn = vcn;
    // Success means the last extent was in this answer; kErrorMoreData goes round again from the
    // VCN reached.
    if (e == 0) break;
  }
  if (failed || !readOne) return false;
  *size = length;
  // The buffer holds whole clusters and can be longer than the stream, so callers must go by the
  // size returned.
  buffer->assign(data.data(), data.data() + data.size());
  return true;
}
