// voduzo-work-items as an operator runs it: a child process in a folder of its own, on a machine root
// of its own, against the appliance stand-in running as another child process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testbed/appliance/standin_process.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/run_command.h"

namespace {

namespace fs = std::filesystem;

constexpr char kAddress[] = "127.0.0.4";  // the resource lock of this test names it

// CommandFolder lays out what the command expects beside itself, and Run starts it there. The
// settings file is left to each test, so a test can also run the command without one.
class WorkItemsCommandTest : public ::testing::Test {
 protected:
  // A fresh folder holding the command and a certs/self-signed folder trusting `ca`.
  fs::path CommandFolder(const std::string& name, const fs::path& ca) {
    const fs::path folder = root_.path() / name;
    fs::create_directories(folder / "certs" / "self-signed");
    // An empty `ca` leaves certs/self-signed empty, for a test that starts no appliance.
    if (!ca.empty()) fs::copy_file(ca, folder / "certs" / "self-signed" / "appliance.pem");
    fs::copy_file(VODUZO_WORK_ITEMS, folder / "voduzo-work-items");
    fs::permissions(folder / "voduzo-work-items", fs::perms::owner_all);
    return folder;
  }
  static testbed::CommandResult Run(const fs::path& folder) {
    return testbed::RunProgram({"timeout", "120", (folder / "voduzo-work-items").string()});
  }

  testbed::TempMachineRoot root_;
};

TEST_F(WorkItemsCommandTest, PrintsTheItemsQueuedForThisMachine) {
  const fs::path journal = root_.path() / "journal.jsonl";
  std::ofstream(root_.path() / "appliance.script")
      << "address " << kAddress << "\nendpoint-port 9079\njournal " << journal.string()
      << "\nwork-item g-1 UPDATE_REZEZE_CONFIG job-1 --server=h --local-cache-password=s3cret"
         "\nwork-item g-1 3 job-2\nwork-item other RUN_ANALYSIS_TOOL job-3\n";
  testbed::StandInProcess appliance(APPLIANCE_STANDIN, root_.path() / "appliance", root_.path() / "appliance.script");
  const testbed::StandInProcess::Ports& ports = appliance.Start();
  // The port is written into rezeze.cfg below, so going on with another one would only give a
  // misleading connection failure.
  ASSERT_EQ(ports.endpoint, 9079);
  const fs::path folder = CommandFolder("agent", ports.ca);
  // GUID=g-1 selects the first two queued items; job-3 is queued for another machine and must not
  // be printed.
  testbed::WriteAll(folder / "rezeze.cfg", std::string("SERVER=") + kAddress + "\nPORT=9079\nGUID=g-1\n");

  const testbed::CommandResult first = Run(folder);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  // Parameters come out in key order, not in the order queued, and the password is masked. The
  // type queued as 3 is printed as that number.
  EXPECT_EQ(first.out,
            "WORK_ITEM(job_type=UPDATE_REZEZE_CONFIG, job_uuid=job-1, params={--local-cache-password: redacted, "
            "--server: h})\n"
            "WORK_ITEM(job_type=3, job_uuid=job-2, params={})\n");
  EXPECT_EQ(first.err, "");
  const testbed::CommandResult again = Run(folder);  // handed out once
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "");
  // Empty output alone could hide a run that never asked; the logged count shows that the
  // appliance answered with no items.
  EXPECT_NE(testbed::ReadAll(folder / "management.log").find("Got work items from appliance: 0."), std::string::npos);
  const std::string calls = testbed::ReadAll(journal);
  EXPECT_NE(calls.find("\"method\":\"get_work_items\",\"args\":{\"uuid\":\"g-1\",\"perm\":\"\"}"), std::string::npos)
      << calls;
  EXPECT_EQ(calls.find("s3cret"), std::string::npos);
}

TEST_F(WorkItemsCommandTest, FailuresGiveOneLineAndExitOne) {
  const fs::path folder = CommandFolder("agent", {});
  // No rezeze.cfg has been written yet, so this run ends before any connection is tried.
  const testbed::CommandResult unconfigured = Run(folder);
  EXPECT_EQ(unconfigured.exitCode, 1);
  EXPECT_NE(unconfigured.err.find("rezeze.cfg are not complete"), std::string::npos) << unconfigured.err;

  // Nothing listens at the address.
  testbed::WriteAll(folder / "rezeze.cfg", std::string("SERVER=") + kAddress + "\nPORT=9079\nGUID=g-1\n");
  // The same folder is used again with complete settings, so this run gets as far as connecting.
  const testbed::CommandResult unreachable = Run(folder);
  EXPECT_EQ(unreachable.exitCode, 1);
  // The whole of standard error is compared, so a second line would fail the test.
  EXPECT_EQ(unreachable.err, std::string("voduzo-work-items: cannot reach the management service at ") + kAddress +
                                 ":9079 (details in " + folder.string() + "/management.log)\n");
  EXPECT_NE(testbed::ReadAll(folder / "management.log").find("WARN: Endpoint Manager TException: "), std::string::npos);
}

}  // namespace
