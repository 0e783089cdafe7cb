// Registrator: the machine's registration mode, server settings and identity at the appliance,
// read from rezeze.cfg ("default") and the restricted permid.cfg ("permid"), the guarded control
// client built from them, and the getUuid / isRegistered / registerProtectedSystem calls. One
// object serves one backup cycle on one thread; the clients it makes may outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backup_manager_client_ex.h"
#include "common/config/config_file.h"
#include "connection_settings.h"
#include "redact.h"
#include "safe_client.h"
#include "winsim/sync/sync.h"

enum RegistrationMode : int { None = 0, DirectToCloud = 1, Appliance = 2 };

std::wstring GetSecureConfigPath();

class Registrator {
 public:
  static constexpr std::int32_t kDefaultAllowedRetries = 64;
  static constexpr std::uint32_t kDefaultSocketTimeout = 300;

  explicit Registrator(CConfigFile& mainConfig);

  CConfigFile* LoadSecureConfig(bool create);
  std::optional<std::string> GetPermId();
  bool SetPermId(const std::string& permId);
  bool RemoveLocalCacheCredentials();

  RegistrationMode GetRegistrationMode();
  // SERVER, PORT and GUID are set, and a PERMID is known unless the mode is Appliance.
  bool IsConfigured();
  bool IsDirectToCloud() { return GetRegistrationMode() == DirectToCloud; }
  std::optional<std::string> ResolveServer();
  std::optional<std::string> FindServerInLogs();
  std::optional<std::string> GetServerAddress();
  std::optional<std::uint16_t> GetPort();
  std::int32_t GetAllowedRetries();
  std::uint32_t GetSocketTimeout();
  bool UseSelfSignedCertificates();

  CSafeClient<BackupManagerClientEx> CreateSafeClient(const winsim::Event* stopEvent);
  bool Connect(const winsim::Event* stopEvent);
  CSafeClient<BackupManagerClientEx> GetSafeClient() const { return client_; }

  std::optional<std::string> FetchGuid();
  // GUID of rezeze.cfg; when it is empty, the appliance's getUuid answer, stored and saved. None when
  // there is no GUID, the save fails, or the GUID is no safe file-name component (it names files).
  std::optional<std::string> GetGuid();
  std::optional<bool> CallIsRegistered(const std::string& permission);
  std::optional<bool> CheckRegistration();
  std::optional<std::string> CallRegisterProtectedSystem(const rezeze::ProtectedSystem& system);
  bool StorePermIdFromRegistration(const std::string& id);
  std::optional<bool> RegisterProtectedSystem(const rezeze::ProtectedSystem& system);

 private:
  // Hides the stored identity secrets in a text bound for the log.
  std::string Redacted(std::string text);

  CConfigFile& main_;
  CConfigFile* secure_ = nullptr;
  bool secureUnrestricted_ = false;  // permid.cfg exists but could not be restricted
  std::shared_ptr<ConnectionSettingsHolder> settings_ = std::make_shared<ConnectionSettingsHolder>();
  CSafeClient<BackupManagerClientEx> client_;
};

// True for a host name of letters, digits and hyphens in dot-separated labels, or an IP address.
bool IsValidServerAddress(const std::string& text);

// The appliance's device encryption passphrase, asked with the process-wide client lock held for this
// one call; none (after its WARN line) when the call fails or the handle is empty.
std::optional<std::string> RequestDeviceEncryptionPassphrase(const CSafeClient<BackupManagerClientEx>& client);
