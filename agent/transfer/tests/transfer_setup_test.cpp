// The pool connected to the appliance stand-in chooses its compressor the agent's way: the
// configured algorithm when the appliance lists it, else the first of the table it lists.
#include <gtest/gtest.h>

#include "agent/transfer/transfer_setup.h"
#include "protocol/connection/tests/conn_test_support.h"
#include "testbed/files/whole_file.h"

namespace {

using conn_test::ConnTest;

class TransferSetupTest : public ConnTest {};

TEST_F(TransferSetupTest, CompressorFollowsTheSettingsAndTheApplianceList) {
  struct Case {
    std::vector<std::string> offered;
    std::string algorithm;
    std::uint32_t level;
    std::string name;  // empty: none
    std::int32_t chosenLevel;
  };
  // The configured level is kept when it fits (5), and 0 becomes 3. zstd asked of a zlib-only
  // appliance ends as zlib, and a list with only lz4 yields no compressor at all.
  const Case cases[] = {
      {{"zstd", "zlib"}, "", 0, "zstd", 3},
      {{"zstd", "zlib"}, "zlib", 5, "zlib", 5},
      {{"zlib"}, "zstd", 0, "zlib", 3},
      {{"lz4"}, "", 0, "", 0},
  };
  StartAppliance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm + " " + std::to_string(c.offered.size()));
    testbed::WriteAll(Folder() / "rezeze.cfg", "NUM_CONNECTIONS=2\n");
    // Set before Connect, during which the pool obtains the list and chooses.
    appliance_->WithState([&](testbed::ManagerState& s) { s.compressionMethods = c.offered; });
    // A new pool for each case, so no buffer carries over a compressor from the case before.
    BufferManager pool;
    // Must come before Connect, or the choice would not yet be in place when the buffers get their
    // compressors.
    UseAgentCompressorChoice(pool);
    TransferSettings settings;
    settings.host = "localhost";
    settings.port = appliance_->AgentPort();
    settings.useCompression = true;
    settings.compressionAlgorithm = c.algorithm;
    settings.compressionLevel = c.level;
    ASSERT_TRUE(pool.Connect(settings));
    // The choice is made for the pool but held by each buffer, so all of them are checked.
    for (AsyncOverLapped* buffer : pool.allBuffers()) {
      if (c.name.empty()) {
        EXPECT_EQ(buffer->compressor, nullptr);
      } else {
        // Stops the test before a null compressor is used.
        ASSERT_NE(buffer->compressor, nullptr);
        EXPECT_EQ(buffer->compressor->name(), c.name);
        EXPECT_EQ(buffer->compressor->level(), c.chosenLevel);
      }
    }
  }
}

TEST_F(TransferSetupTest, NoCompressionListLeavesBlocksUncompressed) {
  StartAppliance();
  testbed::WriteAll(Folder() / "rezeze.cfg", "NUM_CONNECTIONS=1\n");
  // The appliance answers that it does not know the method, which differs from answering with an
  // empty list.
  appliance_->Script("getCompressionMethods", testbed::Reaction::UnknownMethod());
  BufferManager pool;
  UseAgentCompressorChoice(pool);
  TransferSettings settings;
  settings.host = "localhost";
  settings.port = appliance_->AgentPort();
  settings.useCompression = true;
  // The missing list costs only the compression; the connection itself must still succeed.
  ASSERT_TRUE(pool.Connect(settings));
  EXPECT_EQ(pool.allBuffers()[0]->compressor, nullptr);
  EXPECT_EQ(Count(LogText(), "Failed to get compression algorithm from server. Data compression will not be used for "
                             "this backup.\r\n"),
            1u);
}

}  // namespace
