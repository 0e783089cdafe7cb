/*
 * Runs one background thread per Start that sends a ping through the shared client handle each
 * time the interval runs out, and ends when the caller's event or its own stop event is set. Start
 * builds a fresh Shared block and gives the thread its own share of it. Stop sets ownStop, waits
 * for finished, and then either joins the thread or lets it go. Ping errors raised by Thrift are
 * logged and the loop continues, while other exceptions end the thread.
 */
#include "conn_keep_alive.h"

#include <thrift/Thrift.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "winsim/clock/clock.h"

using namespace std::chrono;

namespace {

struct ScriptedFailure {
  std::mutex lock;
  CConnKeepAlive::FailurePoint point = CConnKeepAlive::FailurePoint::kNone;
  std::string what;
};
// The object is never deleted, so it can still be used while other statics are being destroyed.
ScriptedFailure& Scripted() {
  static ScriptedFailure* failure = new ScriptedFailure;
  return *failure;
}

// No caller passes kNone, so the default state never matches and nothing is thrown until a test
// sets a point.
void RaiseWhenScripted(CConnKeepAlive::FailurePoint point) {
  ScriptedFailure& failure = Scripted();
  std::lock_guard<std::mutex> hold(failure.lock);
  if (failure.point == point) throw std::runtime_error(failure.what);
}

}  // namespace

void CConnKeepAlive::SetFailureForTesting(FailurePoint point, std::string what) {
  ScriptedFailure& failure = Scripted();
  std::lock_guard<std::mutex> hold(failure.lock);
  failure.point = point;
  failure.what = std::move(what);
}

CConnKeepAlive::CConnKeepAlive(const winsim::Event* callerStop, CSafeClient<BackupManagerClientEx> client,
                               std::uint32_t intervalSeconds)
    : client_(std::move(client)), dueTime_(-static_cast<std::int64_t>(intervalSeconds) * 10'000'000) {
  RaiseWhenScripted(FailurePoint::kCreate);
  if (callerStop != nullptr) callerStop_ = *callerStop;
}

CConnKeepAlive::~CConnKeepAlive() { Stop(); }

void CConnKeepAlive::Start() {
  if (started_) return;
  RaiseWhenScripted(FailurePoint::kStart);
  // Fresh state per run: a thread given up on by an earlier Stop keeps its own.
  running_ = std::make_shared<Shared>();
  running_->callerStop = callerStop_;
  running_->client = client_;
  // Turns negative 100 ns units into milliseconds: 60 seconds is stored as -600,000,000 and
  // becomes 60,000 ms here.
  running_->interval = milliseconds(-dueTime_ / 10'000);
  thread_ = std::thread(ThreadPing, running_);
  // Set only once the thread exists; if creating it throws, Stop and the destructor see nothing to
  // end.
  started_ = true;
}

void CConnKeepAlive::Stop() {
  if (!started_) return;
  running_->ownStop.Set();
  const std::uint32_t result = running_->finished.Wait(stopWaitMs_);
  if (result == winsim::kWaitObject0) {
    // ThreadPing sets finished as its last act, so this join has almost nothing left to wait for.
    thread_.join();
  } else {
    CLogManager::GetInstance().LogWarning(kLogToFile, L"CConnKeepAlive::Stop: WaitForSingleObject returned %lu. (0x%08lx)\r\n",
                                          result, 0);
    // The ping may be cut off mid-call by its own ending; the stream cannot be trusted after it.
    if (BackupManagerClientEx* client = client_.get()) client->MarkForReconnect();
    // A std::thread that is still joinable ends the process when destroyed or assigned over, so it
    // must be let go here. The pinger keeps its own share of Shared after the reset below.
    thread_.detach();
  }
  running_.reset();
  started_ = false;
}

void CConnKeepAlive::Ping(Shared& shared) {
  // The lock may be held for a long call; keep watching for the stop while waiting for it.
  for (;;) {
    ClientLock<BackupManagerClientEx> client(shared.client, milliseconds(100));
    if (client.held()) {
      if (client.get() == nullptr) return;
      // Without this, a ping that has to reconnect would sit out its reconnect waits even after
      // Stop has set ownStop.
      BackupManagerClientEx::ScopedExtraStop watchOwnStop(shared.ownStop);
      client->ping("Ping");
      return;
    }
    if (shared.ownStop.Wait(0) == winsim::kWaitObject0) return;
    if (shared.callerStop && shared.callerStop->Wait(0) == winsim::kWaitObject0) return;
  }
}

void CConnKeepAlive::ThreadPing(const std::shared_ptr<Shared>& shared) {
  CLogManager& log = CLogManager::GetInstance();
  // Stands in for the caller's event when there is none: never set.
  const winsim::Event never(winsim::Event::ResetMode::kManual, false);
  // The order matters: the loop below reads index 0 as the caller's stop and index 1 as our own.
  const std::vector<winsim::Event> waitSet{shared->callerStop.value_or(never), shared->ownStop, shared->finished};
  try {
    winsim::SteadyClock::time_point due = winsim::SteadyClock::now() + shared->interval;
    for (;;) {
      const auto left = duration_cast<milliseconds>(due - winsim::SteadyClock::now()).count();
      // An overdue ping gives a negative remainder, which becomes a wait of zero, so the stop
      // events are still looked at before the next ping.
      const std::uint32_t result = winsim::WaitAny(waitSet, left > 0 ? static_cast<std::uint32_t>(left) : 0);
      if (result == 0 || result == 1) break;
      if (result != winsim::kWaitTimeout) {
        throw std::runtime_error(voduzo::WinFormat("WaitForMultipleObjects failed. (0x%08lx)", result));
      }
      // With a 60 second interval, a ping that takes 25 seconds is followed by the next one 35
      // seconds after it ends.
      due = winsim::SteadyClock::now() + shared->interval;  // re-armed before the ping
      try {
        Ping(*shared);
      } catch (const apache::thrift::TException& e) {
        const char* text = e.what();
        log.LogWarning(kLogToFile, L"ThreadPing: ping TException: %S. \r\n",
                       voduzo::EscapeOutsideText(text != nullptr && *text ? text : "Default TException."));
      }
    }
  } catch (const std::exception& e) {
    log.LogError(kLogToFile, L"CConnKeepAlive::ThreadPing: %S \r\n", voduzo::EscapeOutsideText(e.what()));
  } catch (...) {
    log.LogError(kLogToFile, L"CConnKeepAlive::ThreadPing: threw an unexpected exception. Last error: 0x%08lx. \r\n",
                 errno);
  }
  // Reached on every path, since both handlers above fall through to it; without it Stop would
  // wait its full time.
  shared->finished.Set();
}
