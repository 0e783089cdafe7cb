// CAppliance: the worker that talks to the appliance's management service, the only thread that
// does. Every poll period it asks for work items and queues them in the context; whenever a handler
// has posted a result it reports it; when the trigger event is set it queues the items of the local
// work item script. Its fields belong to its own thread; the context is what it shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "EndpointManager.h"
#include "management/context/management_context.h"
#include "management/context/thread_worker.h"
#include "protocol/connection/connection_settings.h"

// The named manual-reset event that makes the poller read the local script (it starts no poll).
inline constexpr wchar_t kManagementEventTriggerName[] = L"Global\\ManagementEventTrigger";

// The poller's waits, on the process clock; tests shorten them.
struct AppliancePollPeriods {
  std::chrono::milliseconds poll{std::chrono::seconds(60)};          // timer, re-armed after each poll
  std::chrono::milliseconds failureSleep{std::chrono::seconds(60)};  // after a report's transport failure
};

class CAppliance : public CThreadWorkerBase {
 public:
  explicit CAppliance(ManagementContext& context, AppliancePollPeriods periods = AppliancePollPeriods{});

  // A new checked connection (port check and ping) from the connection description, which is built
  // from `settings` on first use and reused afterwards until RebuildConnection; null on failure.
  std::shared_ptr<rezeze::EndpointManagerClient> GetClient(const ApplianceSettings& settings);
  // Replaces the description by one built from `settings` (empty when that fails).
  void RebuildConnection(const ApplianceSettings& settings);

  // One poll: get_work_items with the GUID and the perm, each item queued in arrival order.
  void HandlePollTimer();
  // Reports the oldest waiting result; removes it after a true or false answer, forgets its uuid
  // after true, and after a MIGRATION item reloads the settings and rebuilds the description. A
  // result that could not be sent (no client, or a refusal) waits for the next poll turn.
  void HandleWorkItemCompleted(const WorkItemCompleted& result);
  // Queues the items of the local work item script.
  void HandleScriptTrigger();

  bool connected() const { return connected_; }
  // True while a result that could not be sent waits for the next poll turn before it is resent.
  bool holdingResults() const { return holdResults_; }

 protected:
  // Waits on [stop, completed, poll timer, trigger], lowest index first, until the stop.
  std::uint32_t DoWork() override;

 private:
  // Logs "Could not contact appliance." and reloads the configuration once per loss of contact.
  void LostContact();

  const AppliancePollPeriods periods_;
  bool connected_ = true;
  // Set when a report found no client or was refused: the completed event stays out of the wait
  // until the poll timer has fired, so a refused result is resent once per poll turn.
  bool holdResults_ = false;
  std::optional<ConnectionSettings> connection_;
};
