/*
 * Reads a machine's registration state from two settings files, builds the control client from it
 * and carries out the registration. Which of REGID, PERMID and SERVER are set decides the mode,
 * and the mode decides the certificate handling, the need for a PERMID and how a registration
 * answer is judged. Connect has to succeed before the appliance can be asked anything, because
 * those calls share one client handle. A server address, GUID or PERMID learned on the way is
 * saved for later runs.
 */
#include "registrator.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/config/setting_names.h"
#include "common/format/win_format.h"
#include "common/http/auth_token.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/restricted_file/restricted_file.h"
#include "common/text/base64.h"
#include "common/text/text_convert.h"
#include "common/util/file_name_component.h"
#include "common/util/server_in_log.h"
#include "common/util/stop_aware_wait.h"
#include "winsim/files/file_system.h"
#include "winsim/paths/state_file.h"

namespace fs = std::filesystem;

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

// Makes an empty setting and an empty appliance answer both count as no value.
std::optional<std::string> NonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Releases the client lock however the call ends.
template <class F>
auto WithClient(const CSafeClient<BackupManagerClientEx>& handle, F&& f) {
  ClientLock<BackupManagerClientEx> client(handle);
  // Lets f assume a live client. CheckRegistration and RegisterProtectedSystem use this helper
  // outside a try block too, so they can throw when Connect has not succeeded.
  if (client.get() == nullptr) throw std::runtime_error("no appliance connection");
  return f(*client.get());
}

// Replaces a file that cannot be restricted in place (another name links to it, or its path is a
// symbolic link) by a restricted copy of its bytes, committed whole: on any failure the file stays as
// it was. Only a regular file is copied (a FIFO planted at the path must not block the read).
bool ReplaceWithRestrictedCopy(const std::string& path) {
  winsim::FileStatus status;
  if (winsim::CurrentFileSystem().Stat(path, &status) != 0 || status.kind != winsim::FileKind::regular) return false;
  const std::optional<std::string> bytes = winsim::ReadWholeFile(path);
  if (!bytes) return false;
  return winsim::ReplaceFileWhole(path, *bytes, {.mode = 0600}).ok();
}

// A numeric connection setting: its key, the start of the line that rejects its text, the parse the
// line names, and the accepted range (the range of that parse: int, long long, unsigned 32 bits).
struct NumberSetting {
  const char* key;
  const wchar_t* complaint;
  const char* parse;
  std::int64_t min;
  std::int64_t max;
};
constexpr NumberSetting kPortSetting{setting::kPort, L"Cannot understand port", "stoi", INT_MIN, INT_MAX};
constexpr NumberSetting kAllowedRetriesSetting{setting::kAllowedRetries, L"Cannot understand allowed_retries", "stoll",
                                               LLONG_MIN, LLONG_MAX};
constexpr NumberSetting kSocketTimeoutSetting{"SOCKET_TIMEOUT_TIME", L"Cannot socket timeout", "stoul", 0, UINT32_MAX};

// The setting's number; nothing when it is empty or cannot be read (logged with the reason).
std::optional<std::int64_t> ReadNumberSetting(const CConfigFile& config, const NumberSetting& setting) {
  const IntegerSetting read = config.GetIntegerIn(setting.key, setting.min, setting.max);
  if (read.status == IntegerSetting::Status::kValid) return read.value;
  // An absent setting is normal: the caller falls back without a log line.
  if (read.status == IntegerSetting::Status::kAbsent) return std::nullopt;
  const std::string parse = setting.parse;
  // The reason is built from the parse name: a port text "abc" judged invalid is logged as "Cannot
  // understand port: abc (invalid stoi argument)".
  const std::string reason =
      read.status == IntegerSetting::Status::kInvalid ? "invalid " + parse + " argument" : parse + " argument out of range";
  Log().LogRaw(kLogToFile, L"%s: %S (%S)\r\n", setting.complaint, voduzo::EscapeOutsideText(config.GetValue(setting.key)),
               reason);
  return std::nullopt;
}

}  // namespace

std::wstring GetSecureConfigPath() { return GetModuleDirectory() + L"permid.cfg"; }

// Tries the text as an IPv4 or IPv6 address first, then by host-name rules, one label per round.
// For "a.example" the rounds cover positions 0 to 1 and 2 to 9, and the second ends at the text's
// size, which means success. A trailing dot leaves an empty last label and is refused. No name
// lookup takes place.
bool IsValidServerAddress(const std::string& text) {
  unsigned char address[16];
  if (inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1) return true;
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    const std::size_t length = end - start;
    // The length test comes first because an empty label has no first or last character: for ".a"
    // start and end are both 0, and end - 1 would wrap round.
    if (length == 0 || length > 63 || text[start] == '-' || text[end - 1] == '-') return false;
    for (std::size_t i = start; i < end; ++i) {
      if (!std::isalnum(static_cast<unsigned char>(text[i])) && text[i] != '-') return false;
    }
    if (end == text.size()) return true;
    start = end + 1;
  }
}

Registrator::Registrator(CConfigFile& mainConfig) : main_(mainConfig) {}

// Secrets are replaced before escaping, since escaping could change a secret's characters and hide
// it from the search. The PERMID is covered only once permid.cfg has been loaded; this method does
// not load it.
std::string Registrator::Redacted(std::string text) {
  text = RedactSecret(std::move(text), main_.GetValue(setting::kRegId));
  if (secure_ != nullptr) text = RedactSecret(std::move(text), secure_->GetValue(setting::kPermId));
  return voduzo::EscapeOutsideText(text);
}

// Loads permid.cfg once and keeps the result in secure_. A missing file is created, with
// restricted access, only when create is true; otherwise the result is null. After a failed load
// secure_ stays null, so the next call tries again.
CConfigFile* Registrator::LoadSecureConfig(bool create) {
  if (secure_ != nullptr) return secure_;
  const std::string path = WideToUtf8(GetSecureConfigPath());
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) {
    if (!create || !CreateFileWithRestrictedDacl(Utf8ToWide(path))) return nullptr;
  } else if (!ApplyRestrictedDaclToPath(Utf8ToWide(path)) && !ReplaceWithRestrictedCopy(path)) {
    // The file is still loaded after this, so a PERMID already in it can be used; the flag only
    // stops SetPermId from writing a new one.
    secureUnrestricted_ = true;
    Log().LogError(kLogToFile, L"%s cannot be restricted to administrators.\r\n", Utf8ToWide(path));
  }
  CConfigFile& secure = CConfigFile::GetInstance("permid", "permid.cfg");
  if (secure.Load()) secure_ = &secure;
  return secure_;
}

std::optional<std::string> Registrator::GetPermId() {
  CConfigFile* secure = LoadSecureConfig(false);
  if (secure == nullptr) return std::nullopt;
  return NonEmpty(secure->GetValue(setting::kPermId));
}

bool Registrator::SetPermId(const std::string& permId) {
  CConfigFile* secure = LoadSecureConfig(true);
  if (secure == nullptr) return false;
  if (secureUnrestricted_) {
    Log().LogError(kLogToFile, L"The PERMID is not stored: %s is readable by others.\r\n", GetSecureConfigPath());
    return false;
  }
  secure->SetValue(setting::kPermId, permId);
  return secure->Sync();
}

// Needs no check of secureUnrestricted_, as it only takes secrets out. Without a permid.cfg it
// returns false and creates none.
bool Registrator::RemoveLocalCacheCredentials() {
  CConfigFile* secure = LoadSecureConfig(false);
  if (secure == nullptr) return false;
  secure->RemoveValue(setting::kLocalCacheUserName);
  secure->RemoveValue(setting::kLocalCachePassword);
  return secure->Sync();
}

// A REGID or PERMID outweighs SERVER: a machine with both SERVER and PERMID is DirectToCloud, and
// only SERVER alone gives Appliance. The mode is worked out anew on each call, so it can change as
// soon as one of these settings does.
RegistrationMode Registrator::GetRegistrationMode() {
  if (main_.HasNonEmptyValue(setting::kRegId) || GetPermId()) return DirectToCloud;
  if (main_.HasNonEmptyValue(setting::kServer)) return Appliance;
  return None;
}

bool Registrator::IsConfigured() {
  for (const char* key : {setting::kServer, setting::kPort, setting::kGuid})
    if (!main_.HasNonEmptyValue(key)) return false;
  // SERVER is known to be set here, so the mode cannot be None; what this turns away is a machine
  // with a REGID but no PERMID yet.
  return GetRegistrationMode() == Appliance || GetPermId().has_value();
}

// Tries three sources in order: the stored SERVER, the vault URL from a token requested with the
// REGID, and the agent's log files. The last two apply only in DirectToCloud mode, and their
// result is stored as SERVER, so the next call can return at the first step.
std::optional<std::string> Registrator::ResolveServer() {
  if (std::optional<std::string> server = NonEmpty(main_.GetValue(setting::kServer))) return server;
  const std::string regId = main_.GetValue(setting::kRegId);
  if (GetRegistrationMode() != DirectToCloud) return std::nullopt;
  if (std::optional<TokenValues> payload = RequestAuthToken(regId, main_.GetValue("AUTH_URL"))) {
    const std::string vault = GetVaultUrl(*payload);
    main_.SetValue(setting::kServer, vault);
    main_.Sync();
    return vault;
  }
  Log().LogWarning(kLogToFile, L"Failed to use REGID to retrieve vault URL, try to find SERVER in logs.\r\n");
  std::optional<std::string> found = FindServerInLogs();
  if (!found) return std::nullopt;
  main_.SetValue(setting::kServer, *found);
  // With the REGID gone and no PERMID stored, GetRegistrationMode answers Appliance from here on,
  // because SERVER has just been set.
  main_.RemoveValue(setting::kRegId);
  main_.Sync();
  return found;
}

// Goes through rezeze.log and then rezeze.0.log to rezeze.4.log and stops at the first valid
// address. A file that cannot be opened, or that yields no usable address, is skipped and does not
// end the search.
std::optional<std::string> Registrator::FindServerInLogs() {
  std::vector<std::wstring> names{L"rezeze.log"};
  for (unsigned n = 0; n <= 4; ++n) names.push_back(L"rezeze." + std::to_wstring(n) + L".log");
  for (const std::wstring& name : names) {
    const std::wstring path = GetModuleDirectory() + name;
    Log().LogWarning(kLogToFile, L"Looking for SERVER in %s\r\n", path);
    std::ifstream in(WideToUtf8(path), std::ios::binary);
    if (!in) {
      Log().LogWarning(kLogToFile, L"Failed to open %s, file skipped.\r\n", path);
      continue;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string server = FindServerInLogText(text.str());
    if (server.empty()) continue;
    // The address is kept for good: take nothing that is not an address.
    if (!IsValidServerAddress(server)) {
      Log().LogWarning(kLogToFile, L"Ignoring SERVER text that is not an address: %S.\r\n",
                       voduzo::EscapeOutsideText(server));
      continue;
    }
    Log().LogWarning(kLogToFile, L"Found SERVER: %S.\r\n", server);
    return server;
  }
  Log().LogWarning(kLogToFile, L"Failed to find non-empty SERVER in logs.\r\n");
  return std::nullopt;
}

// SITE_LICENSE, when set, outweighs SERVER and carries the address in Base64.
std::optional<std::string> Registrator::GetServerAddress() {
  const std::string license = main_.GetValue("SITE_LICENSE");
  if (!license.empty()) return Base64Decode(license);
  return NonEmpty(main_.GetValue(setting::kServer));
}

std::optional<std::uint16_t> Registrator::GetPort() {
  const std::optional<std::int64_t> port = ReadNumberSetting(main_, kPortSetting);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port & 0xFFFF);
}

std::int32_t Registrator::GetAllowedRetries() {
  const std::optional<std::int64_t> read = ReadNumberSetting(main_, kAllowedRetriesSetting);
  if (!read) return kDefaultAllowedRetries;
  // Keeps the low 32 bits of the 64-bit number: 10 stays 10, while 4294967295 becomes -1 and ends
  // at the default of 64 below.
  const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(*read));
  if (value >= 0) return value;
  // A negative budget would mean reconnecting almost for ever under the client lock.
  Log().LogWarning(kLogToFile, L"Negative allowed_retries %S ignored; using %d.\r\n",
                   voduzo::EscapeOutsideText(main_.GetValue(setting::kAllowedRetries)), kDefaultAllowedRetries);
  return kDefaultAllowedRetries;
}

std::uint32_t Registrator::GetSocketTimeout() {
  const std::optional<std::int64_t> value = ReadNumberSetting(main_, kSocketTimeoutSetting);
  if (!value) return kDefaultSocketTimeout;
  // Seconds become milliseconds in a signed 32-bit socket option.
  constexpr std::uint32_t kLargest = INT_MAX / 1000;
  // The limit is 2147483 seconds: times 1000 it gives 2147483000, which still fits under
  // 2147483647. A setting of 3000000 is cut to 2147483.
  if (*value > kLargest) {
    Log().LogWarning(kLogToFile, L"Socket timeout %S is too long; using %u.\r\n",
                     voduzo::EscapeOutsideText(main_.GetValue("SOCKET_TIMEOUT_TIME")), kLargest);
    return kLargest;
  }
  return static_cast<std::uint32_t>(*value);
}

// Appliance mode always means self-signed. In the other modes USE_SELF_SIGNED decides, in any
// letter case: "True" counts, "1" does not.
bool Registrator::UseSelfSignedCertificates() {
  if (GetRegistrationMode() == Appliance) return true;
  std::string text = main_.GetValue("USE_SELF_SIGNED");
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text == "true";
}

// Checks the port, the address and the settings in that order and gives an empty handle at the
// first that is missing. The holder settings_ is shared with the clients made here, so a second
// call also replaces what an earlier client's factory reads when it next connects.
CSafeClient<BackupManagerClientEx> Registrator::CreateSafeClient(const winsim::Event* stopEvent) {
  const std::optional<std::uint16_t> port = GetPort();
  if (!port) {
    Log().LogError(kLogToFile, L"%S configuration is missing\r\n", setting::kPort);
    return CSafeClient<BackupManagerClientEx>();
  }
  const std::optional<std::string> address = GetServerAddress();
  if (!address) {
    Log().LogError(kLogToFile, L"%S configuration is missing\r\n", setting::kServer);
    return CSafeClient<BackupManagerClientEx>();
  }
  std::optional<ConnectionSettings> settings = MakeConnectionSettings(*address, *port, UseSelfSignedCertificates());
  if (settings) {
    if (main_.HasNonEmptyValue(setting::kSocketTimeout)) settings->SetSocketTimeout(static_cast<std::int32_t>(GetSocketTimeout()));
    const std::int32_t retries = GetAllowedRetries();
    // A count of 0 is not passed on; it leaves allowedRetries as MakeConnectionSettings made it.
    if (retries != 0) settings->allowedRetries = retries;
  }
  const bool made = settings.has_value();
  settings_->Set(std::move(settings));
  if (!made) return CSafeClient<BackupManagerClientEx>();
  return CreateBackupManagerSafeClient(settings_, StopAwareWait(stopEvent));
}

// Handles given out earlier by GetSafeClient keep their old client alive, as they share its
// ownership.
bool Registrator::Connect(const winsim::Event* stopEvent) {
  client_ = CreateSafeClient(stopEvent);
  return static_cast<bool>(client_);
}

// The InvalidOperation handler must stand before the general one, which would otherwise catch it.
// The general one also takes WithClient's missing-connection exception. An empty answer gives none
// without a log line.
std::optional<std::string> Registrator::FetchGuid() {
  try {
    return NonEmpty(WithClient(client_, [](BackupManagerClientEx& c) { return c.getUuid(); }));
  } catch (const rezeze::InvalidOperation& e) {
    Log().LogWarning(kLogToFile, L"getUuid failed: %S\r\n", Redacted(e.what()));
  } catch (const std::exception& e) {
    Log().LogWarning(kLogToFile, L"getUuid exception: %S\r\n", Redacted(e.what()));
  }
  return std::nullopt;
}

std::optional<std::string> Registrator::GetGuid() {
  // The GUID names the agent's files ("<GUID>_*.bin"), so it must stay one file-name component.
  auto usable = [](const std::string& guid, const wchar_t* source) {
    if (IsSafeFileNameComponent(guid)) return true;
    Log().LogWarning(kLogToFile, L"The GUID %s is refused: \"%S\" cannot be part of a file name.\r\n", source,
                     voduzo::EscapeOutsideText(guid));
    return false;
  };
  if (std::optional<std::string> guid = NonEmpty(main_.GetValue(setting::kGuid))) {
    // A stored GUID that fails the check ends the call; the appliance is not asked for another.
    if (!usable(*guid, L"of rezeze.cfg")) return std::nullopt;
    return guid;
  }
  Log().LogWarning(kLogToFile, L"This protected system doesn't have a GUID\r\n");
  std::optional<std::string> guid = FetchGuid();
  if (!guid || !usable(*guid, L"from the appliance")) return std::nullopt;
  main_.SetValue(setting::kGuid, *guid);
  if (!main_.Sync()) return std::nullopt;
  return guid;
}

// The permission is not sent by this call. It is passed in only so that it can be hidden in the
// error text.
std::optional<bool> Registrator::CallIsRegistered(const std::string& permission) {
  try {
    return WithClient(client_, [](BackupManagerClientEx& c) { return c.isRegistered(); });
  } catch (const rezeze::InvalidOperation& e) {
    Log().LogWarning(kLogToFile, L"isRegistered failed: %S\r\n", Redacted(RedactSecret(e.what(), permission)));
  } catch (const std::exception& e) {
    Log().LogWarning(kLogToFile, L"isRegistered exception: %S\r\n", Redacted(RedactSecret(e.what(), permission)));
  }
  return std::nullopt;
}

// A REGID without a PERMID gives false at once, with no call. Otherwise true or false is the
// appliance's answer, and none means that the call failed. The identity must be on the client
// before isRegistered, which takes no arguments.
std::optional<bool> Registrator::CheckRegistration() {
  const std::optional<std::string> permId = GetPermId();
  if (GetRegistrationMode() == DirectToCloud && !permId) return false;
  const std::string guid = main_.GetValue(setting::kGuid);
  WithClient(client_, [&](BackupManagerClientEx& c) {
    c.SetUuid(guid);
    if (permId) c.SetPerm(*permId);
    return 0;
  });
  return CallIsRegistered(permId.value_or(""));
}

std::optional<std::string> Registrator::CallRegisterProtectedSystem(const rezeze::ProtectedSystem& system) {
  try {
    return NonEmpty(WithClient(client_, [&](BackupManagerClientEx& c) { return c.registerProtectedSystem(system); }));
  } catch (const rezeze::InvalidOperation& e) {
    Log().LogWarning(kLogToFile, L"registerProtectedSystem failed: %S\r\n", Redacted(e.what()));
  } catch (const std::exception& e) {
    Log().LogWarning(kLogToFile, L"registerProtectedSystem exception: %S\r\n", Redacted(e.what()));
  }
  return std::nullopt;
}

// The REGID leaves memory first, but rezeze.cfg is saved only after permid.cfg has taken the
// PERMID. If storing the PERMID fails, this method does not save the removal.
bool Registrator::StorePermIdFromRegistration(const std::string& id) {
  main_.RemoveValue(setting::kRegId);
  if (!SetPermId(id)) return false;
  return main_.Sync();
}

// Judges the answer by mode. Appliance mode succeeds only when the answer repeats the GUID that
// was sent; DirectToCloud takes any non-empty answer as the new PERMID, and the result then tells
// whether it was stored. None means that the call failed or the answer was empty.
std::optional<bool> Registrator::RegisterProtectedSystem(const rezeze::ProtectedSystem& system) {
  const std::string guid = main_.GetValue(setting::kGuid);
  const std::string regId = main_.GetValue(setting::kRegId);
  WithClient(client_, [&](BackupManagerClientEx& c) {
    c.SetUuid(guid);
    c.SetReg(regId);
    return 0;
  });
  const std::optional<std::string> id = CallRegisterProtectedSystem(system);
  if (!id) return std::nullopt;
  const RegistrationMode mode = GetRegistrationMode();
  if (mode == Appliance && *id == guid) {
    Log().LogRaw(kLogToFile, L"Local registration with guid: %S\r\n", voduzo::EscapeOutsideText(*id));
    return true;
  }
  if (mode == DirectToCloud) {
    Log().LogRaw(kLogToFile, L"Cloud registration succeeded\r\n");
    // The client gets the PERMID before it is stored, so it has it even when saving fails.
    WithClient(client_, [&](BackupManagerClientEx& c) {
      c.SetPerm(*id);
      return 0;
    });
    return StorePermIdFromRegistration(*id);
  }
  Log().LogWarning(kLogToFile, L"Cannot register protected system: uuid=%S, reg_id=%S, result=%S\r\n", guid, "redacted",
                   Redacted(*id));
  return false;
}

std::optional<std::string> RequestDeviceEncryptionPassphrase(const CSafeClient<BackupManagerClientEx>& client) {
  try {
    ClientLock<BackupManagerClientEx> lock(client);
    if (lock.get() == nullptr) {
      Log().LogWarning(kLogToFile, L"Failed to get device encryption passphrase: %S\r\n",
                       std::string("no appliance connection"));
      return std::nullopt;
    }
    // Passes the answer on without the NonEmpty step that the GUID and registration calls use.
    return lock->getDeviceEncryptionPassphrase();
  } catch (const std::exception& e) {
    Log().LogWarning(kLogToFile, L"Failed to get device encryption passphrase: %S\r\n",
                     voduzo::EscapeOutsideText(e.what()));
  } catch (...) {
    // Reached by thrown values that do not derive from std::exception and so have no text to log.
    Log().LogWarning(kLogToFile, L"Failed to get device encryption passphrase: %S\r\n", std::string("unknown error"));
  }
  return std::nullopt;
}
