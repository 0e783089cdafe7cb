// CPlovvshadow: reads the shadow storage Windows keeps on the fixed volumes (the volume header at
// 7680, the catalog and the stores' chains) straight from the volume devices, and answers for one
// volume and two of its snapshots which clusters were copied away and which were left unprotected.
// It owns its volumes, their open handles and four 16 KiB work buffers; one thread at a time (the
// buffers are shared by every operation). It only reads volumes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Zirovad/vss_layout.h"
#include "winsim/errors/win_error.h"
#include "winsim/memory/aligned_buffer.h"
#include "winsim/storage/storage_handle.h"

class CChunkBitmap;

namespace zirovad {

// One type-2 catalog entry of a volume's own catalog.
struct StoreSequence {
  vss::Guid guidStoreIdentifier{};
  std::int64_t i64SequenceNumber = 0;
};

// One fixed volume as loaded. Owned by the reader; plain record.
struct CVSSVolume {
  std::wstring name;   // "\\?\Volume{...}\" as enumerated
  std::wstring paths;  // "[ C:\ D:\Data\ ]"
  winsim::StorageHandle* handle = nullptr;  // in the reader's handle list; null until the header was read
  CVSSVolume* storage = nullptr;            // the volume holding this one's shadow storage, or none
  std::array<unsigned char, vss::kVolumeHeaderSize> header{};
  std::int64_t largestVolumeSize = 0;  // the largest i64VolumeSize of its own type-2 entries
  std::vector<StoreSequence> storeSequences;  // in catalog order
};

class CPlovvshadow {
 public:
  CPlovvshadow();
  ~CPlovvshadow();
  CPlovvshadow(const CPlovvshadow&) = delete;
  CPlovvshadow& operator=(const CPlovvshadow&) = delete;

  // LoadVolumes, LoadVolumeHeaders, then PreloadCatalogInformation, stopping at the first that fails.
  // Volumes that fail a step are dropped; the others stay usable even when the result is false. Once
  // per reader.
  bool Load();
  // The first volume whose name equals `name` exactly.
  bool FindVolumeByName(std::wstring_view name, CVSSVolume** volume) const;

  // The sequence numbers of the stores of the `last` and `current` snapshots (by their shadow copy
  // ids): start 0 when the last one's store is missing; false when the current one's is.
  bool GetSequenceNumbers(const CVSSVolume* volume, const vss::Guid& last, const vss::Guid& current,
                          std::int64_t* start, std::int64_t* end);
  // The byte count of a bitmap of one bit per cluster of the volume; false when it is 0 (or the
  // cluster size is).
  bool GetClusterBitmapSize(const CVSSVolume* volume, std::uint32_t bytesPerCluster, std::int64_t* size);
  // The clusters of every block copied away by the stores whose sequence lies in [start, end].
  // `*bitmap` is replaced on success and left empty on failure.
  bool GetChangedBitmap(const CVSSVolume* volume, std::int64_t start, std::int64_t end, std::uint32_t bytesPerCluster,
                        std::unique_ptr<CChunkBitmap>* bitmap);
  // The clusters of every block that a store whose sequence lies in [start, end] left unprotected, over
  // the volume size rounded up to 16 MiB. `*bitmap` as above.
  bool GetUnprotectedBitmap(const CVSSVolume* volume, std::int64_t start, std::int64_t end,
                            std::uint32_t bytesPerCluster, std::unique_ptr<CChunkBitmap>* bitmap);

  // Marks in `clusters` every cluster that a set 16 KiB block of `blocks` overlaps (clipped at the
  // end of `clusters`), runs of set blocks at once, and empties `blocks`. `bytesPerCluster` > 0.
  static void ExpandBlockBitmap(CChunkBitmap* blocks, std::uint32_t bytesPerCluster, CChunkBitmap* clusters);

  // "{%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X}"
  static std::string FormatGuid(const vss::Guid& guid);
  // The structures' fields on standard output.
  static void DumpVolumeHeader(const unsigned char* header);
  static void DumpCatalogHeader(const unsigned char* block, std::int64_t offset);
  static void DumpStoreBlockHeader(const unsigned char* block);

 private:
  enum Buffer { kAligned, kCatalog, kStore, kZero, kBufferCount };
  // What a visitor of a chain's block asks for.
  enum class Step { kNext, kFail };
  // Reads the chain of 16 KiB blocks from `first` into `buffer`, calling `visit` with each block's
  // offset, and follows each block's next offset until one is 0. False after an error block when a
  // read fails, when the chain comes back to a block it has read (a corrupt disk), or when `visit`
  // fails.
  bool WalkChain(winsim::StorageHandle* handle, std::int64_t first, unsigned char* buffer, const char* function,
                 const std::function<Step(std::int64_t offset)>& visit);
  // Walks the catalog of the volume's storage volume and calls `onStore` with every type-3 entry whose
  // store is in the volume's own StoreSequence list, and that store's sequence number. False after an
  // error block when the storage volume is unavailable, a catalog block cannot be read, is all zero,
  // has another identifier, holds an entry of a type above 15, or when `onStore` fails.
  bool WalkStoreCatalog(const CVSSVolume* volume, const char* function,
                        const std::function<bool(const unsigned char* entry, std::int64_t sequence)>& onStore);

  // The entries of a catalog block just read: `onEntry` with each non-empty one and its type; a block
  // of another identifier fails after an error block and its dump, a type above 15 after an error block.
  Step VisitCatalogBlock(const unsigned char* block, std::int64_t offset, const char* function,
                         const std::function<bool(const unsigned char* entry, std::int64_t type)>& onEntry);
  // A store block just read: false after an error block and `emptyText` with its offset at `level`
  // when its first `tested` bytes are zero, or after an error block and its dump when its identifier
  // is another.
  bool CheckStoreBlock(const unsigned char* block, std::size_t tested, const char* function, int level,
                       const char* emptyText, std::int64_t offset);

  bool LoadVolumes();
  bool GetVolumePaths(const wchar_t* name, std::wstring* paths);
  bool LoadVolumeHeaders();
  bool PreloadCatalogInformation();
  bool PreloadType2(CVSSVolume* volume);

  bool MoveAndReadVolume(winsim::StorageHandle* handle, unsigned char* destination, std::int64_t offset,
                         std::uint32_t size);
  bool MoveVolumePointer(winsim::StorageHandle* handle, std::int64_t offset);
  bool ReadVolumeAligned(winsim::StorageHandle* handle, unsigned char* destination, std::int64_t offset,
                         std::uint32_t size);

  bool IsZero(const unsigned char* bytes, std::size_t size) const;
  bool HasVssIdentifier(const unsigned char* bytes) const;
  // The error block of the run log: "Plovvshadow.cpp", the caller's line, `function` and `error`.
  // (__builtin_LINE rather than std::source_location, which the fuzz tree's clang 14 lacks with this
  // standard library.)
  static void ErrorBlock(const char* function, winsim::WinError error, int line = __builtin_LINE());

  std::vector<std::unique_ptr<CVSSVolume>> volumes_;
  // Volumes dropped by the catalog preload after the storage links were made: kept alive, not
  // findable, so a volume whose storage they hold reads the same catalog and fails with its cause.
  std::vector<std::unique_ptr<CVSSVolume>> retired_;
  std::vector<std::unique_ptr<winsim::StorageHandle>> handles_;
  std::array<winsim::AlignedBuffer, kBufferCount> buffers_;
  // The error of the last failing call into the system, which the callers' error blocks show as the
  // last error (kErrorSuccess for failures of the structures themselves).
  winsim::WinError lastError_ = winsim::kErrorSuccess;
  vss::Guid vssIdentifier_ = vss::kVssIdentifier;
};

}  // namespace zirovad
