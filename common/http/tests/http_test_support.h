// Shared set-up of the HTTP client tests: one folder per test process with the test certificates
// (trusted through SSL_CERT_FILE) and the agent's log file, written at verbose level.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_pki.h"

namespace http_test {

class HttpTest : public ::testing::Test {
 public:
  void SetUp() override;

  static const std::filesystem::path& Folder();
  static const testbed::TestPki& Pki();
  // Everything logged so far in this process.
  static std::string LogText();
  // The Windows text of 10060 as the client shows it.
  static std::string TimedOutText();
};

}  // namespace http_test
