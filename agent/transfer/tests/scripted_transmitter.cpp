#include "agent/transfer/tests/scripted_transmitter.h"

#include <algorithm>

namespace transfer_test {

ScriptedTransmitter::ScriptedTransmitter(TransmitterScript script) : script_(std::move(script)) {}

void ScriptedTransmitter::SetScript(const TransmitterScript& script) {
  std::lock_guard<std::mutex> hold(lock_);
  script_ = script;
}

TransmitterScript ScriptedTransmitter::script() const {
  std::lock_guard<std::mutex> hold(lock_);
  return script_;
}

std::vector<std::string> ScriptedTransmitter::Calls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

std::size_t ScriptedTransmitter::CallCount(const std::string& name) const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), name));
}

std::vector<AsyncOverLapped*> ScriptedTransmitter::FlushBuffers() const {
  std::lock_guard<std::mutex> hold(lock_);
  return flushBuffers_;
}

ScriptedTransmitter::ReadLimit ScriptedTransmitter::lastReadLimit() const {
  std::lock_guard<std::mutex> hold(lock_);
  return readLimit_;
}

std::int32_t ScriptedTransmitter::GetState() const {
  std::lock_guard<std::mutex> hold(lock_);
  return script_.state;
}

std::pair<std::int64_t, std::int64_t> ScriptedTransmitter::GetProgress() {
  std::lock_guard<std::mutex> hold(lock_);
  return script_.progress;
}

std::string ScriptedTransmitter::GetError() const {
  std::lock_guard<std::mutex> hold(lock_);
  return script_.error;
}

void ScriptedTransmitter::RequestStop() {
  Record("RequestStop");
  stop_.store(true);
  wake_.Set();
}

bool ScriptedTransmitter::IsRunning() const {
  std::lock_guard<std::mutex> hold(lock_);
  return script_.running;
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
  script_.hashWriteFileUsable = false;
}

std::int32_t ScriptedTransmitter::Flush(AsyncOverLapped* buffer) {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.emplace_back("Flush");
  flushBuffers_.push_back(buffer);
  return script_.flushResult;
}

bool ScriptedTransmitter::SaveState(bool withBitmap) {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.emplace_back(withBitmap ? "SaveState(bitmap)" : "SaveState");
  return script_.saveStateResult;
}

bool ScriptedTransmitter::MarkPreserved() {
  Record("MarkPreserved");
  const bool earlier = preserved_.exchange(true);
  wake_.Set();
  return earlier;
}

void ScriptedTransmitter::Record(std::string call) {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.push_back(std::move(call));
}

}  // namespace transfer_test
