// voduzo-register as an operator runs it: a child process in an agent folder of its own, on a machine
// root of its own, against the appliance stand-in running as another child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "protocol/bounded_protocol.h"
#include "protocol/connection/tests/conn_test_support.h"
#include "testbed/appliance/standin_process.h"
#include "testbed/certs/test_pki.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/run_command.h"

namespace {

namespace fs = std::filesystem;

using testbed::ReadAll;

// What one run of the command left behind. Standard output and standard error are kept apart,
// since a success must leave err empty and a failure must leave out empty.
struct Outcome {
  int exitCode;
  std::string out, err;
  long peakRssKb;  // of the command and the processes it waited for
};

// Gives each test a machine root of its own, under which it may make several agent folders. The
// folders share that root but not their settings, certificates or logs.
class RegisterCommandTest : public ::testing::Test {
 protected:
  // A fresh agent folder holding the command, a certs/self-signed folder and no rezeze.cfg.
  fs::path AgentFolder(const std::string& name) {
    const fs::path folder = root_.path() / name;
    fs::create_directories(folder / "certs" / "self-signed");
    // A copy, not the built file itself: the command looks for rezeze.cfg and writes rezeze.log
    // beside its executable, so each folder's copy has its own.
    fs::copy_file(VODUZO_REGISTER, folder / "voduzo-register");
    fs::permissions(folder / "voduzo-register", fs::perms::owner_all);
    return folder;
  }
  // Runs the command; `timeout` bounds a hang so that it shows as a failed row.
  static Outcome Run(const fs::path& folder, const std::string& args) {
    const fs::path err = folder / "stderr.txt";
    // The paths are quoted because the failure table uses case names with spaces as folder names.
    // args is left bare for the shell to split, so that "--server 'a b'" arrives as two arguments,
    // the second being "a b".
    testbed::CommandResult result = testbed::RunCommand("timeout 120 '" + (folder / "voduzo-register").string() +
                                                        "' " + args + " 2>'" + err.string() + "'");
    return {result.exitCode, result.out, ReadAll(err), result.peakRssKb};
  }

  testbed::TempMachineRoot root_;
};

TEST_F(RegisterCommandTest, RegistersWithTheRunningStandInAndStoresTheGuid) {
  const std::string guid = "0a1b2c3d-1111-2222-3333-444455556666";
  const fs::path journal = root_.path() / "journal.jsonl";
  std::ofstream(root_.path() / "appliance.script") << "uuid " << guid << "\njournal " << journal.string() << "\n";
  testbed::StandInProcess appliance(APPLIANCE_STANDIN, root_.path() / "appliance", root_.path() / "appliance.script");
  const testbed::StandInProcess::Ports& ports = appliance.Start();
  const fs::path agent = AgentFolder("agent");
  // The command takes the certificates it trusts from this folder. With another CA here the
  // connection fails, as the failure table below shows.
  fs::copy_file(ports.ca, agent / "certs" / "self-signed" / "appliance.pem");

  const std::string args = "--server 127.0.0.1 --port " + std::to_string(ports.manager);
  Outcome first = Run(agent, args);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  // The "Local" wording belongs to the Appliance registration mode. Comparing the whole output
  // also shows that nothing else was printed.
  EXPECT_EQ(first.out, "Local registration with guid: " + guid + "\n");
  EXPECT_EQ(first.err, "");
  const std::string cfg = ReadAll(agent / "rezeze.cfg");
  // The explicit std::string makes the three elements one type; a braced list that mixed strings
  // and a literal could not be looped over.
  for (const std::string& line : {"GUID=" + guid, std::string("SERVER=127.0.0.1"), "PORT=" + std::to_string(ports.manager)}) {
    // The line end is part of the search so that a value has to match in full: "PORT=9090\r\n" is
    // not found in a file that says PORT=90901.
    EXPECT_NE(cfg.find(line + "\r\n"), std::string::npos) << line << " in\n" << cfg;
  }
  EXPECT_NE(ReadAll(agent / "rezeze.log").find("Local registration with guid: " + guid), std::string::npos);

  // A second run finds the machine known and registers nothing again.
  Outcome second = Run(agent, "");
  // This run had no options, so its server and port could come only from the rezeze.cfg that the
  // first run stored.
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, "Already registered with guid: " + guid + "\n");
  EXPECT_EQ(appliance.Stop(), 0);
  const std::string calls = ReadAll(journal);
  std::size_t registrations = 0;
  // Counts the calls by their quoted name; the quotes keep a longer name from matching. Both runs
  // are in this journal, so a count of 1 means that the second one registered nothing.
  for (std::size_t at = calls.find("\"registerProtectedSystem\""); at != std::string::npos;
       at = calls.find("\"registerProtectedSystem\"", at + 1)) {
    ++registrations;
  }
  EXPECT_EQ(registrations, 1u);
}

// The stand-in's 30-byte reply to getUuid claims a 2 GiB text. The command fails with the size-limit
// error once its one reconnect meets the same reply, and its peak memory stays within a few text caps
// of a registration that never asks for the GUID.
TEST_F(RegisterCommandTest, AReplyClaimingAHugeTextFailsWithTheSizeLimitWithinAFewCaps) {
  const std::string reply = "80 01 00 02 00000007 67 65 74 55 75 69 64 00000000 0B 00 00 7FFFFFFF 41 41 41 41";
  std::ofstream(root_.path() / "appliance.script") << "on getUuid always raw " << reply << "\n";
  testbed::StandInProcess appliance(APPLIANCE_STANDIN, root_.path() / "appliance", root_.path() / "appliance.script");
  const testbed::StandInProcess::Ports& ports = appliance.Start();
  const std::string args = "--server 127.0.0.1 --port " + std::to_string(ports.manager);

  const fs::path known = AgentFolder("known");
  fs::copy_file(ports.ca, known / "certs" / "self-signed" / "appliance.pem");
  std::ofstream(known / "rezeze.cfg") << "GUID=" << testbed::ManagerState().uuid << "\r\n";
  const Outcome baseline = Run(known, args);
  ASSERT_EQ(baseline.exitCode, 0) << baseline.err;
  // Without a real measurement here the difference below would mean nothing.
  ASSERT_GT(baseline.peakRssKb, 0);

  const fs::path agent = AgentFolder("agent");
  fs::copy_file(ports.ca, agent / "certs" / "self-signed" / "appliance.pem");
  std::ofstream(agent / "rezeze.cfg") << "ALLOWED_RETRIES=1\r\n";
  const Outcome outcome = Run(agent, args);
  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  EXPECT_NE(outcome.err.find("the appliance gave no GUID for this machine"), std::string::npos) << outcome.err;
  const std::string log = ReadAll(agent / "rezeze.log");
  EXPECT_NE(log.find("getUuid exception: TProtocolException: Exceeded size limit"), std::string::npos) << log;
  // The cap is in bytes and the peaks are in KiB, hence the division: a cap of 1 MiB, say, would
  // allow 3 * 1048576 / 1024 = 3072 KiB. A filled buffer of the claimed 2 GiB would add 2097152
  // KiB.
  EXPECT_LE(outcome.peakRssKb - baseline.peakRssKb, 3L * rezeze::BoundedProtocol::kMaxStringBytes / 1024)
      << "peak RSS " << baseline.peakRssKb << " KiB for a registration, " << outcome.peakRssKb << " KiB here";
  EXPECT_EQ(appliance.Stop(), 0);
}

// Each failure names its cause on the one error line: the command line's fault (exit 2, nothing
// stored), or what the log recorded for the failed step (exit 1).
TEST_F(RegisterCommandTest, FailuresNameTheirCauseOnOneLine) {
  const conn_test::RefusingPort refusing;
  testbed::StandInProcess appliance(APPLIANCE_STANDIN, root_.path() / "appliance");
  const testbed::StandInProcess::Ports& ports = appliance.Start();
  const std::string refused = "--server 127.0.0.1 --port " + std::to_string(refusing.port());
  const std::string standIn = "--server 127.0.0.1 --port " + std::to_string(ports.manager);
  enum class Certs { kNone, kStandIn, kForeign };
  struct FailureCase {
    const char* name;
    std::string args;
    Certs certs;
    int exitCode;
    // Looked for anywhere in the error line, so a row gives just the part that matters to it. The
    // help row leaves it empty, as its output is checked instead.
    std::string message;  // "@AGENT" stands for the agent folder
    // A failed connection still leaves the options stored, because Register writes the settings
    // before it resolves the server. A bad command line returns before Register is called.
    bool stored;          // the options reached rezeze.cfg
  };
  // The row with neither a certificate folder nor a listener expects the refusal, since
  // LoggedCause puts a connection that could not be opened ahead of error lines. The port rows 80
  // and 10001 lie on either side of the accepted range 9090 to 10000.
  const FailureCase cases[] = {
      {"help", "--help", Certs::kStandIn, 0, "", false},
      {"nothing listening", refused, Certs::kStandIn, 1,
       "cannot connect to the appliance at 127.0.0.1:" + std::to_string(refusing.port()) +
           ": Zuvuzi Zevarud TException: socket open() error: Connection refused",
       true},
      {"no certificate folder, nothing listening", refused, Certs::kNone, 1,
       ": Zuvuzi Zevarud TException: socket open() error: Connection refused. (details in @AGENT/rezeze.log)", true},
      {"no certificate folder", standIn, Certs::kNone, 1,
       ": Certificate directory @AGENT/certs/self-signed not found. (details in @AGENT/rezeze.log)", true},
      {"certificate does not verify", standIn, Certs::kForeign, 1, "certificate verify failed", true},
      {"name does not resolve", "--server no-such-host.invalid --port 9090", Certs::kStandIn, 1,
       "cannot connect to the appliance at no-such-host.invalid:9090: Zuvuzi Zevarud TException: Could not resolve host",
       true},
      {"no server", "", Certs::kStandIn, 1, "no server known: set SERVER in ", false},
      {"port below the range", "--server 127.0.0.1 --port 80", Certs::kStandIn, 2,
       "not a port from 9090 to 10000: 80", false},
      {"port above the range", "--server 127.0.0.1 --port 10001", Certs::kStandIn, 2,
       "not a port from 9090 to 10000: 10001", false},
      {"port text", "--server 127.0.0.1 --port 99999", Certs::kStandIn, 2, "not a port from 9090 to 10000: 99999",
       false},
      {"bad server", "--server 'a b' --port 9090", Certs::kStandIn, 2, "not a host name or address: a b", false},
      {"unknown argument", "--sever x", Certs::kStandIn, 2, "unknown argument: --sever", false},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The name doubles as the folder's name, so names must differ: a repeated one would make
    // copy_file throw on the command that is already there.
    const fs::path agent = AgentFolder(c.name);
    if (c.certs == Certs::kNone) fs::remove_all(agent / "certs");
    if (c.certs == Certs::kStandIn) fs::copy_file(ports.ca, agent / "certs" / "self-signed" / "appliance.pem");
    if (c.certs == Certs::kForeign) {
      const auto other = testbed::TestKeyCert::SelfSigned({.commonName = "another CA", .isCa = true});
      std::ofstream(agent / "certs" / "self-signed" / "other.pem") << other.CertPem();
    }
    std::string message = c.message;
    // Each search starts again from the front, so the loop ends only because the folder's path
    // does not itself contain "@AGENT". The 6 is the length of that marker.
    for (size_t at = message.find("@AGENT"); at != std::string::npos; at = message.find("@AGENT"))
      message.replace(at, 6, agent.string());
    Outcome outcome = Run(agent, c.args);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;  // 124 would be the time-out's
    if (c.exitCode == 0) {
      // rfind with position 0 can match only at the very start, so a result of 0 means "begins
      // with".
      EXPECT_EQ(outcome.out.rfind("usage: voduzo-register ", 0), 0u) << outcome.out;
      continue;
    }
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.rfind("voduzo-register: ", 0), 0u) << outcome.err;
    // One newline in all: a cause with a line break in it would have to arrive escaped as \x0a,
    // not as a second line.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_NE(outcome.err.find(message), std::string::npos) << outcome.err;
    // PORT stands for both options here, as each row that stores anything passes both and Register
    // writes them with one Sync.
    EXPECT_EQ(ReadAll(agent / "rezeze.cfg").find("PORT=") != std::string::npos, c.stored);
  }
  EXPECT_EQ(appliance.Stop(), 0);
}

}  // namespace
