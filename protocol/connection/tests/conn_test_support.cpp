#include "conn_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/config/config_file.h"
#include "common/logging/log_manager.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/module/module.h"

namespace conn_test {

// Binds a loopback port but never listens on it, so connections are refused while the port stays
// taken. If 9090 is in use, the same socket is tried on 9091, and so on.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  for (int port = 9090; port <= 10000; ++port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      port_ = port;
      return;
    }
  }
  ::close(fd_);
  throw std::runtime_error("no free port in 9090-10000");
}

RefusingPort::~RefusingPort() { ::close(fd_); }

int SocketOption(int fd, int level, int name) {
  // Stays -1 when the query fails, so a failed read does not look like an option set to 0.
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

long TimeoutSeconds(int fd, int name) {
  timeval value{};
  socklen_t size = sizeof value;
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, name, &value, &size), 0);
  return value.tv_sec;
}

const std::filesystem::path& ConnTest::Folder() {
  // The machine root too, so nothing lands in the shared default root.
  static const testbed::TempMachineRoot folder;
  return folder.path();
}

void ConnTest::SetUp() {
  // The static initialiser runs once per process, so the log mark is placed only before the first
  // case.
  static const bool ready = [] {
    std::filesystem::create_directories(Folder() / "certs");
    winsim::SetExecutableFolderForTesting(Folder().string());
    CLogManager& log = CLogManager::GetInstance();
    log.SelectChannel(kChannelAgent);
    log.EnableFileLog();
    log.SetVerbose(true);
    log.LogInfo(kLogToFile, L"Connection tests\r\n");
    log.MarkLogPosition();  // each case truncates the log back to here
    return true;
  }();
  ASSERT_TRUE(ready);
  // Each case starts from an empty folder state, also when the cases share one process: no settings
  // instances or files, no trusted certificates, an empty log.
  CConfigFile::ReleaseAll();
  for (const char* name : {"rezeze.cfg", "permid.cfg"}) std::filesystem::remove(Folder() / name);
  std::filesystem::remove_all(Folder() / "certs");
  std::filesystem::remove_all(Folder() / "appliance");
  std::filesystem::create_directories(Folder() / "certs");
  CLogManager::GetInstance().TruncateLogToMark();
}

void ConnTest::TearDown() {
  if (appliance_) appliance_->Stop();
}

std::string ConnTest::LogText() { return testbed::ReadAll(Folder() / "rezeze.log"); }

size_t ConnTest::Count(const std::string& text, const std::string& part) {
  // The search resumes after each match, so overlaps are not counted: "aa" is found twice in
  // "aaaa". The part must not be empty, or the search would never advance.
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

testbed::ApplianceStandIn& ConnTest::StartAppliance(testbed::ApplianceOptions options, bool selfSignedFolder) {
  if (options.stateDir.empty()) options.stateDir = Folder() / "appliance";
  appliance_ = std::make_unique<testbed::ApplianceStandIn>(options);
  appliance_->Start();
  std::filesystem::path certs = Folder() / "certs";
  if (selfSignedFolder) certs /= "self-signed";
  std::filesystem::create_directories(certs);
  if (!appliance_->Pki()) return *appliance_;
  // A self-signed appliance is trusted through its own certificate, any other through the CA
  // certificate.
  const std::filesystem::path trusted =
      options.certificate == "self-signed" ? appliance_->Pki()->selfSignedCert : appliance_->Pki()->caCert;
  std::filesystem::copy_file(trusted, certs / "appliance.pem", std::filesystem::copy_options::overwrite_existing);
  return *appliance_;
}

std::shared_ptr<ConnectionSettingsHolder> ConnTest::Settings(int port, bool selfSigned, const std::string& host) {
  auto holder = std::make_shared<ConnectionSettingsHolder>();
  std::optional<ConnectionSettings> settings = MakeConnectionSettings(host, port, selfSigned);
  EXPECT_TRUE(settings.has_value());
  holder->Set(std::move(settings));
  return holder;
}

// Needs StartAppliance first, for the port. Shared settings are immutable, so a changed copy
// replaces them. The wait function returns false at once and adds no delay.
CSafeClient<BackupManagerClientEx> ConnTest::ManagerClient(int attempts) {
  auto holder = Settings(appliance_->ManagerPort());
  ConnectionSettings settings = *holder->Get();
  settings.allowedRetries = attempts;
  holder->Set(settings);
  return CreateBackupManagerSafeClient(holder, [](std::uint32_t) { return false; });
}

}  // namespace conn_test
