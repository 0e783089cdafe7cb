// local-cache-writer as the demo runs it: a child process in an agent folder of its own (with
// librerid.so beside it) on a machine root of its own, against appliance-standin as another child;
// then Ebbrig reports the chunks of the store it wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testbed/appliance/standin_process.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/run_command.h"
#include "winsim/json/json_parse.h"

namespace {

namespace fs = std::filesystem;

TEST(LocalCacheWriterTest, WritesBlocksThatEbbrigThenReportsAsChunksOfTheStore) {
  testbed::TempMachineRoot root;
  const std::string guid = "0a1b2c3d-1111-2222-3333-444455556666";
  std::ofstream(root.path() / "appliance.script") << "uuid " << guid << "\npassphrase a-device-passphrase-of-more-than-32-bytes\n";
  testbed::StandInProcess appliance(APPLIANCE_STANDIN, root.path() / "appliance", root.path() / "appliance.script");
  const testbed::StandInProcess::Ports& ports = appliance.Start();

  const fs::path agent = root.path() / "agent";
  fs::create_directories(agent / "certs" / "self-signed");
  fs::copy_file(ports.ca, agent / "certs" / "self-signed" / "appliance.pem");
  for (const fs::path& file : {fs::path(LOCAL_CACHE_WRITER), fs::path(RERID_LIBRARY)}) {
    fs::copy_file(file, agent / file.filename());
  }
  fs::create_directories(root.path() / "drives" / "d");
  testbed::WriteAll(agent / "rezeze.cfg", "[Config]\r\nSERVER=127.0.0.1\r\nPORT=" + std::to_string(ports.manager) +
                                              "\r\nLOCAL_CACHE_PATH=D:\\lc\r\n");

  const fs::path err = agent / "stderr.txt";
  // Standard error goes to a file of its own because run.out is compared as a whole with the one
  // line of standard output.
  const testbed::CommandResult run = testbed::RunCommand("timeout 300 '" + (agent / "local-cache-writer").string() +
                                                         "' --blocks 300 2>'" + err.string() + "'");
  ASSERT_EQ(run.exitCode, 0) << testbed::ReadAll(err) << testbed::ReadAll(agent / "rezeze.log");
  EXPECT_EQ(run.out, "wrote 300 blocks to D:\\lc\n");
  EXPECT_EQ(appliance.Stop(), 0);
  const fs::path store = root.path() / "drives" / "d" / "lc";
  EXPECT_TRUE(fs::exists(store / "meta" / ("ps-" + guid + ".json")));

  const fs::path report = root.path() / "report.json";
  const testbed::CommandResult ebbrig = testbed::RunCommand(std::string("'").append(EBBRIG) + "' '" + store.string() +
                                                            "' -o '" + report.string() + "' 2>&1");
  ASSERT_EQ(ebbrig.exitCode, 0) << ebbrig.out;
  picojson::value parsed;
  ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(report), parsed), "");
  ASSERT_TRUE(parsed.is<picojson::object>());
  const picojson::object& writers = parsed.get<picojson::object>();
  ASSERT_EQ(writers.count("w." + guid), 1u) << parsed.serialize();
  std::size_t chunks = 0;
  std::uint64_t bytes = 0;
  // The report nests writer, superchunk, chunk, and each chunk's leaf carries its size.
  for (const auto& [superchunk, inside] : writers.at("w." + guid).get<picojson::object>()) {
    for (const auto& [chunk, leaf] : inside.get<picojson::object>()) {
      ++chunks;
      bytes += static_cast<std::uint64_t>(leaf.get("size").get<double>());
    }
  }
  EXPECT_GE(chunks, 1u);
  // A block has one random byte in four, 16384 of its 65536, and its own seed, so neither
  // compression nor repetition can shrink 300 blocks much below 4,915,200 bytes; the bound of
  // 2,457,600 is half of that.
  EXPECT_GT(bytes, 300u * 65536 / 8);  // compressed, but every block is there
}

}  // namespace
