#include "http_test_support.h"

#include <stdlib.h>


#include "common/text/text_convert.h"
#include "common/logging/log_manager.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/messages/system_error.h"
#include "winsim/module/module.h"

namespace http_test {

const std::filesystem::path& HttpTest::Folder() {
  // Removed when the test process ends; the machine root too, so nothing lands in the shared default root.
  static const testbed::TempMachineRoot folder;
  return folder.path();
}

const testbed::TestPki& HttpTest::Pki() {
  static const testbed::TestPki pki = testbed::TestPki::Create(Folder() / "pki");
  return pki;
}

void HttpTest::SetUp() {
  static const bool ready = [] {
    // Only the test CA is trusted: the system's store stays out of the way.
    setenv("SSL_CERT_FILE", Pki().caCert.c_str(), 1);
    std::filesystem::create_directories(Folder() / "no-ca-dir");
    setenv("SSL_CERT_DIR", (Folder() / "no-ca-dir").c_str(), 1);
    winsim::SetExecutableFolderForTesting(Folder().string());
    CLogManager& log = CLogManager::GetInstance();
    log.SelectChannel(kChannelAgent);
    log.EnableFileLog();
    log.SetVerbose(true);
    return true;
  }();
  ASSERT_TRUE(ready);
}

std::string HttpTest::LogText() { return testbed::ReadAll(Folder() / "rezeze.log"); }

std::string HttpTest::TimedOutText() {
  std::string text = WideToUtf8(winsim::SystemMessageText(10060));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text;
}

}  // namespace http_test
