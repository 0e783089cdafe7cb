// A function table for tests that records every library call (name, printed arguments, whether an
// error came back, whether it has returned) and passes it on to another table: the real librerid.so
// or the in-process C layer. One recorder per process at a time; calls may come from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "agent/local_cache/rerid_api.h"

namespace lc_test {

struct ReridCall {
  std::string name;               // "rerid_write_batch"
  std::vector<std::string> args;  // numbers in decimal, const texts quoted, other pointers "ptr", "null"
  std::vector<std::uintptr_t> raw;  // the arguments' values (pointers as addresses)
  bool failed = false;            // an error handle came back
  bool returned = false;
  std::string Text() const;       // "name(arg, arg)"
};

class RecordingRerid {
 public:
  explicit RecordingRerid(const ReridApi& target);
  ~RecordingRerid();
  RecordingRerid(const RecordingRerid&) = delete;
  RecordingRerid& operator=(const RecordingRerid&) = delete;

  // The recording table; a function missing from the target stays missing here.
  const ReridApi& api() const { return api_; }
  // Makes api() the process's table while the recorder lives.
  void Install() const { SetReridApiForTesting(&api_); }

  std::vector<ReridCall> Calls() const;
  std::vector<std::string> Names() const;
  std::vector<ReridCall> CallsOf(const std::string& name) const;
  void Clear();
  // Waits until `name` was entered `count` times in all; false after `timeout`.
  bool WaitForCall(const std::string& name, std::size_t count, std::chrono::seconds timeout) const;

  // Used by the forwarding functions.
  std::size_t Begin(const char* name, std::vector<std::string> args, std::vector<std::uintptr_t> raw);
  void End(std::size_t index, bool failed);
  const ReridApi& target() const { return target_; }

 private:
  const ReridApi& target_;
  ReridApi api_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ReridCall> calls_;
};

// The table of the in-process C layer (only in test programs linked with it).
const ReridApi& InProcessRerid();

}  // namespace lc_test
