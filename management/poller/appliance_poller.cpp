/*
 * Runs one loop that waits for a stop, a finished result, the poll timer or a trigger, and serves
 * one of them per turn. Items from the appliance or the local script go into the context's queue,
 * and results come back out of the context to be reported. A result leaves the context only once
 * the appliance has answered; until then holdResults_ or a sleep spaces out the attempts. Polls
 * and reports share one connection description, which is replaced after a migration has been
 * reported.
 */
#include "management/poller/appliance_poller.h"

#include <thrift/Thrift.h>

#include <exception>
#include <string>
#include <vector>

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "management/context/work_item_script.h"
#include "winsim/clock/clock.h"
#include "winsim/errors/win_error.h"
#include "winsim/sync/machine_event.h"

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

// The text of a transport or protocol failure, as the log lines show it.
std::string FailureText(const apache::thrift::TException& e) {
  const char* text = e.what();
  // A null or empty what() gets a fixed text, so the log line still names a failure.
  return (text == nullptr || *text == '\0') ? std::string("Default TException.") : voduzo::EscapeOutsideText(text);
}

std::uint32_t Milliseconds(std::chrono::milliseconds period) {
  // A negative period becomes 0; cast directly, -5 would turn into a wait of 4294967291 ms.
  return period.count() <= 0 ? 0u : static_cast<std::uint32_t>(period.count());
}

}  // namespace

CAppliance::CAppliance(ManagementContext& context, AppliancePollPeriods periods)
    : CThreadWorkerBase(context), periods_(periods) {}

std::shared_ptr<rezeze::EndpointManagerClient> CAppliance::GetClient(const ApplianceSettings& settings) {
  // A failed build leaves connection_ empty, so the next call tries again with the settings it is
  // given.
  if (!connection_) connection_ = MakeConnectionSettings(settings.server, settings.port, settings.useSelfSigned);
  if (!connection_) return nullptr;
  return connection_->CreateEndpointManagerClient();
}

void CAppliance::RebuildConnection(const ApplianceSettings& settings) {
  connection_ = MakeConnectionSettings(settings.server, settings.port, settings.useSelfSigned);
}

void CAppliance::LostContact() {
  // The flag starts true, so even a first attempt that fails is logged. Later failures stay quiet
  // until a client has been obtained again, which sets it back to true.
  if (!connected_) return;
  Log().LogWarning(kLogToFile, L"Could not contact appliance. \r\n");
  context_.ReloadConfiguration();
  connected_ = false;
}

void CAppliance::HandlePollTimer() {
  // Settings that could not be read are not defaults to connect with: the turn is skipped.
  const std::optional<ApplianceSettings> settings = context_.GetApplianceSettings();
  if (!settings) return;
  std::shared_ptr<rezeze::EndpointManagerClient> client = GetClient(*settings);
  if (!client) {
    LostContact();
    return;
  }
  connected_ = true;
  std::vector<rezeze::WORK_ITEM> items;
  // InvalidOperation is caught ahead of TException, the base of Thrift's exceptions; in the other
  // order its Why and What would not reach the log. Either failure counts as an empty answer, and
  // clearing drops items read before it.
  try {
    client->get_work_items(items, settings->permId, context_.GetGuidText());
  } catch (const rezeze::InvalidOperation& e) {
    Log().LogWarning(kLogToFile, L"CAppliance::HandlePollTimer: get_work_items InvalidOperation: %S. (%ld) \r\n",
                     voduzo::EscapeOutsideText(e.Why), static_cast<long>(e.What));
    items.clear();
  } catch (const apache::thrift::TException& e) {
    Log().LogWarning(kLogToFile, L"CAppliance::HandlePollTimer: get_work_items TException: %S. \r\n", FailureText(e));
    items.clear();
  }
  // Counts what was sent, before known uuids are turned away: with "known" queued earlier, an
  // answer of x, known, y logs 3 and queues two.
  Log().LogInfo(kLogToFile, L"Got work items from appliance: %ld. \r\n", static_cast<long>(items.size()));
  for (const rezeze::WORK_ITEM& item : items) context_.QueueWorkItem(item);
}

void CAppliance::HandleWorkItemCompleted(const WorkItemCompleted& result) {
  const std::optional<ApplianceSettings> settings = context_.GetApplianceSettings();
  if (!settings) {
    // The result is still waiting, so without the hold the completed event could wake the loop
    // again at once.
    holdResults_ = true;
    return;
  }
  std::shared_ptr<rezeze::EndpointManagerClient> client = GetClient(*settings);
  if (!client) {
    // The result stays first; it is tried again at the next poll turn, not at once.
    LostContact();
    holdResults_ = true;
    return;
  }
  connected_ = true;
  bool ok = false;
  try {
    ok = client->complete_work_item(settings->permId, result.job_uuid, result);
  } catch (const rezeze::InvalidOperation& e) {
    Log().LogWarning(kLogToFile,
                     L"CAppliance::HandleWorkItemCompleted: complete_work_item InvalidOperation: %S. (%ld) \r\n",
                     voduzo::EscapeOutsideText(e.Why), static_cast<long>(e.What));
    holdResults_ = true;
    return;
  } catch (const apache::thrift::TException& e) {
    Log().LogWarning(kLogToFile, L"CAppliance::HandleWorkItemCompleted: complete_work_item: %S. \r\n",
                     FailureText(e));
    // Drops this reference to the client before the long sleep. holdResults_ stays false on this
    // path, so the completed event remains in the wait and the result can be resent without a poll
    // in between.
    client.reset();
    winsim::Sleep(Milliseconds(periods_.failureSleep));
    return;
  }
  client.reset();
  if (ok) context_.ForgetWorkItem(result);
  Log().LogInfo(kLogToFile, L"Appliance returned %s on completed item. \r\n", ok ? L"True" : L"False");
  // Takes no argument, so `result` must be the entry PeekCompleted gave, still at the head of the
  // queue.
  context_.RemoveCompleted();
  if (result.job_type == rezeze::WorkItemType::MIGRATION) {
    // Polls from now on go to the server the migration wrote; the report went to the one that issued it.
    context_.ReloadConfiguration();
    if (const std::optional<ApplianceSettings> moved = context_.GetApplianceSettings()) {
      RebuildConnection(*moved);
    } else {
      connection_.reset();  // built from the settings of the next turn that can read them
    }
  }
}

void CAppliance::HandleScriptTrigger() {
  for (const rezeze::WORK_ITEM& item : ReadWorkItemScript()) context_.QueueWorkItem(item);
}

std::uint32_t CAppliance::DoWork() {
  // The try encloses the whole loop: an exception that escapes a handler ends the worker, not just
  // one turn, and the thread returns 0 as it does after a stop.
  try {
    const std::optional<winsim::Event> stop = context_.GetStopEvent();
    const std::optional<winsim::Event> completed = context_.GetCompletedEvent();
    const winsim::WaitableTimer timer;
    const winsim::Event trigger = winsim::OpenOrCreateMachineEvent(kManagementEventTriggerName);
    // Stands in the completed event's place while results are held back: never set.
    const winsim::Event held(winsim::Event::ResetMode::kManual, false);
    // The first poll comes one full period after the start, not at once.
    timer.SetRelative(periods_.poll);
    for (;;) {
      // The list is built anew each turn to pick up holdResults_. Swapping in `held` instead of
      // leaving the slot out keeps the timer at index 2 and the trigger at 3, which the branches
      // below rely on.
      const std::uint32_t result =
          (stop && completed)
              ? winsim::WaitAny({*stop, holdResults_ ? held : *completed, timer.event(), trigger}, winsim::kInfinite)
              : winsim::kWaitFailed;
      if (result == 0) break;
      if (result == 1) {
        // `oldest` owns the result during the call, which still reads job_type after
        // RemoveCompleted. Null means nothing is waiting.
        if (std::unique_ptr<WorkItemCompleted> oldest = context_.PeekCompleted()) HandleWorkItemCompleted(*oldest);
      } else if (result == 2) {
        HandlePollTimer();
        // Released only after the poll, so a refused result goes out again behind it: complete,
        // get, complete.
        holdResults_ = false;
        // Armed when the poll is done, so its duration adds to the period: with 60 s and a poll of
        // 5 s, polls start 65 s apart.
        timer.SetRelative(periods_.poll);
      } else if (result == 3) {
        // Reset first: a trigger set while the script is read is served at the next turn.
        trigger.Reset();
        HandleScriptTrigger();
      } else {
        // When an event is missing no wait took place and the last system error would be
        // unrelated, so the invalid handle code is logged instead.
        Log().LogError(kLogToFile, L"CAppliance::DoWork: WaitForMultipleObjects returned %lu. (0x%08lx) \r\n",
                       result, (stop && completed) ? LastSystemError() : winsim::kErrorInvalidHandle);
        break;
      }
    }
  } catch (const std::exception& e) {
    Log().LogError(kLogToFile, L"CAppliance::DoWork: threw an exception: %S. Last error: 0x%08lx. \r\n",
                   voduzo::EscapeOutsideText(e.what()), LastSystemError());
  } catch (...) {
    Log().LogError(kLogToFile, L"CAppliance::DoWork: threw an unexpected exception. Last error: 0x%08lx. \r\n",
                   LastSystemError());
  }
  return 0;
}
