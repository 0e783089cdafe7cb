// One update check in this process against loopback servers: which source it takes, what it refuses
// to install, and how it reads its configuration and version files and downloads.
#include "updater/update_check.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <cstdlib>
#include <optional>

#include "agent_package.h"
#include "common/registry/registry_access.h"
#include "common/text/text_convert.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/run_command.h"
#include "update_machine.h"
#include "winsim/files/faulty_file_system.h"
#include "winsim/installer/installer.h"
#include "winsim/urlmon/url_download.h"

namespace {

using update_test::InOrder;
using update_test::kInstalled;
using update_test::PathServer;
using update_test::UpdateMachine;

// The paths on the appliance. The update URL carries its own prefix, "/u" in the table below.
constexpr char kVersionPath[] = "/agent/agentUpdateInfov3.txt";
constexpr char kInstallerPath[] = "/agent/agentInstaller.msi";

std::string Text(std::uint64_t n) { return std::to_string(n); }

// Runs real checks against loopback servers in a machine folder of the test's own. Only the end of
// the process is replaced, by the callback in Check.
class UpdateCheckTest : public ::testing::Test {
 protected:
  // SSL_CERT_FILE names OpenSSL's default trust file; with the test CA in it, the https server's
  // certificate from the same test PKI can be verified.
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", machine_.pki.caCert.c_str(), 1);
    std::filesystem::current_path(machine_.updaterDir);  // as the worker makes it, for the installer's log
  }

  // Runs one check; true when it ran the installer and asked to end the process.
  bool Check() {
    bool exited = false;
    // The callback stands in for ending the process, so the test goes on and can look at what the
    // check left behind. It is expected only after an installer run, with code 0.
    CheckForUpdate(machine_.updaterPath, machine_.agentPath, [&](int code) {
      EXPECT_EQ(code, 0);
      exited = true;
    });
    return exited;
  }
  // The log written since `from`.
  std::string LogSince(std::size_t from) const { return log_.Text().substr(from); }
  std::wstring InstalledVersion() const { return ReadRegistryString(kAgentRegistryKey, L"AGENT_VERSION"); }
  bool UpdaterFileExists(const char* name) const { return std::filesystem::exists(machine_.updaterDir / name); }

  testbed::TempMachineRoot root_;
  testbed::LogCapture log_{kChannelUpdater};
  // Declared after root_, whose path it is built from; members are initialised in the order of
  // declaration.
  UpdateMachine machine_{root_.path()};
};

// Both sources are asked for a version before anything is installed. On a tie the appliance
// supplies the package, an unreadable version drops only its own source, and with no version at
// all nothing happens. A path listed twice in the expected requests is a 404 that the client met
// first and the fallback download met again.
TEST_F(UpdateCheckTest, DecisionTable) {
  // One signed package serves every row, so the rows differ only in what the sources say.
  const std::string good = machine_.Package("good", kInstalled + 1, &machine_.publisher);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> applianceVersion;  // none: 404
    std::optional<std::string> siteVersion;         // none: 404
    bool siteOnHttps;
    // The exact requests in order. They show which source was chosen, and that a losing source is
    // never asked for its installer.
    std::vector<std::string> applianceTargets, siteTargets;
    bool installs;
    std::vector<std::string> lines;
  } cases[] = {
      {"tie", kInstalled + 1, Text(kInstalled + 1), false,
       {kVersionPath, kInstallerPath}, {"/u/agentUpdateInfov3.txt"}, true,
       {"Needs update. Newest version: " + Text(kInstalled + 1) + " from 127.0.0.1:"}},
      {"only the update URL", std::nullopt, Text(kInstalled + 1), true,
       {kVersionPath, kVersionPath}, {"/u/agentUpdateInfov3.txt", "/u/agentInstaller.msi"}, true,
       {"Needs update. Newest version: " + Text(kInstalled + 1) + " from https://localhost:"}},
      {"equal", kInstalled, Text(kInstalled), false,
       {kVersionPath}, {"/u/agentUpdateInfov3.txt"}, false,
       {"No need to update. Newest version: " + Text(kInstalled) + " from 127.0.0.1:", ", our version: " +
                                                                                           Text(kInstalled) + " \r\n"}},
      {"unreadable update URL file", kInstalled, "abc", false,
       {kVersionPath}, {"/u/agentUpdateInfov3.txt"}, false,
       {"Failed to get remote version from file C:\\Voduzo\\Updater\\agentUpdateInfov3_remote.txt",
        "No need to update. Newest version: " + Text(kInstalled) + " from 127.0.0.1:"}},
      {"both missing", std::nullopt, std::nullopt, false,
       {kVersionPath, kVersionPath}, {"/u/agentUpdateInfov3.txt", "/u/agentUpdateInfov3.txt"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that install raise the recorded version and add an installer run; both are put back so
    // that each row starts from kInstalled with no runs.
    WriteRegistryString(kAgentRegistryKey, L"AGENT_VERSION", std::to_wstring(kInstalled), true);
    std::filesystem::remove(winsim::installer::InstallerRunsFile());
    PathServer appliance;
    // Only the https row gets a certificate and key; the default options give a plain http server.
    PathServer site(c.siteOnHttps ? testbed::ServerOptions{true, machine_.pki.serverCert, machine_.pki.serverKey}
                                  : testbed::ServerOptions{});
    // The appliance's file ends in a line break and the site's does not; both have to be read as
    // the same kind of number.
    if (c.applianceVersion) appliance.SetFile(kVersionPath, Text(*c.applianceVersion) + "\r\n");
    appliance.SetFile(kInstallerPath, good);
    if (c.siteVersion) site.SetFile("/u/agentUpdateInfov3.txt", *c.siteVersion);
    // The package lies on both servers in every row, so a request to the wrong one would succeed
    // and show up in the targets instead of failing quietly.
    site.SetFile("/u/agentInstaller.msi", good);
    machine_.WriteConfig("SERVER=" + appliance.Address() + "\r\nUPDATE_URL=" +
                         site.server().Url("/u", c.siteOnHttps ? "localhost" : "127.0.0.1") + "\r\n");
    // The capture keeps growing over the rows; this mark limits the log checks to the current one.
    const std::size_t from = log_.Text().size();

    EXPECT_EQ(Check(), c.installs);

    EXPECT_EQ(appliance.Targets(), c.applianceTargets);
    EXPECT_EQ(site.Targets(), c.siteTargets);
    const std::string log = LogSince(from);
    EXPECT_TRUE(InOrder(log, c.lines)) << log;
    // The version moves by one in the installing rows and stays at kInstalled in the others.
    EXPECT_EQ(InstalledVersion(), std::to_wstring(c.installs ? kInstalled + 1 : kInstalled));
    EXPECT_EQ(winsim::installer::ReadInstallerRuns().size(), c.installs ? 1u : 0u);
    if (c.installs) {
      EXPECT_TRUE(InOrder(log, {"Installer output: ", "INFO: Installer exited with code 0 \r\n"})) << log;
      EXPECT_TRUE(UpdaterFileExists("agentInstaller.msi"));
    } else {
      // A check that installs nothing leaves no download behind. The row "equal" follows two rows
      // that leave agentInstaller.msi, and the loop does not delete it, so the check has to clear
      // an older package as well.
      for (const char* name : {"agentUpdateInfov3_remote.txt", "agentUpdateInfov3_local.txt", "agentInstaller.msi",
                               "agentUpdateInfov3.txt"})
        EXPECT_FALSE(UpdaterFileExists(name)) << name;
    }
  }
}

// Each row offers a newer version, so the check always gets as far as downloading the package, and
// then breaks one condition for accepting it. The first logged error has to name that condition;
// otherwise a row could pass for the wrong reason.
TEST_F(UpdateCheckTest, RefusedPackagesAreDeletedAndNeverRun) {
  const std::uint64_t offered = kInstalled + 1;
  std::string tampered;
  {
    // The digit is changed after signing, so the signature is still present but no longer matches
    // the content. Changing it before signing would give a valid package.
    const std::filesystem::path built = testbed::BuildAgentPackage(machine_.pkiDir / "packages", "t.msi", offered);
    testbed::SignPackage(built, machine_.pkiDir / "tampered.msi", machine_.publisher);
    testbed::ForgeBuildStampDigit(machine_.pkiDir / "tampered.msi", offered);
    tampered = testbed::ReadAll(machine_.pkiDir / "tampered.msi");
  }
  // Issued by the trusted CA, but for TLS only: its extended key usage leaves out code signing.
  const testbed::TestKeyCert serverOnly = testbed::TestKeyCert::IssuedBy(
      machine_.pki.ca, {.commonName = "Voduzo Publisher", .extendedKeyUsage = "serverAuth,clientAuth"});
  struct Case {
    const char* name;
    std::string package;
    // False where the signature or its chain is at fault. True in the three rows that an ordinary
    // signature check accepts and only the updater's own rules refuse: the publisher's exact
    // certificate, a higher build stamp, and a readable certificate file to compare with.
    bool chainVerifies;  // what osslsigncode says of the fixture against the test CA
    bool removePin;
    // The codes are the Windows trust errors: 0x800b0100 no signature, 0x800b0109 untrusted root,
    // 0x80096010 digest mismatch, 0x800b0110 wrong certificate usage.
    std::string reason;
  } cases[] = {
      {"unsigned", machine_.Package("unsigned", offered, nullptr), false, false,
       "The package's signature does not verify: (0x800b0100) \r\n"},
      {"same CA, other certificate", machine_.Package("rival", offered, &machine_.sameCaRival), true, false,
       "The package is not signed by the publisher certificate C:\\Voduzo\\Updater\\publisher.pem \r\n"},
      {"untrusted CA", machine_.Package("untrusted", offered, &machine_.untrustedPublisher), false, false,
       "The package's signature does not verify: (0x800b0109) \r\n"},
      {"one byte changed", tampered, false, false, "The package's signature does not verify: (0x80096010) \r\n"},
      {"no code-signing usage", machine_.Package("server-only", offered, &serverOnly), false, false,
       "The package's signature does not verify: (0x800b0110) \r\n"},
      {"genuine, not newer", machine_.Package("old", kInstalled, &machine_.publisher), true, false,
       "The package's build stamp " + Text(kInstalled) + " is not above our version " + Text(kInstalled) + " \r\n"},
      {"no publisher certificate", machine_.Package("pinless", offered, &machine_.publisher), true, true,
       "The publisher certificate C:\\Voduzo\\Updater\\publisher.pem could not be read; no package is accepted \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is what it claims to be, by tools we did not write.
    const std::filesystem::path fixture = machine_.pkiDir / "fixture.msi";
    testbed::WriteAll(fixture, c.package);
    // The exit code is compared with the row's claim, so a fixture that is broken in some other
    // way fails here and not in the check under test.
    EXPECT_EQ(testbed::RunProgram({"osslsigncode", "verify", "-in", fixture.string(), "-CAfile",
                                   machine_.pki.caCert.string()}).exitCode == 0,
              c.chainVerifies);
    // Every package carries a build stamp, so no row is refused merely for lacking one.
    EXPECT_NE(testbed::RunProgram({"msiinfo", "export", fixture.string(), "Property"}).out.find("BUILD_STAMP\t"),
              std::string::npos);

    // Without the certificate file even the genuine package must be refused: a missing pin does
    // not mean that the comparison is skipped.
    if (c.removePin) std::filesystem::remove(machine_.updaterDir / "publisher.pem");
    PathServer appliance;
    appliance.SetFile(kVersionPath, Text(offered));
    appliance.SetFile(kInstallerPath, c.package);
    // No UPDATE_URL, so the appliance is the only source and its request list is complete.
    machine_.WriteConfig("SERVER=" + appliance.Address() + "\n");
    const std::size_t from = log_.Text().size();

    EXPECT_FALSE(Check());

    const std::string log = LogSince(from);
    // The specific reason comes first and the general refusal after it.
    EXPECT_TRUE(InOrder(log, {"ERROR: " + c.reason, "ERROR: Invalid upgrade package received from server!!\r\n"}))
        << log;
    // The package was really fetched, and once only: a refusal does not start a second download.
    EXPECT_EQ(appliance.Targets(), (std::vector<std::string>{kVersionPath, kInstallerPath}));
    // The runs file is not removed between rows, so its absence shows that no row so far has
    // started the installer.
    EXPECT_FALSE(std::filesystem::exists(winsim::installer::InstallerRunsFile()));
    EXPECT_FALSE(UpdaterFileExists("agentInstaller.msi"));
    EXPECT_EQ(InstalledVersion(), std::to_wstring(kInstalled));
    // Puts the certificate back after a row that removed it, so the rows do not depend on their
    // order.
    testbed::WriteAll(machine_.updaterDir / "publisher.pem", machine_.publisher.CertPem());
  }
}

// The rows fix the file's grammar: blanks around "=" and text after "#" are dropped, a section
// line is skipped, the last SERVER wins, and a URL gets a final slash unless it has one. Keys are
// case-sensitive, so "server=a" gives no server.
TEST_F(UpdateCheckTest, ConfigurationTable) {
  struct Case {
    const char* text;
    bool found;
    std::wstring server, updateUrl;
  } cases[] = {
      {"SERVER = 127.0.0.3 # c\n", true, L"127.0.0.3", L""},
      {"[Config]\r\nSERVER=127.0.0.1\r\n", true, L"127.0.0.1", L""},
      {"  # SERVER=x\r\nSERVER=a\nSERVER=b\n", true, L"b", L""},
      {"SERVER=a\nUPDATE_URL = http://127.0.0.1:1/x\n", true, L"a", L"http://127.0.0.1:1/x/"},
      {"SERVER=a\nUPDATE_URL=http://127.0.0.1:1/x/\n", true, L"a", L"http://127.0.0.1:1/x/"},
      {"server=a\nUPDATE_URL=http://127.0.0.1:1/\nLEGACY_LOGGING=false", false, L"", L"http://127.0.0.1:1/"},
  };
  for (const Case& c : cases) {
    machine_.WriteConfig(c.text);
    // Fresh strings for each row, so a value from the row before cannot pass as this row's result.
    std::wstring server, url;
    // The result tells only whether SERVER was found; in the last row the update URL is still
    // delivered although the call returns false.
    EXPECT_EQ(ReadUpdaterConfig(machine_.agentPath + L"rezeze.cfg", server, url), c.found) << c.text;
    EXPECT_EQ(server, c.server) << c.text;
    EXPECT_EQ(url, c.updateUrl) << c.text;
  }
  // Just one row lacks SERVER, so one such line is due after the whole loop.
  EXPECT_EQ(log_.Count("ERROR: Error finding server ip inside configuration file: C:\\Voduzo\\Agent\\rezeze.cfg \r\n"),
            1u);
  std::wstring server, url;
  EXPECT_FALSE(ReadUpdaterConfig(L"C:\\Voduzo\\Agent\\missing.cfg", server, url));
  // 2 is the Windows code for a file that was not found.
  EXPECT_EQ(log_.Count("ERROR: Error opening configuration file: C:\\Voduzo\\Agent\\missing.cfg : 2 \r\n"), 1u);
  // A read that breaks part-way is an error: the cut line "SERVER=127.0.0.1" is never taken.
  machine_.WriteConfig("SERVER=127.0.0.12\n");
  {
    winsim::FaultyFileSystem faulty;
    winsim::ScopedFileSystem scope(faulty);
    faulty.FailAfterPartialRead(1, 16, EIO, "rezeze.cfg");
    server.clear();
    EXPECT_FALSE(ReadUpdaterConfig(machine_.agentPath + L"rezeze.cfg", server, url));
    EXPECT_EQ(server, L"");
  }
  // 1117 is the Windows code for a device I/O error, the counterpart of EIO. The faulty file
  // system has gone out of scope by now, so the rest uses the real one.
  EXPECT_EQ(log_.Count("ERROR: Error reading configuration file: C:\\Voduzo\\Agent\\rezeze.cfg : 1117 \r\n"), 1u);

  // Without SERVER the check asks nobody, not even the update URL.
  PathServer site;
  machine_.WriteConfig("UPDATE_URL=" + site.server().Url("/", "127.0.0.1") + "\n");
  EXPECT_FALSE(Check());
  EXPECT_TRUE(site.Targets().empty());
}

// The results match ParseCrtUnsigned with 64 bits, plus a limit on how much is read. The largest
// value has 20 digits and fits in the 22 bytes; in the last row these hold 21 zeros and the 1, so
// "234" is never seen.
TEST_F(UpdateCheckTest, VersionFileTable) {
  struct Case {
    std::string bytes;
    std::optional<std::uint64_t> version;
  } cases[] = {
      {"123\r\n", 123},
      {"  +7 trailing", 7},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"123456789012345678901", std::nullopt},  // 21 digits: beyond 64 bits
      {"-1", 18446744073709551615ull},          // wraps, as the runtime's conversion does
      {"0000000000000000000001234", 1},         // only the first 22 bytes count
  };
  for (const Case& c : cases) {
    testbed::WriteAll(machine_.updaterDir / "v.txt", c.bytes);
    // Starts at 0 in each row, so a call that reports success without storing a number fails the
    // comparison.
    std::uint64_t version = 0;
    EXPECT_EQ(ReadVersionFile(machine_.updaterPath + L"v.txt", version), c.version.has_value()) << c.bytes;
    if (c.version) {
      EXPECT_EQ(version, *c.version) << c.bytes;
    }
  }
  std::uint64_t version = 0;
  EXPECT_FALSE(ReadVersionFile(machine_.updaterPath + L"none.txt", version));
  // A missing version file is logged as information, not as an error: a source may simply not
  // offer one.
  EXPECT_EQ(log_.Count("INFO: Error getting version from file: C:\\Voduzo\\Updater\\none.txt : 2 \r\n"), 1u);
}

// DownloadFile tries its HTTP client first and then DownloadFileLegacy; the size cap holds for
// both. The three paths fail in different ways: an error status, an answer that is not HTTP, and a
// body that is too long.
TEST_F(UpdateCheckTest, FailedDownloadsFallBackToTheUrlDownload) {
  PathServer appliance;
  appliance.Set("/garbage", {testbed::Send("SSH-2.0-not-http\r\n\r\n")});
  // The head names no length, so the cap cannot be applied in advance and has to act on the
  // 1048576 bytes as they arrive.
  appliance.Set("/endless", {testbed::Send(testbed::ResponseHead(200, {})), testbed::Send(std::string(1 << 20, 'x'))});
  const std::wstring target = machine_.updaterPath + L"download.txt";
  const auto url = [&](const char* path) { return Utf8ToWide(appliance.server().Url(path, "127.0.0.1")); };

  std::size_t from = log_.Text().size();
  // No response was set for this path, so the server answers 404.
  EXPECT_FALSE(DownloadFile(url("/missing"), target, kVersionFileMaxBytes));
  std::string log = LogSince(from);
  EXPECT_TRUE(InOrder(log, {"ERROR: DownloadFile(): Retry download using old method.\r\n",
                            "INFO: Error while downloading file: Maybe Updater cannot reach http://127.0.0.1:"}))
      << log;
  EXPECT_EQ(appliance.Targets(), (std::vector<std::string>{"/missing", "/missing"}));  // the client, then the fallback

  from = log_.Text().size();
  EXPECT_FALSE(DownloadFile(url("/garbage"), target, kVersionFileMaxBytes));
  // An answer that cannot be parsed is logged on its own before the fallback is tried.
  EXPECT_TRUE(InOrder(LogSince(from), {"ERROR: downloadFile(): invalid response.\r\n",
                                       "ERROR: DownloadFile(): Retry download using old method.\r\n"}));

  // A body far past the cap, without a length, stops both paths; the same body without a cap comes.
  EXPECT_FALSE(DownloadFile(url("/endless"), target, kVersionFileMaxBytes));
  // A transfer stopped at the cap leaves no partial file that a later step could take for a
  // complete one.
  EXPECT_FALSE(std::filesystem::exists(machine_.updaterDir / "download.txt"));
  // Without the third argument there is no cap, and the same path delivers all of its bytes.
  EXPECT_TRUE(DownloadFile(url("/endless"), target));
  EXPECT_EQ(std::filesystem::file_size(machine_.updaterDir / "download.txt"), 1u << 20);

  // The fallback's three failure texts and its success.
  winsim::urlmon::ScriptDownloadResults({winsim::urlmon::kEOutOfMemory, winsim::urlmon::kInetEDownloadFailure,
                                         static_cast<std::int32_t>(0x80004005), winsim::urlmon::kSOk});
  from = log_.Text().size();
  // The four scripted results are used up in order, one per call, so the outcome does not depend
  // on a server at that address.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(DownloadFileLegacy(L"http://127.0.0.1:1/x", target, kNoDownloadLimit));
  EXPECT_TRUE(DownloadFileLegacy(L"http://127.0.0.1:1/x", target, kNoDownloadLimit));
  // Out of memory and a failed download have texts of their own; 0x80004005, the general failure,
  // gets the one that names the address.
  EXPECT_TRUE(InOrder(LogSince(from),
                      {"INFO: Error while downloading file: The buffer length is invalid, or there is insufficient memory "
                       "to complete the operation \r\n",
                       "INFO: Error while downloading file: The specified resource or callback interface was invalid \r\n",
                       "INFO: Error while downloading file: Maybe Updater cannot reach http://127.0.0.1:1/x \r\n"}));
}

}  // namespace
