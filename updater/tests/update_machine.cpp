/*
 * Prepares what an update check reads, namely certificates, registry values, the agent's
 * configuration, packages and HTTP answers, all kept below one machine root or on loopback. A test
 * constructs the machine first, writes a configuration naming the server's address, and registers
 * version files and package bytes under their request targets. The routes are shared between the
 * test and the server's handler, so a mutex guards them.
 */
#include "update_machine.h"

#include <fstream>

#include "agent_package.h"
#include "common/registry/registry_access.h"
#include "testbed/files/whole_file.h"
#include "winsim/profile/profile.h"

namespace update_test {

PathServer::PathServer(testbed::ServerOptions options) {
  // The handler holds its own reference to the routes, so it never goes through `this` and the
  // table lives as long as the handler does.
  std::shared_ptr<Routes> routes = routes_;
  server_ = std::make_unique<testbed::ScriptedHttpServer>(options, [routes](const testbed::ReceivedRequest& request) {
    std::lock_guard<std::mutex> lock(routes->lock);
    const auto found = routes->answers.find(request.target);
    // The stored answer is copied out under the lock, so one target gives the same answer to
    // repeated requests until Set replaces it.
    return found == routes->answers.end() ? testbed::Respond(404, "not found") : found->second;
  });
}

void PathServer::Set(const std::string& target, testbed::Answer answer) {
  std::lock_guard<std::mutex> lock(routes_->lock);
  routes_->answers[target] = std::move(answer);
}

std::vector<std::string> PathServer::Targets() const {
  std::vector<std::string> targets;
  for (const testbed::ReceivedRequest& r : server_->Requests()) targets.push_back(r.target);
  return targets;
}

std::string PathServer::Address() const { return "127.0.0.1:" + std::to_string(server_->port()); }

// Members initialise in the header's declaration order: `pki` must come before the certificates
// its CA issues, and `untrustedCa` before `untrustedPublisher`. The three publisher certificates
// share one common name, so a check that compared only names could not tell them apart.
UpdateMachine::UpdateMachine(const std::filesystem::path& machineRoot)
    : root(machineRoot),
      pkiDir(machineRoot / "pki"),
      updaterDir(machineRoot / "drives/c/Voduzo/Updater"),
      agentDir(machineRoot / "drives/c/Voduzo/Agent"),
      pki(testbed::TestPki::Create(machineRoot / "pki")),
      publisher(testbed::TestKeyCert::IssuedBy(pki.ca, {.commonName = "Voduzo Publisher", .extendedKeyUsage = "codeSigning"})),
      sameCaRival(testbed::TestKeyCert::IssuedBy(pki.ca, {.commonName = "Voduzo Publisher", .extendedKeyUsage = "codeSigning"})),
      untrustedCa(testbed::TestKeyCert::SelfSigned({.commonName = "Other CA", .isCa = true})),
      untrustedPublisher(testbed::TestKeyCert::IssuedBy(untrustedCa, {.commonName = "Voduzo Publisher", .extendedKeyUsage = "codeSigning"})) {
  std::filesystem::create_directories(updaterDir);
  std::filesystem::create_directories(agentDir);
  // The updater looks for its pinned certificate under this name when the registry names no other.
  testbed::WriteAll(updaterDir / "publisher.pem", publisher.CertPem());
  WriteRegistryString(kAgentRegistryKey, L"UPDATER_PATH", L"C:\\Voduzo\\Updater", false);
  WriteRegistryString(kAgentRegistryKey, L"AGENT_PATH", L"C:\\Voduzo\\Agent", false);
  WriteRegistryString(kAgentRegistryKey, L"AGENT_VERSION", std::to_wstring(kInstalled), true);
  if (winsim::profile::Replace(R"({"trust_anchors": ")" + pki.caCert.string() + R"("})") != 0)
    throw std::runtime_error("profile not written");
  const std::filesystem::path system32 = root / "drives/c/Windows/system32";
  std::filesystem::create_directories(system32);
  std::error_code ec;
  // The error code form keeps a failed link, for instance across file systems, from throwing; the
  // copy then takes over and throws if it fails too.
  std::filesystem::create_hard_link(MSIEXEC_PATH, system32 / "msiexec.exe", ec);
  if (ec) std::filesystem::copy_file(MSIEXEC_PATH, system32 / "msiexec.exe");
}

void UpdateMachine::WriteConfig(const std::string& text) const { testbed::WriteAll(agentDir / "rezeze.cfg", text); }

std::string UpdateMachine::Package(const std::string& name, std::uint64_t stamp, const testbed::TestKeyCert* signer) const {
  const std::filesystem::path built = testbed::BuildAgentPackage(pkiDir / "packages", name + ".unsigned.msi", stamp);
  if (signer == nullptr) return testbed::ReadAll(built);
  const std::filesystem::path signedPackage = pkiDir / "packages" / (name + ".msi");
  testbed::SignPackage(built, signedPackage, *signer);
  return testbed::ReadAll(signedPackage);
}

// Matches may not overlap, because each search starts after the previous match. In "abab" the
// parts "ab", "ba" fail: "ab" ends at 2 and no "ba" follows. An empty list gives true.
bool InOrder(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const std::string& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
  }
  return true;
}

}  // namespace update_test
