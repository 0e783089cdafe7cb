// The engine backend's open-or-create when several openers race for one absent store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capi/engine_backend.h"
#include "testbed/temp_dir/temp_dir.h"
#include "util/error_chain.h"

namespace {

namespace fs = std::filesystem;

TEST(EngineBackend, RacingCreatorsAllOpenOneStore) {
  const testbed::TempDir scratch("rerid-engine-backend");
  const fs::path root = scratch.path() / "store";
  fs::create_directories(root / "meta");
  auto backend = rerid::capi::make_engine_backend();
  constexpr int kOpeners = 8;
  // One slot per thread, sized up front, so the threads write to separate elements without a lock.
  // They are checked only after the joins.
  std::vector<std::string> failures(kOpeners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpeners; ++i)
    threads.emplace_back([&, i] {
      rerid::capi::StoreSettings s;
      s.path = root;
      // Ids w0 to w7 differ, so the openers compete over creating the store and not over one
      // writer.
      s.writer_id = std::string("w").append(std::to_string(i));
      auto store = backend->open_or_create(s);
      if (!store.ok()) {
        failures[i] = rerid::util::render_error_chain(store.error(), true);
        return;
      }
      // Closing belongs to the race too: one opener may close while others are still opening.
      if (auto r = (*store)->close(); !r.ok()) failures[i] = r.error().display();
    });
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // Every opener but one found the store the first one made.
  rerid::capi::StoreSettings s;
  s.path = root;
  auto again = backend->open_or_create(s);
  ASSERT_TRUE(again.ok());
  auto writers = (*again)->writers_number();
  ASSERT_TRUE(writers.ok());
  // The 8 racing writers still count after closing, and this last open adds one: 9.
  EXPECT_EQ(*writers, kOpeners + 1u);
  EXPECT_TRUE((*again)->close().ok());
}

}  // namespace
