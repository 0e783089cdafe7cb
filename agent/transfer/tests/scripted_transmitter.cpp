/*
 * Plays back scripted answers in place of a real transmitter and keeps the calls it receives for
 * the test to inspect. GetProgress moves to the next scripted pass, and GetState and GetError
 * answer from the pass it left current, so a poller that wants matching values calls GetProgress
 * first. One mutex guards the script, the pass counter and the recorded calls; the stop and
 * preserve flags are atomics paired with a wake event. The factory asks its callback for a script,
 * builds the transmitter and keeps it beside its request at the same index.
 */
#include "agent/transfer/tests/scripted_transmitter.h"

#include <algorithm>

namespace transfer_test {

namespace {

// Matching by prefix covers the recorded variants, such as "SaveState(bitmap)",
// "DeleteTransferBitmap(kept)" and "SaveSnapshotName(x)". rfind with position 0 compares at the
// start of the text only.
bool TouchesControlFiles(const std::string& call) {
  for (const char* prefix : {"CommitScratchFiles", "SaveState", "SetTransmitVolume", "SaveSnapshotName",
                             "DeleteStateFile", "DeleteTransferBitmap", "MarkPreserved"}) {
    if (call.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

ScriptedTransmitter::ScriptedTransmitter(TransmitterScript script) { SetScript(script); }

// Replaces the answers but not the history: recorded calls, flags and pass_ stay. After two
// GetProgress calls pass_ is 1, so a new list of passes is entered at its second entry.
void ScriptedTransmitter::SetScript(const TransmitterScript& script) {
  std::lock_guard<std::mutex> hold(lock_);
  script_ = script;
  fixed_ = {script.state, script.progress, script.error};
  runningChecksLeft_ = script.runningChecks;
}

TransmitterScript ScriptedTransmitter::script() const {
  std::lock_guard<std::mutex> hold(lock_);
  return script_;
}

std::vector<std::string> ScriptedTransmitter::Calls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

// Counts exact texts: "SaveState" does not include "SaveState(bitmap)".
std::size_t ScriptedTransmitter::CallCount(const std::string& name) const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), name));
}

std::vector<std::string> ScriptedTransmitter::ControlFileCalls() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> calls;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(calls), TouchesControlFiles);
  return calls;
}

std::vector<AsyncOverLapped*> ScriptedTransmitter::FlushBuffers() const {
  std::lock_guard<std::mutex> hold(lock_);
  return flushBuffers_;
}

ScriptedTransmitter::ReadLimit ScriptedTransmitter::lastReadLimit() const {
  std::lock_guard<std::mutex> hold(lock_);
  return readLimit_;
}

// pass_ starts at -1 and is raised to 0 here, so the first pass shows before and after the first
// GetProgress. With two passes, three GetProgress calls give entries 0, 1 and 1. The result refers
// into script_, so callers copy from it while they hold the lock.
const TransmitterPass& ScriptedTransmitter::CurrentPass() const {
  if (script_.passes.empty()) return fixed_;
  const std::size_t last = script_.passes.size() - 1;
  return script_.passes[std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(pass_, 0)), last)];
}

std::int32_t ScriptedTransmitter::GetState() const {
  std::lock_guard<std::mutex> hold(lock_);
  return CurrentPass().state;
}

std::pair<std::int64_t, std::int64_t> ScriptedTransmitter::GetProgress() {
  std::lock_guard<std::mutex> hold(lock_);
  ++pass_;
  return CurrentPass().progress;
}

std::string ScriptedTransmitter::GetError() const {
  std::lock_guard<std::mutex> hold(lock_);
  return CurrentPass().error;
}

void ScriptedTransmitter::RequestStop() {
  Record("RequestStop");
  // Record takes the lock itself, so it must not be held here. The flag is set before the event,
  // so a thread woken by the event already finds StopRequested true.
  stop_.store(true);
  wake_.Set();
}

// With runningChecks 2 the answers are true, true, false. A query uses up a check although the
// method is const, so extra calls shorten the run.
bool ScriptedTransmitter::IsRunning() const {
  std::lock_guard<std::mutex> hold(lock_);
  if (!script_.running) return false;
  if (runningChecksLeft_ < 0) return true;
  if (runningChecksLeft_ == 0) return false;
  --runningChecksLeft_;
  return true;
}

std::uint32_t ScriptedTransmitter::SetReadSpeedLimit(std::uint32_t fullMBps, std::uint32_t incrementalMBps,
                                                     bool isFull) {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.emplace_back("SetReadSpeedLimit");
  readLimit_ = {fullMBps, incrementalMBps, isFull};
  return isFull ? fullMBps : incrementalMBps;
}

bool ScriptedTransmitter::IsHashWriteFileUsable() {
  std::lock_guard<std::mutex> hold(lock_);
  return script_.hashWriteFileUsable;
}

void ScriptedTransmitter::MarkHashWriteFileFailed() {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.emplace_back("MarkHashWriteFileFailed");
  // Changes the script itself, so script() shows the failure too and it lasts until the next
  // SetScript.
  script_.hashWriteFileUsable = false;
}

std::int32_t ScriptedTransmitter::Flush(AsyncOverLapped* buffer) {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.emplace_back("Flush");
  // The pointer is noted whatever flushResult says; the buffer is neither read nor owned here.
  flushBuffers_.push_back(buffer);
  return script_.flushResult;
}

bool ScriptedTransmitter::SaveState(bool withBitmap) {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.emplace_back(withBitmap ? "SaveState(bitmap)" : "SaveState");
  return script_.saveStateResult;
}

void ScriptedTransmitter::DeleteTransferBitmap() {
  std::lock_guard<std::mutex> hold(lock_);
  // Either reason keeps the bitmap. The different text means CallCount("DeleteTransferBitmap")
  // counts real deletions only.
  const bool kept = preserved_.load() || !script_.hashWriteFileUsable;
  calls_.emplace_back(kept ? "DeleteTransferBitmap(kept)" : "DeleteTransferBitmap");
}

bool ScriptedTransmitter::MarkPreserved() {
  Record("MarkPreserved");
  // exchange returns the former value in one step, so among concurrent callers exactly one gets
  // false, the first.
  const bool earlier = preserved_.exchange(true);
  wake_.Set();
  return earlier;
}

void ScriptedTransmitter::Record(std::string call) {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.push_back(std::move(call));
}

ScriptedTransmitterFactory::ScriptedTransmitterFactory(ScriptFor scriptFor) : scriptFor_(std::move(scriptFor)) {}

// The lock is held while scriptFor_ and Make run, so neither may call made() or requests() on this
// factory. The request is moved away last because both of them read it.
std::shared_ptr<ITransmitter> ScriptedTransmitterFactory::MakeTransmitter(TransmitterRequest request) {
  std::lock_guard<std::mutex> hold(lock_);
  const TransmitterScript script = scriptFor_ ? scriptFor_(made_.size(), request) : TransmitterScript{};
  std::shared_ptr<ScriptedTransmitter> made = Make(script, request);
  made_.push_back(made);
  requests_.push_back(std::move(request));
  return made;
}

// The request is unused here; it is passed for subclasses that choose by it.
std::shared_ptr<ScriptedTransmitter> ScriptedTransmitterFactory::Make(TransmitterScript script,
                                                                      const TransmitterRequest&) {
  return std::make_shared<ScriptedTransmitter>(std::move(script));
}

std::vector<std::shared_ptr<ScriptedTransmitter>> ScriptedTransmitterFactory::made() const {
  std::lock_guard<std::mutex> hold(lock_);
  return made_;
}

std::vector<TransmitterRequest> ScriptedTransmitterFactory::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

}  // namespace transfer_test
