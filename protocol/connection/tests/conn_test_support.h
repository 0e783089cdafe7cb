// Shared set-up of the connection tests: one folder per test process that stands as the agent's
// executable folder (certs/, rezeze.log, rezeze.cfg, permid.cfg), the agent log channel writing
// there, and an appliance stand-in whose CA the agent trusts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "appliance.h"
#include "connection_settings.h"

namespace conn_test {

// A loopback port in the appliance range (9090-10000) that is bound but not listening: a connection
// to it is refused, and no other process can take the port while the object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An integer socket option, and a time-out option in whole seconds, read back from a socket.
int SocketOption(int fd, int level, int name);
long TimeoutSeconds(int fd, int name);

class ConnTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  static const std::filesystem::path& Folder();
  static std::string LogText();
  static size_t Count(const std::string& text, const std::string& part);

  // Starts the stand-in and copies its CA into certs/ (or certs/self-signed/).
  testbed::ApplianceStandIn& StartAppliance(testbed::ApplianceOptions options = {}, bool selfSignedFolder = false);
  std::shared_ptr<ConnectionSettingsHolder> Settings(int port, bool selfSigned = false,
                                                     const std::string& host = "localhost");
  // A guarded client of the started stand-in's BackupManager with `attempts` reconnection attempts,
  // whose waits between them end at once.
  CSafeClient<BackupManagerClientEx> ManagerClient(int attempts);

 protected:
  std::unique_ptr<testbed::ApplianceStandIn> appliance_;
};

}  // namespace conn_test
