/*
 * Wraps a ReridApi function table so that tests can see which calls went through it. The
 * constructor fills api_ with forwarders, which log the call through Begin, run the real function
 * in target_, then store the outcome through End. The log is guarded by mutex_, and changed_ wakes
 * threads blocked in WaitForCall.
 */
#include "recording_rerid.h"

#include <stdexcept>
#include <type_traits>

namespace lc_test {
namespace {

// Plain function pointers carry no object, so the forwarders find their recorder here.
RecordingRerid* g_recorder = nullptr;

template <class T>
std::string Print(T value) {
  if constexpr (std::is_same_v<T, const char*>) {
    if (value == nullptr) return "null";
    std::string quoted = "\"";
    quoted += value;
    return quoted + '"';
  } else if constexpr (std::is_pointer_v<T>) {
    return value != nullptr ? "ptr" : "null";
  } else {
    return std::to_string(value);
  }
}

template <class T>
std::uintptr_t Raw(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<std::uintptr_t>(value);
  } else {
    return static_cast<std::uintptr_t>(value);
  }
}

// Member is a template argument, so table entries with the same signature still get their own Call
// and name.
template <auto Member, class R, class... A>
struct Forward {
  static inline const char* name = nullptr;
  static R Call(A... args) {
    // Logged before the real call, so a call that blocks is already visible to WaitForCall.
    const std::size_t index = g_recorder->Begin(name, {Print(args)...}, {Raw(args)...});
    if constexpr (std::is_void_v<R>) {
      (g_recorder->target().*Member)(args...);
      g_recorder->End(index, false);
    } else {
      R result = (g_recorder->target().*Member)(args...);
      bool failed = false;
      // Only a non-null rerid_error* counts as failure; other return types are logged as not
      // failed.
      if constexpr (std::is_same_v<R, rerid_error*>) failed = result != nullptr;
      g_recorder->End(index, failed);
      return result;
    }
  }
};

template <auto Member, class R, class... A>
auto Forwarder(R (*target)(A...), const char* name) -> R (*)(A...) {
  // A function absent from the target stays null in the recording table too.
  if (target == nullptr) return nullptr;
  Forward<Member, R, A...>::name = name;
  return &Forward<Member, R, A...>::Call;
}

}  // namespace

std::string ReridCall::Text() const {
  std::string text = name + "(";
  // Args {"ptr", "3"} give name(ptr, 3).
  for (std::size_t i = 0; i < args.size(); ++i) text += (i ? ", " : "") + args[i];
  return text + ")";
}

RecordingRerid::RecordingRerid(const ReridApi& target) : target_(target) {
  if (g_recorder != nullptr) throw std::logic_error("one RecordingRerid at a time");
  g_recorder = this;
#define VODUZO_RERID_RECORD(name) api_.name = Forwarder<&ReridApi::name>(target.name, "rerid_" #name);
  VODUZO_RERID_FUNCTIONS(VODUZO_RERID_RECORD)
#undef VODUZO_RERID_RECORD
  api_.loadError = target.loadError;
}

RecordingRerid::~RecordingRerid() {
  SetReridApiForTesting(nullptr);
  g_recorder = nullptr;
}

std::size_t RecordingRerid::Begin(const char* name, std::vector<std::string> args, std::vector<std::uintptr_t> raw) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({name, std::move(args), std::move(raw)});
  changed_.notify_all();
  return calls_.size() - 1;
}

void RecordingRerid::End(std::size_t index, bool failed) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clear() may have emptied the log while the call ran.
  if (index < calls_.size()) {
    calls_[index].failed = failed;
    calls_[index].returned = true;
  }
  changed_.notify_all();
}

std::vector<ReridCall> RecordingRerid::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingRerid::Names() const {
  std::vector<std::string> names;
  for (const ReridCall& call : Calls()) names.push_back(call.name);
  return names;
}

std::vector<ReridCall> RecordingRerid::CallsOf(const std::string& name) const {
  std::vector<ReridCall> found;
  // Calls() returns a copy, so moving elements out leaves the log intact.
  for (ReridCall& call : Calls()) {
    if (call.name == name) found.push_back(std::move(call));
  }
  return found;
}

void RecordingRerid::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

bool RecordingRerid::WaitForCall(const std::string& name, std::size_t count, std::chrono::seconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts calls that have begun, returned or not, including those logged before the wait; false
  // means the timeout passed first.
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const ReridCall& call : calls_) seen += call.name == name;
    return seen >= count;
  });
}

}  // namespace lc_test
