/*
 * Helpers shared by the cycle's steps: the stop check with its process-wide test hook, and the
 * conversion of ids to wide text for the control-file calls.
 */
#include "agent/cycle/cycle_state.h"

#include "common/text/text_convert.h"
#include "common/util/file_helpers.h"

namespace {

std::function<void(AgentMainResult)>& StopCheckHook() {
  static std::function<void(AgentMainResult)> hook;
  return hook;
}

}  // namespace

bool StopRequestedAt(const CycleState& state, AgentMainResult code) {
  // The hook runs before the event is read, so a test can signal the stop from inside it and have
  // this same check return true.
  if (StopCheckHook()) StopCheckHook()(code);
  return IsEventSignaled(state.stopEvent);
}

void SetStopCheckHookForTesting(std::function<void(AgentMainResult)> hook) { StopCheckHook() = std::move(hook); }

std::vector<std::wstring> VolumeIds(const std::vector<rezeze::Volume>& volumes) {
  std::vector<std::wstring> ids;
  ids.reserve(volumes.size());
  for (const rezeze::Volume& volume : volumes) ids.push_back(Utf8ToWide(ValidUtf8Copy(volume.uuid)));
  return ids;
}

std::wstring WideGuid(const CycleState& state) { return Utf8ToWide(ValidUtf8Copy(state.Guid())); }
