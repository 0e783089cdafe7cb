// The stand-in as its own process, driven by a script file.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "script_file.h"
#include "standin_process.h"
#include "testbed/files/whole_file.h"
#include "testbed/temp_dir/temp_dir.h"
#include "tls_client.h"

namespace testbed {
namespace {

// The script's directives are checked through real TLS calls first, and the journal is read once
// the process has ended.
TEST(StandInProcess, RunsAScriptFileUntilTerminated) {
  const TempDir folder("standin-process");
  const std::filesystem::path& dir = folder.path();
  WriteAll(dir / "appliance.script", "# a registration round\n"
                                     "uuid 11111111-2222-3333-4444-555555555555\n"
                                     "journal " + (dir / "journal.jsonl").string() + "\n"
                                     "job FULL_BACKUP volumes=C: mode=full\n"
                                     "on backupComplete2 always unknown-method\n"
                                     "on checkin invalid 9 try later\n");
  StandInProcess child(APPLIANCE_STANDIN, dir, dir / "appliance.script");
  const StandInProcess::Ports ports = child.Start();
  // Stops the test here, because the client below cannot connect without the CA file.
  ASSERT_FALSE(ports.ca.empty());

  {
    // The connection lives in this inner block, so it is closed before the child is told to stop.
    auto m = OpenManager(ports.ca, ports.manager);
    std::string uuid;
    m.client->getUuid(uuid);
    EXPECT_EQ(uuid, "11111111-2222-3333-4444-555555555555");
    std::string id;
    // The last argument is a recognisable secret that the journal is searched for at the end.
    m.client->registerProtectedSystem(id, "", rezeze::ProtectedSystem(), "", "process-secret");
    // Comes from the script line "on checkin invalid", not from a wrong argument.
    EXPECT_THROW(m.client->checkin("p", uuid), rezeze::InvalidOperation);
    rezeze::WorkMessage job;
    m.client->getPendingJob(job, "p", uuid);
    EXPECT_EQ(job.msgId, rezeze::WorkMessageType::FULL_BACKUP);
    EXPECT_EQ(job.params.at("volumes"), "C:");
    // Called twice, since a rule marked "always" has to outlast its first use.
    for (int i = 0; i < 2; ++i)
      EXPECT_THROW(m.client->backupComplete2("p", uuid, true, "", false), apache::thrift::TApplicationException);
  }

  // Stopping comes before the journal is read, so the file can no longer grow; exit code 0 shows
  // an orderly end.
  EXPECT_EQ(child.Stop(), 0);

  const std::string journal = ReadAll(dir / "journal.jsonl");
  EXPECT_NE(journal.find("\"method\":\"registerProtectedSystem\""), std::string::npos);
  // The registration must be in the journal, but without the secret it carried.
  EXPECT_EQ(journal.find("process-secret"), std::string::npos);
}

}  // namespace
}  // namespace testbed

namespace testbed {
namespace {

TEST(StandInScript, BadDirectivesNameTheirLine) {
  // Every text has a good first line and a bad second one. "dirty v 64", for instance, gives an
  // offset with no length.
  const char* cases[] = {"uuid x\nfrobnicate 1\n", "uuid x\non ping explode\n", "uuid x\non ping raw 0G\n",
                         "uuid x\nfeature one\n", "uuid x\ndirty v 64\n", "uuid x\ndirty v 64 x\n",
                         "uuid x\nagent-down maybe\n", "uuid x\ndrop-after\n", "uuid x\non ping delay x\n"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    try {
      ParseApplianceScript(text, ApplianceOptions{.stateDir = "unused"});
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // The prefix must stand at position 0, which proves that lines count from 1 and that the
      // first line was accepted.
      EXPECT_EQ(std::string(e.what()).rfind("script line 2: ", 0), 0u) << e.what();
    }
  }
}

TEST(StandInScript, ModesAppliedOnceServingAndKeptBackupCopies) {
  const ApplianceScript plain = ParseApplianceScript("uuid x\n", ApplianceOptions{.stateDir = "unused"});
  EXPECT_FALSE(plain.down || plain.agentDown);
  const TempDir dir{"script"};
  ApplianceScript script =
      ParseApplianceScript("down\nagent-down on\nkeep-backup-copies\n", ApplianceOptions{.stateDir = dir.path()});
  // These two modes are read from the parsed script itself, whereas keepBackupCopies is looked up
  // in the appliance's state after the actions have run.
  EXPECT_TRUE(script.down && script.agentDown);
  ApplianceStandIn appliance(script.options);
  // The actions need a built appliance, so it is made from the script's options first.
  for (const auto& action : script.actions) action(appliance);
  EXPECT_TRUE(appliance.WithState([](ManagerState& s) { return s.keepBackupCopies; }));
}

TEST(StandInScript, DirtyRangesDigestStreamsAndUnreachableVolumes) {
  const TempDir dir{"script"};
  ApplianceScript script = ParseApplianceScript(
      "dirty whole\ndirty part 64 32 1000 8\ndigest-stream part\nunreachable gone\n", ApplianceOptions{.stateDir = dir.path()});
  ApplianceStandIn appliance(script.options);
  for (const auto& action : script.actions) action(appliance);
  appliance.WithState([](ManagerState& s) {
    EXPECT_EQ(s.dirtyVolumes, (std::set<std::string>{"whole"}));
    // The numbers after the volume name pair up as offset and length: 64 32 1000 8 gives (64, 32)
    // and (1000, 8). A volume named without numbers goes to dirtyVolumes instead, so "part" is
    // absent there.
    EXPECT_EQ(s.dirtyRanges["part"], (std::vector<std::pair<int64_t, int64_t>>{{64, 32}, {1000, 8}}));
    EXPECT_EQ(s.digestVolumes, (std::set<std::string>{"part"}));
    EXPECT_EQ(s.unreachableVolumes, (std::set<std::string>{"gone"}));
  });
}

}  // namespace
}  // namespace testbed
