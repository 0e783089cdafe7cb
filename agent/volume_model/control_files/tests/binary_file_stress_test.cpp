// Many producers, readers and one flusher on one control file, as the completion port workers and the
// transmitter use it; built and run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/volume_model/control_files/binary_file.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"

namespace {

constexpr int kProducers = 8;
constexpr std::int64_t kPerProducer = 6000;
constexpr int kRounds = 3;  // each number is queued this many times, the last value wins

CHash Value(std::int64_t number, int round) {
  CHash hash;
  for (std::size_t i = 0; i < CHash::kWidth; ++i) hash.bytes[i] = static_cast<unsigned char>(number * 31 + round * 7 + i + 1);
  return hash;
}

TEST(CBinaryFileStressTest, ProducersAndAFlusherLeaveTheFileTheModelPredicts) {
  testbed::LogCapture log;
  const std::int64_t records = kProducers * kPerProducer;
  testbed::WriteAll(log.folder() / "s.bin", std::string(static_cast<std::size_t>(records) * CHash::kWidth, '\0'));
  CHashFile file;
  ASSERT_TRUE(OpenControlFileViews(file, kViewScratchHashWrite, (log.folder() / "s.bin").wstring()));

  CChunkBitmap toSend((records + 7) / 8, true);
  CChunkBitmap sent((records + 7) / 8, false);
  std::mutex lock;
  std::condition_variable wake;
  bool flushAsked = false;
  int producersLeft = kProducers;
  std::atomic<bool> producerFailed{false};

  std::thread flusher([&] {
    for (;;) {
      bool last;
      {
        std::unique_lock<std::mutex> guard(lock);
        wake.wait(guard, [&] { return flushAsked || producersLeft == 0; });
        flushAsked = false;
        last = producersLeft == 0;
      }
      if (file.BeginFlush() && !file.CompleteFlush(&toSend, &sent)) producerFailed = true;
      if (last) return;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      std::mt19937 rng(static_cast<unsigned>(p));
      const std::int64_t first = p * kPerProducer;
      for (int round = 0; round < kRounds; ++round)
        for (std::int64_t i = 0; i < kPerProducer; ++i) {
          const std::int64_t number = first + static_cast<std::int64_t>((i * 7919 + round) % kPerProducer);
          bool full = false;
          if (!file.QueueRecord(number, Value(number, round), full)) producerFailed = true;
          if (full) {
            std::lock_guard<std::mutex> guard(lock);
            flushAsked = true;
            wake.notify_one();
          }
          if (rng() % 64 == 0) file.MatchesRecord(number, Value(number, round));  // a reader meanwhile
        }
      std::lock_guard<std::mutex> guard(lock);
      --producersLeft;
      wake.notify_one();
    });
  for (auto& t : producers) t.join();
  flusher.join();

  EXPECT_FALSE(producerFailed.load());
  EXPECT_EQ(sent.Count(), records);
  EXPECT_EQ(toSend.Count(), toSend.GetSize() - records);
  // Round r queues number first + (i * 7919 + r) % n for every i, so every number gets every round;
  // the last round's value wins. Read after closing: a write that ended at the end grew the file by a
  // granule, which only the close cuts back.
  file.CloseViews();
  const std::string bytes = testbed::ReadAll(log.folder() / "s.bin");
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(records) * CHash::kWidth);
  for (std::int64_t n = 0; n < records; ++n) {
    const CHash stored = CHash::FromBytes(reinterpret_cast<const unsigned char*>(bytes.data()) + n * CHash::kWidth);
    ASSERT_EQ(stored, Value(n, kRounds - 1)) << n;
  }
}

}  // namespace
