// The machine an update check runs on in the updater's tests: the test PKI with a trusted publisher
// and its rivals, the agent's registry values and folders (Windows-form paths below the machine
// root), the trust anchors in the profile, the msiexec.exe stand-in in the Windows folder, and
// loopback servers that answer per path. Made on the test's main thread inside its machine root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testbed/http/scripted_http_server.h"
#include "test_pki.h"

namespace update_test {

inline constexpr std::uint64_t kInstalled = 133000000000000000ull;  // S, the installed build

// A loopback server whose answers are set per request target; other targets get 404.
class PathServer {
 public:
  explicit PathServer(testbed::ServerOptions options = {});
  void Set(const std::string& target, testbed::Answer answer);
  void SetFile(const std::string& target, const std::string& body) { Set(target, testbed::Respond(200, body)); }
  std::vector<std::string> Targets() const;  // every request's target, in order
  std::string Address() const;                // "127.0.0.1:<port>"
  testbed::ScriptedHttpServer& server() { return *server_; }

 private:
  struct Routes {
    std::mutex lock;
    std::map<std::string, testbed::Answer> answers;
  };
  std::shared_ptr<Routes> routes_ = std::make_shared<Routes>();
  std::unique_ptr<testbed::ScriptedHttpServer> server_;
};

class UpdateMachine {
 public:
  // `root` is the test's machine root.
  explicit UpdateMachine(const std::filesystem::path& root);

  // The agent's rezeze.cfg.
  void WriteConfig(const std::string& text) const;
  // A package with `stamp`, signed by `signer` (null: unsigned), as its bytes.
  std::string Package(const std::string& name, std::uint64_t stamp, const testbed::TestKeyCert* signer) const;

  std::filesystem::path root, pkiDir, updaterDir, agentDir;
  std::wstring updaterPath = L"C:\\Voduzo\\Updater\\";  // UP
  std::wstring agentPath = L"C:\\Voduzo\\Agent\\";      // AP
  testbed::TestPki pki;
  testbed::TestKeyCert publisher, sameCaRival, untrustedCa, untrustedPublisher;
};

// Every occurrence of the parts in `text`, in order, with anything between them.
bool InOrder(const std::string& text, const std::vector<std::string>& parts);

}  // namespace update_test
