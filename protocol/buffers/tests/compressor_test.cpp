// The block compressors: round trips, standard frames proven by decoders we did not write (the zstd
// command and Python's zlib), and the failures a receive relies on.
#include "protocol/buffers/compressor.h"

#include <gtest/gtest.h>
#include <zstd_errors.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "protocol/buffers/compressor_factories.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/process/run_command.h"

namespace {

constexpr std::size_t kBlock = 65536;

std::string ZeroBlock() { return std::string(kBlock, '\0'); }

std::string TextBlock() {
  std::string out;
  for (int line = 0; out.size() < kBlock; ++line)
    out += "2024-05-01 10:00:00.000 [T:0000" + std::to_string(line % 97) + "]     INFO: block " +
           std::to_string(line) + " sent\r\n";
  out.resize(kBlock);
  return out;
}

std::string RandomBlock() {
  std::mt19937 gen(11);
  std::string out(kBlock, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::vector<std::unique_ptr<Compressor::ICompressor>> Both() {
  std::vector<std::unique_ptr<Compressor::ICompressor>> out;
  out.push_back(std::make_unique<Compressor::ZstdCompressor>(3));
  out.push_back(std::make_unique<Compressor::ZlibCompressor>(3));
  return out;
}

// The independent decoder of each method, reading the frame on standard input.
std::string ExternalDecode(const std::string& method, const std::string& frame) {
  const std::vector<std::string> argv =
      method == "zstd" ? std::vector<std::string>{"zstd", "-d", "-c", "-q"}
                       : std::vector<std::string>{"/usr/bin/python3", "-c",
                                                  "import sys, zlib; "
                                                  "sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))"};
  testbed::CommandResult result = testbed::RunProgram(argv, frame);
  EXPECT_EQ(result.exitCode, 0) << method << ": " << result.err;
  return result.out;
}

TEST(CompressorTest, RoundTripsAndStandardFrames) {
  testbed::LogCapture log;
  for (const auto& compressor : Both()) {
    SCOPED_TRACE(compressor->name());
    for (const std::string& block : {ZeroBlock(), TextBlock()}) {
      std::string frame;
      ASSERT_TRUE(compressor->compress(frame, block.data(), static_cast<std::uint32_t>(block.size())));
      EXPECT_LT(frame.size(), block.size());
      std::string plain(block.size(), 'x');
      ASSERT_TRUE(compressor->decompress(plain, frame));
      EXPECT_TRUE(plain == block);
      EXPECT_TRUE(ExternalDecode(compressor->name(), frame) == block);
    }
    // What does not get smaller is not compressed: it goes as it is.
    std::string frame;
    const std::string random = RandomBlock();
    EXPECT_FALSE(compressor->compress(frame, random.data(), static_cast<std::uint32_t>(random.size())));
    EXPECT_FALSE(compressor->compress(frame, "", 0));
  }
  // A larger output buffer than the block shrinks to the block.
  Compressor::ZstdCompressor zstd(3);
  std::string frame;
  const std::string text = TextBlock();
  ASSERT_TRUE(zstd.compress(frame, text.data(), static_cast<std::uint32_t>(text.size())));
  std::string plain(2 * kBlock, '\0');
  ASSERT_TRUE(zstd.decompress(plain, frame));
  EXPECT_EQ(plain.size(), kBlock);
  EXPECT_EQ(log.Count("ERROR"), 0u);
}

// A damaged frame, or one that does not fit in the expected size, fails with the library's code.
TEST(CompressorTest, CorruptOrOversizedFramesFailWithTheirCode) {
  testbed::LogCapture log;
  const std::string text = TextBlock();
  struct Row {
    std::unique_ptr<Compressor::ICompressor> compressor;
    std::string corruptLine, tooSmallLine;
  };
  Row rows[] = {
      {std::make_unique<Compressor::ZstdCompressor>(3),
       "   ERROR: zstd: ZSTD_decompress failed, code: -" + std::to_string(ZSTD_error_prefix_unknown) + "\r\n",
       "   ERROR: zstd: ZSTD_decompress failed, code: -" + std::to_string(ZSTD_error_dstSize_tooSmall) + "\r\n"},
      {std::make_unique<Compressor::ZlibCompressor>(3), "   ERROR: zlib: uncompress2 failed, code: -3\r\n",
       "   ERROR: zlib: uncompress2 failed, code: -5\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.compressor->name());
    std::string frame;
    ASSERT_TRUE(row.compressor->compress(frame, text.data(), static_cast<std::uint32_t>(text.size())));
    std::string corrupt = frame;
    corrupt[0] = static_cast<char>(corrupt[0] ^ 0x5A);
    std::string plain(kBlock, '\0');
    EXPECT_FALSE(row.compressor->decompress(plain, corrupt));
    EXPECT_EQ(log.Count(row.corruptLine), 1u) << log.Text();
    plain.assign(kBlock - 1, '\0');
    EXPECT_FALSE(row.compressor->decompress(plain, frame));
    EXPECT_EQ(log.Count(row.tooSmallLine), 1u) << log.Text();
  }
}

// One compressor serves every worker at once; each thread's frames are those of a lone thread.
TEST(CompressorTest, SharedByThreadsGivesTheSameFrames) {
  const std::string text = TextBlock();
  for (const auto& compressor : Both()) {
    std::string expected;
    ASSERT_TRUE(compressor->compress(expected, text.data(), static_cast<std::uint32_t>(text.size())));
    std::vector<std::string> frames(8);
    std::vector<std::thread> threads;
    for (std::string& frame : frames)
      threads.emplace_back([&] {
        for (int i = 0; i < 4; ++i) compressor->compress(frame, text.data(), static_cast<std::uint32_t>(text.size()));
      });
    for (std::thread& t : threads) t.join();
    for (const std::string& frame : frames) EXPECT_TRUE(frame == expected) << compressor->name();
  }
}

}  // namespace
