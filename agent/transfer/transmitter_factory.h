// The maker of a backup's transmitters: everything one volume's transmitter is built from, and the
// factory behind ITransmitter through which the backup job makes them (the real one builds
// AsyncVolumeTransmitter; the cycle's tests give scripted doubles). A factory is used on the backup
// cycle's thread; what it makes is the caller's, in shared ownership.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/change_detection/file_rules.h"
#include "agent/local_cache/local_cache.h"
#include "agent/sysinfo/system_info.h"
#include "agent/transfer/transmitter.h"
#include "common/snapshots/snapshot_listing.h"
#include "winsim/iocp/completion_port.h"

namespace writer_parser {
class CWriterHelper;
}

// One volume's transmitter as the run set-up asks for it.
struct TransmitterRequest {
  winsim::PortHandle port = 0;
  std::string systemGuid;
  VolumeEx volume;
  std::vector<SnapshotInfo> snapshots;  // the volume's records; empty: the live volume is read
  std::shared_ptr<const writer_parser::CWriterHelper> writerHelper;
  std::string previousSnapshotName;
  std::uint32_t flags = 0;
  IgnorePatterns ignorePatterns;
  std::uint32_t fullMBps = 0;
  std::uint32_t incrementalMBps = 0;
  // The transmitter keeps a reference: whoever holds the transmitter holds this too, until the
  // transmitter is destroyed (the job, then a keeper for one that outlived its job).
  std::shared_ptr<const SystemInfo> systemInfo;
  std::shared_ptr<LocalCache::ILocalCache> localCache;  // may be null
};

class ITransmitterFactory {
 public:
  virtual ~ITransmitterFactory() = default;
  // A transmitter whose thread has started.
  virtual std::shared_ptr<ITransmitter> MakeTransmitter(TransmitterRequest request) = 0;
};

// AsyncVolumeTransmitter, with the pass settings of the process's rezeze.cfg.
class VolumeTransmitterFactory final : public ITransmitterFactory {
 public:
  std::shared_ptr<ITransmitter> MakeTransmitter(TransmitterRequest request) override;
};
