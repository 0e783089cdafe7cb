// ScriptedTransmitter: a double of ITransmitter for the backup cycle's tests. Its answers (state,
// progress, error, running flag, hash-file usability, flush and save results) come from a script the
// test sets; every call that acts on it is recorded by name ("Flush", "SaveState(bitmap)", ...), and
// it keeps a real stop flag, wake event and preserve mark. Owned by the test; safe from any thread,
// since the cycle polls it while the test changes its script.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/transfer/transmitter.h"

namespace transfer_test {

struct TransmitterScript {
  std::int32_t state = 3;  // kTransmitterCompleted
  std::pair<std::int64_t, std::int64_t> progress{0, 0};
  std::string error;
  bool running = false;
  bool hashWriteFileUsable = true;  // MarkHashWriteFileFailed clears it, as the real file does
  std::int32_t flushResult = 0;
  bool saveStateResult = true;
};

class ScriptedTransmitter : public ITransmitter {
 public:
  explicit ScriptedTransmitter(TransmitterScript script = {});

  void SetScript(const TransmitterScript& script);
  TransmitterScript script() const;
  // The recorded calls, oldest first, and how often one of them was made.
  std::vector<std::string> Calls() const;
  std::size_t CallCount(const std::string& name) const;
  // The buffers Flush was given, in order.
  std::vector<AsyncOverLapped*> FlushBuffers() const;
  bool preserved() const { return preserved_.load(); }
  // The last SetReadSpeedLimit call's arguments (fullMBps, incrementalMBps, isFull).
  struct ReadLimit {
    std::uint32_t fullMBps = 0, incrementalMBps = 0;
    bool isFull = false;
  };
  ReadLimit lastReadLimit() const;

  std::int32_t GetState() const override;
  std::pair<std::int64_t, std::int64_t> GetProgress() override;
  std::string GetError() const override;
  void RequestStop() override;
  bool StopRequested() const override { return stop_.load(); }
  const winsim::Event& WakeEvent() const override { return wake_; }
  bool IsRunning() const override;
  std::uint32_t SetReadSpeedLimit(std::uint32_t fullMBps, std::uint32_t incrementalMBps, bool isFull) override;
  bool IsHashWriteFileUsable() override;
  void MarkHashWriteFileFailed() override;
  std::int32_t Flush(AsyncOverLapped* buffer) override;
  void CommitScratchFiles() override { Record("CommitScratchFiles"); }
  bool SaveState(bool withBitmap) override;
  void SetTransmitVolume(bool value) override { Record(value ? "SetTransmitVolume(true)" : "SetTransmitVolume(false)"); }
  void SaveSnapshotName() override { Record("SaveSnapshotName"); }
  void DeleteStateFile() override { Record("DeleteStateFile"); }
  void DeleteTransferBitmap() override { Record("DeleteTransferBitmap"); }
  bool MarkPreserved() override;

 private:
  void Record(std::string call);

  mutable std::mutex lock_;  // guards everything below but the atomics and the event
  TransmitterScript script_;
  std::vector<std::string> calls_;
  std::vector<AsyncOverLapped*> flushBuffers_;
  ReadLimit readLimit_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> preserved_{false};
  winsim::Event wake_{winsim::Event::ResetMode::kManual, false};
};

}  // namespace transfer_test
