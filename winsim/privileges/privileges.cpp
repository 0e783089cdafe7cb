/*
 * Keeps a simulated token's privilege state in one mutex-guarded set of tables shared by the
 * process. A caller opens a token, looks up a name to get its LUID, then adjusts that LUID through
 * the token. Each of these steps looks for a scripted failure before its own checks. The enabled
 * set belongs to the process and not to a token, so a change made through one token shows in every
 * later IsEnabled call.
 */
#include "winsim/privileges/privileges.h"

#include <map>
#include <mutex>
#include <set>

namespace winsim::privileges {
namespace {

// The privilege names of a Windows token, with their well-known LUIDs.
constexpr struct {
  const wchar_t* name;
  std::uint32_t luid;
} kKnown[] = {
    {L"SeCreateTokenPrivilege", 2},   {L"SeAssignPrimaryTokenPrivilege", 3},
    {L"SeLockMemoryPrivilege", 4},    {L"SeIncreaseQuotaPrivilege", 5},
    {L"SeTcbPrivilege", 7},           {L"SeSecurityPrivilege", 8},
    {L"SeTakeOwnershipPrivilege", 9}, {L"SeLoadDriverPrivilege", 10},
    {L"SeSystemProfilePrivilege", 11}, {L"SeSystemtimePrivilege", 12},
    {L"SeBackupPrivilege", 17},       {L"SeRestorePrivilege", 18},
    {L"SeShutdownPrivilege", 19},     {L"SeDebugPrivilege", 20},
    {L"SeSystemEnvironmentPrivilege", 22}, {L"SeChangeNotifyPrivilege", 23},
    {L"SeManageVolumePrivilege", 28},
    {L"SeImpersonatePrivilege", 29},  {L"SeCreateGlobalPrivilege", 30},
};

// `m` guards the three tables and is not recursive: the public functions lock it, so the helpers
// they call must not.
struct State {
  std::mutex m;
  std::map<Step, WinError> failures;
  std::set<std::uint32_t> notHeld;
  std::set<std::uint32_t> enabled;
};
State& S() {
  static State state;
  return state;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i], y = b[i];
    // Folds ASCII letters only, 'A' (65) to 'a' (97); other characters must match exactly.
    if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x + 32);
    if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::uint32_t Find(std::wstring_view name) {
  for (const auto& k : kKnown)
    if (EqualsNoCase(name, k.name)) return k.luid;
  // 0 can mean "not found" because the lowest LUID in the table is 2.
  return 0;
}

}  // namespace

WinError OpenProcessToken(std::uint32_t access, Token* out) {
  *out = Token();
  std::lock_guard<std::mutex> lock(S().m);
  if (auto it = S().failures.find(Step::kOpenToken); it != S().failures.end()) return it->second;
  // A token with access 0 counts as closed, so an open must not succeed with it.
  if (access == 0) return kErrorAccessDenied;
  out->access_ = access;
  return kErrorSuccess;
}

WinError LookupPrivilegeValue(std::wstring_view name, Luid* out) {
  std::lock_guard<std::mutex> lock(S().m);
  if (auto it = S().failures.find(Step::kLookup); it != S().failures.end()) return it->second;
  std::uint32_t luid = Find(name);
  if (luid == 0) return kErrorNoSuchPrivilege;
  *out = Luid{luid, 0};
  return kErrorSuccess;
}

WinError AdjustTokenPrivileges(const Token& token, Luid privilege, bool enable, WinError* lastError) {
  *lastError = kErrorSuccess;
  std::lock_guard<std::mutex> lock(S().m);
  // A scripted failure is the return value, while `*lastError` stays at success.
  if (auto it = S().failures.find(Step::kAdjust); it != S().failures.end()) return it->second;
  if (!token.is_open()) return kErrorInvalidHandle;
  if ((token.access() & kTokenAdjustPrivileges) == 0) return kErrorAccessDenied;
  // This applies to disabling as well as enabling, and the enabled set is left alone. A caller has
  // to look at `*lastError` to tell this from a real change.
  if (S().notHeld.count(privilege.low) != 0) {
    *lastError = kErrorNotAllAssigned;
    return kErrorSuccess;
  }
  if (enable) S().enabled.insert(privilege.low);
  else S().enabled.erase(privilege.low);
  return kErrorSuccess;
}

bool IsEnabled(std::wstring_view name) {
  std::lock_guard<std::mutex> lock(S().m);
  return S().enabled.count(Find(name)) != 0;
}

void ScriptFailure(Step step, WinError error) {
  std::lock_guard<std::mutex> lock(S().m);
  S().failures[step] = error;
}

void ScriptNotHeld(std::wstring_view name) {
  std::lock_guard<std::mutex> lock(S().m);
  S().notHeld.insert(Find(name));
}

// Tokens opened earlier stay open, since their access is stored in the Token itself.
void ResetScript() {
  std::lock_guard<std::mutex> lock(S().m);
  S().failures.clear();
  S().notHeld.clear();
  S().enabled.clear();
}

}  // namespace winsim::privileges
