// The running Windows comes from the platform record, probed from the machine profile: a Server
// 2003 machine gets zlib although the appliance lists only zstd.
#include <gtest/gtest.h>

#include "agent/transfer/compression_choice.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/profile/profile.h"

namespace {

TEST(CompressionPlatformTest, Server2003ProfileChoosesZlib) {
  testbed::TempMachineRoot root;
  ASSERT_EQ(winsim::profile::Replace(
                R"({"os": {"major": 5, "minor": 2, "build": 3790, "sp_major": 2, "product_type": 3}})"),
            0u);
  testbed::LogCapture log;
  std::unique_ptr<Compressor::ICompressor> made = MakeCompressor("zstd", 0, {"zstd"});
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->name(), "zlib");
  EXPECT_EQ(made->level(), 3);
  EXPECT_EQ(log.Count("Windows 2003 or lower is detected. zlib will be used as a compression algorithm.\r\n"), 1u);
}

}  // namespace
