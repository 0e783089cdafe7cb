// ScriptedTransmitter: a double of ITransmitter for the backup cycle's tests. Its answers (state,
// progress and error per monitor pass, running flag, hash-file usability, flush and save results)
// come from a script the test sets; every call that acts on it is recorded by name ("Flush",
// "SaveState(bitmap)", "SaveSnapshotName(<name>)", ...), and it keeps a real stop flag, wake event and
// preserve mark. ScriptedTransmitterFactory makes them for the cycle and records what it was asked.
// Owned by the test (the factory's through shared ownership); safe from any thread, since the cycle
// polls them while the test changes their scripts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/transfer/transmitter.h"
#include "agent/transfer/transmitter_factory.h"

namespace transfer_test {

// What the transmitter shows during one monitor pass.
struct TransmitterPass {
  std::int32_t state = 3;  // kTransmitterCompleted
  std::pair<std::int64_t, std::int64_t> progress{0, 0};
  std::string error;
};

struct TransmitterScript {
  std::int32_t state = 3;  // kTransmitterCompleted
  std::pair<std::int64_t, std::int64_t> progress{0, 0};
  std::string error;
  // Each GetProgress call (the monitor's first look at the transmitter in a pass) moves to the next
  // of these, the last one staying; empty: the three values above throughout.
  std::vector<TransmitterPass> passes;
  bool running = false;
  // With `running`: IsRunning answers true for this many more calls, then false; -1: for ever.
  std::int32_t runningChecks = -1;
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
  // The recorded calls that touch the control files or the preserve mark, in order.
  std::vector<std::string> ControlFileCalls() const;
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
  void SaveSnapshotName(const std::string& name) override { Record("SaveSnapshotName(" + name + ")"); }
  void DeleteStateFile() override { Record("DeleteStateFile"); }
  // As the real one: the bitmap stays under the mark or a failed hash write file ("(kept)").
  void DeleteTransferBitmap() override;
  bool MarkPreserved() override;

 private:
  void Record(std::string call);
  const TransmitterPass& CurrentPass() const;  // under the lock

  mutable std::mutex lock_;  // guards everything below but the atomics and the event
  TransmitterScript script_;
  TransmitterPass fixed_;
  std::int64_t pass_ = -1;
  mutable std::int32_t runningChecksLeft_ = -1;
  std::vector<std::string> calls_;
  std::vector<AsyncOverLapped*> flushBuffers_;
  ReadLimit readLimit_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> preserved_{false};
  winsim::Event wake_{winsim::Event::ResetMode::kManual, false};
};

// Makes a ScriptedTransmitter for each request, with the script `scriptFor` gives (the request's
// index in the order of the calls, the request), and keeps both.
class ScriptedTransmitterFactory : public ITransmitterFactory {
 public:
  using ScriptFor = std::function<TransmitterScript(std::size_t index, const TransmitterRequest& request)>;
  explicit ScriptedTransmitterFactory(ScriptFor scriptFor = {});

  std::shared_ptr<ITransmitter> MakeTransmitter(TransmitterRequest request) override;

  // Made so far, in order; the requests they were made for.
  std::vector<std::shared_ptr<ScriptedTransmitter>> made() const;
  std::vector<TransmitterRequest> requests() const;

 protected:
  // The transmitter for `request`; a test's subclass may give a subclass of its own.
  virtual std::shared_ptr<ScriptedTransmitter> Make(TransmitterScript script, const TransmitterRequest& request);

 private:
  mutable std::mutex lock_;
  ScriptFor scriptFor_;
  std::vector<std::shared_ptr<ScriptedTransmitter>> made_;
  std::vector<TransmitterRequest> requests_;
};

}  // namespace transfer_test
