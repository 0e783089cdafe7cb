// The process token's privileges, as the stand-in for the token calls. Every known privilege is held
// and off until enabled; tests script failures of the three steps and privileges the token does not
// hold. Process-wide state behind a mutex; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "winsim/errors/win_error.h"

namespace winsim::privileges {

inline constexpr std::uint32_t kTokenAdjustPrivileges = 0x0020;
inline constexpr std::uint32_t kTokenQuery = 0x0008;

struct Luid {
  std::uint32_t low = 0;
  std::int32_t high = 0;
};

class Token {
 public:
  bool is_open() const { return access_ != 0; }
  std::uint32_t access() const { return access_; }

 private:
  friend WinError OpenProcessToken(std::uint32_t, Token*);
  std::uint32_t access_ = 0;
};

WinError OpenProcessToken(std::uint32_t access, Token* out);
// 1313 for a name that is no privilege.
WinError LookupPrivilegeValue(std::wstring_view name, Luid* out);
// Enables (or disables) one privilege. As on Windows, a privilege the token does not hold is not an
// error of the call: it returns 0 and sets `*lastError` to 1300; otherwise `*lastError` is 0.
WinError AdjustTokenPrivileges(const Token& token, Luid privilege, bool enable, WinError* lastError);
bool IsEnabled(std::wstring_view name);

enum class Step { kOpenToken, kLookup, kAdjust };
// Scripting, for tests: a step fails with `error` until ResetScript; a name is not held.
void ScriptFailure(Step step, WinError error);
void ScriptNotHeld(std::wstring_view name);
// Forgets the script and disables every privilege.
void ResetScript();

}  // namespace winsim::privileges
