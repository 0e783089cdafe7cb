// What the boot volume's transmitter sends around its volume pass: the hidden system partition of a
// two-partition install (CSysVolTransmitter, block by block over the same pool and completion port,
// without change detection), and the boot records (BootRecordTransfer: the MBR images, or the GPT
// dump files, the partition text and the GPT images). Everything runs on the owner's thread; the
// chunks of a dump file and the system partition's blocks complete on the completion port workers,
// which report failures to the owner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/sysinfo/system_info.h"
#include "agent/transfer/vol_transmitter_common.h"

class CChunkBitmap;
class newNTFS;

// The system partition as one more sender of the boot volume's transmitter (the owner): its blocks
// carry block number -1 and the owner, so the data channel sends them without digests, hash queue
// or local cache, and failures land in the owner's state and error text.
class CSysVolTransmitter : public CVolTransmitterCommon {
 public:
  // `volume`: an empty record whose object name is the system partition's device path.
  CSysVolTransmitter(CVolTransmitterCommon& owner, const VolumeEx& volume, const std::wstring& target,
                     std::uint64_t startOffset, std::uint32_t fullMBps, std::uint32_t incrementalMBps);
  ~CSysVolTransmitter() override;

  // Every used block, the remote target truncated to `truncateLength` + start offset when that is not
  // 0: 0, 2 interrupted, other failure.
  int Transmit(std::uint64_t truncateLength);
  std::unique_ptr<CChunkBitmap> BuildClusterBitmap();

  void AttachBuffer(AsyncOverLapped* buffer, std::int64_t block) override;
  bool IsCancelled() const override;

  // Never asked for blocks numbered -1; present for the owner interface.
  bool IsBlockChanged(std::int64_t, const unsigned char*, std::uint32_t, BlockDigest&) override { return true; }
  bool HasLocalCache() const override { return false; }
  bool WriteLocalCache(const BlockDigest&, const unsigned char*, std::uint32_t) override { return true; }
  std::int32_t QueueHash(AsyncOverLapped*, std::int64_t, const BlockDigest&) override { return 0; }
  void MarkBlockSent(std::int64_t) override {}

  // State, error text and stop are the owner's.
  std::int32_t GetState() const override { return owner_.GetState(); }
  void SetState(std::int32_t state) override { owner_.SetState(state); }
  std::string GetError() const override { return owner_.GetError(); }
  void AppendError(const std::string& text) override { owner_.AppendError(text); }
  void AppendErrorUnlessContains(const std::string& marker, const std::string& text) override {
    owner_.AppendErrorUnlessContains(marker, text);
  }
  void AppendErrorIfEmpty(const std::string& text) override { owner_.AppendErrorIfEmpty(text); }
  void RequestStop() override { owner_.RequestStop(); }

  const std::optional<VolumeGeometry>& geometry() const { return geometry_; }

 private:
  CVolTransmitterCommon& owner_;
  std::unique_ptr<newNTFS> reader_;
  std::optional<VolumeGeometry> geometry_;
};

class FileChunkSends;

// The boot volume transmitter's sends of the system partition and the boot records.
class BootRecordTransfer {
 public:
  // `owner`: the boot volume's transmitter; `baseName`: its control-file base name, which names its
  // remote image; `bootable`: the volume record is the boot volume.
  BootRecordTransfer(CVolTransmitterCommon& owner, const SystemInfo& info, std::string systemGuid,
                     std::string baseName, bool bootable);
  BootRecordTransfer(BootRecordTransfer&&) noexcept;
  ~BootRecordTransfer();

  // The system-partition pass runs: the flag, not cancelled, bootable, a two-partition install, and
  // an MBR boot disk or dumps that are due.
  bool IsSystemVolumePassDue(bool transmitSystemVolume) const;
  // The pass itself, with its lines and error texts: 0, 2 interrupted, other failure. The caller
  // sets the state.
  int TransmitSystemVolume(std::uint32_t fullMBps, std::uint32_t incrementalMBps);
  // The remote target, start offset and truncate length of the system partition's image.
  struct SystemTarget {
    std::string name;
    std::uint64_t startOffset = 0;
    std::uint64_t truncateLength = 0;
  };
  SystemTarget ChooseSystemTarget() const;

  // 0, 1 failure, 2 interrupted or the connection lost.
  int TransmitBootRecords();
  // Each chunk is read on the completion port and sent by a worker; it returns once every chunk
  // issued has been sent (or the owner is cancelled), so later sends over the same range land on top
  // and the source stays open for every read. False when a chunk could not be read or sent.
  bool sendFileToRemoteFile(const std::wstring& source, const std::string& remote, std::int64_t remoteStart,
                            std::int64_t sourceStart, std::int64_t length, bool truncateAfter);
  // The send's result (0 sent), or 1 when the data do not fit one transfer buffer.
  std::int32_t SendBufferToRemoteFile(const unsigned char* data, std::uint32_t length, const std::wstring& remote,
                                      std::int64_t position);
  void TruncateRemoteFile(const std::string& remote, std::int64_t length);

 private:
  // An image send whose failure fails the boot records; one too large for a buffer is skipped.
  std::int32_t SendImage(const std::vector<std::uint8_t>& image, std::size_t from, const std::string& remote,
                         std::int64_t position);
  bool IsGpt() const { return info_.installationLayout.isGpt; }

  CVolTransmitterCommon& owner_;
  const SystemInfo& info_;
  std::string systemGuid_;
  std::string baseName_;
  bool bootable_;
  // Lives as long as the owner's transfer, past any chunk still in flight after a cancel.
  std::unique_ptr<FileChunkSends> sends_;
  std::int32_t lastChunkFailure_ = 0;
};
