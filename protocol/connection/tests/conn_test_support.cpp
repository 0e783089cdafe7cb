#include "conn_test_support.h"

#include <fstream>
#include <sstream>

#include "common/logging/log_manager.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/module/module.h"

namespace conn_test {

const std::filesystem::path& ConnTest::Folder() {
  static const testbed::TempDir folder("conn-test");
  return folder.path();
}

void ConnTest::SetUp() {
  static const bool ready = [] {
    std::filesystem::create_directories(Folder() / "certs");
    winsim::SetExecutableFolderForTesting(Folder().string());
    CLogManager& log = CLogManager::GetInstance();
    log.SelectChannel(kChannelAgent);
    log.EnableFileLog();
    log.SetVerbose(true);
    return true;
  }();
  ASSERT_TRUE(ready);
}

void ConnTest::TearDown() {
  if (appliance_) appliance_->Stop();
}

std::string ConnTest::LogText() {
  std::ifstream in(Folder() / "rezeze.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t ConnTest::Count(const std::string& text, const std::string& part) {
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

}  // namespace conn_test
