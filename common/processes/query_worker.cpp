/*
 * Answers type and name queries on a separate thread, because such a query can block without end.
 * SafeNtQueryObject puts a job in the worker's slot, signals it and waits for a limited time; the
 * worker runs the query with its own copies and puts an answer back. If none arrives, the caller
 * marks the slot abandoned, lets go of the thread and forgets the slot, so the next query creates
 * a fresh pair. The slot's lock settles who owns the duplicated handle at each moment.
 */
#include "common/processes/query_worker.h"

#include <cstring>
#include <cwctype>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/logging/log_manager.h"
#include "winsim/process/current_process.h"
#include "winsim/text/utf.h"

namespace handles = winsim::handles;

namespace {

constexpr std::uint32_t kShutdownWaitMs = 1000;

// Holds what the worker needs by value or shared ownership, so a late worker does not depend on
// the caller's objects. The duplicate is a bare handle whose owner changes when the job is taken.
struct Job {
  std::shared_ptr<handles::IHandleSource> source;
  handles::Handle duplicate;
  std::size_t bufferSize;
  SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX entry;
  std::vector<std::pair<std::wstring, std::wstring>> driveMap;
  bool typeUnknown;
};

struct Answer {
  HandleCheckResult result;
  std::vector<std::uint8_t> buffer;
};

// One worker's mailbox. The worker keeps it alive, so an abandoned worker never touches the
// caller's memory: it finds `abandoned` set, closes the duplicate it was given and ends.
struct Slot {
  // Guards the four fields at the end of the slot; the events are used outside it.
  std::mutex lock;
  winsim::Event request{winsim::Event::ResetMode::kAuto, false};
  winsim::Event done{winsim::Event::ResetMode::kAuto, false};
  winsim::Event ended{winsim::Event::ResetMode::kManual, false};
  bool quit = false;
  bool abandoned = false;
  std::optional<Job> job;
  std::optional<Answer> answer;
};

struct WorkerState {
  // Taken before a slot's lock. The worker takes only the slot's lock, so the two cannot deadlock.
  std::mutex lock;
  // Null while no usable worker exists; the next query then starts one.
  std::shared_ptr<Slot> slot;
  std::thread thread;
};

WorkerState& State() {
  static WorkerState* state = new WorkerState();  // never destroyed: abandoned workers may outlive main
  return *state;
}

// Cuts the text to N - 1 characters and terminates it, so a path array of 260 keeps at most 259.
template <size_t N>
void CopyText(wchar_t (&target)[N], const std::wstring& text) {
  size_t count = std::min(text.size(), N - 1);
  text.copy(target, count);
  target[count] = L'\0';
}

// The counted text the source wrote into `buffer`, or nullopt when it does not lie inside it.
std::optional<std::wstring> ReadUnicodeString(const std::vector<std::uint8_t>& buffer) {
  if (buffer.size() < sizeof(handles::UNICODE_STRING)) return std::nullopt;
  handles::UNICODE_STRING header;
  std::memcpy(&header, buffer.data(), sizeof header);
  // Handled before the range check, since an empty string may come with a null pointer.
  if (header.Length == 0) return std::wstring();
  auto start = reinterpret_cast<const std::uint8_t*>(header.Buffer);
  if (start < buffer.data() || start + header.Length > buffer.data() + buffer.size()) return std::nullopt;
  // Length counts bytes: "File" has a Length of 8 and gives 4 units. The detour through UTF-16 is
  // needed where wchar_t is wider than two bytes.
  std::u16string utf16(header.Length / 2, u'\0');
  std::memcpy(utf16.data(), start, utf16.size() * sizeof(char16_t));
  try {
    return winsim::Utf16ToWide(utf16);
  } catch (const winsim::TextCodecError&) {
    return std::nullopt;
  }
}


// The query itself, as the worker runs it.
Answer RunQuery(const Job& job) {
  Answer answer;
  answer.buffer.assign(job.bufferSize, 0);
  HandleCheckResult& result = answer.result;
  result.reason = Included;
  result.HandleValue = job.entry.HandleValue;
  result.UniqueProcessId = job.entry.UniqueProcessId;
  result.GrantedAccess = job.entry.GrantedAccess;
  std::uint32_t length = static_cast<std::uint32_t>(answer.buffer.size());
  std::uint32_t returned = 0;

  // Skipped when the detector already knows the type; it passes on only "File" in that case, so
  // the name query below is reached for files alone.
  if (job.typeUnknown) {
    std::optional<std::wstring> type;
    if (job.source->HasQueryObject() &&
        job.source->QueryObject(job.duplicate, handles::kObjectTypeInformation, answer.buffer.data(), length,
                                &returned) == handles::kStatusSuccess)
      type = ReadUnicodeString(answer.buffer);
    if (!type) {
      result.reason = ErrorTypeInformation;
      return answer;
    }
    CopyText(result.typeName, *type);
    if (std::wstring(result.typeName) != L"File") {
      result.reason = SkipByType;
      return answer;
    }
  }

  std::optional<std::wstring> name;
  if (job.source->QueryObject(job.duplicate, handles::kObjectNameInformation, answer.buffer.data(), length,
                              &returned) == handles::kStatusSuccess)
    name = ReadUnicodeString(answer.buffer);
  if (!name) {
    result.reason = ErrorNameInformation;
    return answer;
  }
  if (name->empty()) {
    result.reason = EmptyName;
    return answer;
  }
  CopyText(result.path, *name);
  std::wstring path = result.path;
  for (const auto& [drive, device] : job.driveMap) {
    if (device.size() >= 260 || !StartsWithIgnoringCase(path, device)) continue;
    // The prefix has to end at a separator: "\Device\HarddiskVolume1" also begins
    // "\Device\HarddiskVolume10\a", but the next character there is "0", so that drive is passed
    // over.
    if (path.size() <= device.size() || path[device.size()] != L'\\') continue;
    // For "C:" and "\Device\HarddiskVolume2", the name "\Device\HarddiskVolume2\a.txt" becomes
    // "C:\a.txt", and the reason stays Included.
    CopyText(result.path, drive + path.substr(device.size()));
    return answer;
  }
  // No drive matched; the path keeps the device form.
  result.reason = ReplacePath;
  return answer;
}

void WorkerLoop(std::shared_ptr<Slot> slot) {
  if (winsim::WinError error = winsim::RaiseCurrentThreadPriority())
    CLogManager::GetInstance().LogWarning(kLogToFile, L"Cannot set priority thread: 0x%08x!\n", error);
  for (;;) {
    slot->request.Wait(winsim::kInfinite);
    std::optional<Job> job;
    {
      std::lock_guard<std::mutex> hold(slot->lock);
      // Checked before the job is taken, so a worker told to quit leaves the duplicate to the
      // caller.
      if (slot->quit) break;
      // Emptying the slot marks the job as taken; the caller reads this on a time-out to decide
      // who closes the duplicate.
      job.swap(slot->job);
    }
    if (!job) {
      slot->done.Set();
      continue;
    }
    Answer answer = RunQuery(*job);
    {
      // Storing the answer and giving up exclude each other under this lock: either the caller
      // finds the answer, or the worker sees the abandonment and closes the duplicate.
      std::lock_guard<std::mutex> hold(slot->lock);
      if (slot->abandoned) {
        job->source->CloseHandle(job->duplicate);  // handed over when the caller gave up
        break;
      }
      slot->answer = std::move(answer);
    }
    slot->done.Set();
  }
  slot->ended.Set();
}

}  // namespace

bool StartsWithIgnoringCase(const std::wstring& text, const std::wstring& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::towlower(text[i]) != std::towlower(prefix[i])) return false;
  return true;
}

// On false the request's result is left as the caller set it.
bool SafeNtQueryObject(QueryRequest& request, std::uint32_t timeoutMs) {
  WorkerState& state = State();
  // Held during the wait as well, so queries run one at a time, and time spent queuing here is not
  // part of timeoutMs.
  std::lock_guard<std::mutex> hold(state.lock);
  if (!state.slot) {
    auto slot = std::make_shared<Slot>();
    try {
      state.thread = std::thread(WorkerLoop, slot);
    } catch (const std::system_error& error) {
      static std::once_flag once;
      std::call_once(once, [&] {
        CLogManager::GetInstance().LogError(kLogToFile, L"SafeNtQueryObject failed to create thread: 0x%08x!\n",
                                            error.code().value());
      });
      return false;
    }
    state.slot = std::move(slot);
  }
  Slot& slot = *state.slot;
  {
    std::lock_guard<std::mutex> mailbox(slot.lock);
    slot.job = Job{request.source, request.duplicate, request.buffer ? request.buffer->size() : kQueryBufferSize,
                   request.entry, request.driveMap, request.typeUnknown};
    slot.answer.reset();
  }
  // A leftover signal from an earlier job is removed before the worker is woken; resetting after
  // the wake-up could erase the new answer's signal.
  slot.done.Reset();
  slot.request.Set();
  // The outcome of the wait is ignored, because the presence of an answer decides.
  slot.done.Wait(timeoutMs);
  {
    std::lock_guard<std::mutex> mailbox(slot.lock);
    if (slot.answer) {  // answered (possibly just as the wait ended)
      request.result = slot.answer->result;
      if (request.buffer != nullptr) *request.buffer = std::move(slot.answer->buffer);
      slot.answer.reset();
      return true;
    }
    // The query hangs: leave the worker to end on its own. When it holds the job it closes the
    // duplicate itself; a worker that never took it ends at once and the caller keeps the duplicate.
    bool workerHasJob = !slot.job.has_value();
    slot.abandoned = true;
    slot.quit = true;
    slot.job.reset();
    if (workerHasJob) request.duplicate = handles::kNoHandle;
  }
  // Wakes a worker that had not taken the job so that it sees quit; one inside a query notices the
  // abandonment when the query returns.
  slot.request.Set();
  // Needed before a new thread is assigned to this member: assigning over a joinable std::thread
  // ends the program.
  state.thread.detach();
  state.slot.reset();
  return false;
}

void ShutDownQueryWorker() {
  WorkerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (!state.slot) return;
  {
    std::lock_guard<std::mutex> mailbox(state.slot->lock);
    state.slot->quit = true;
    state.slot->job.reset();
  }
  state.slot->request.Set();
  // The wait is bounded so that a stuck worker cannot hold up the end of a walk. Once ended is set
  // the thread has left its loop and the join is short; otherwise it is detached and keeps its
  // slot alive itself.
  if (state.slot->ended.Wait(kShutdownWaitMs) == winsim::kWaitObject0) state.thread.join();
  else state.thread.detach();
  state.slot.reset();
}
