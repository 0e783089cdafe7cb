/*
 * Checks the compressor table and the lookup by name: the order of the entries, their default and
 * maximum levels, and that a factory makes a compressor with the entry's name and the requested
 * level.
 */
#include "protocol/buffers/compressor_factories.h"

#include <gtest/gtest.h>

namespace {

// The order is the preference: the first name the appliance offers is the one used.
TEST(CompressorFactoriesTest, NamesOrderLevelsAndFactories) {
  ASSERT_EQ(CompressorFactories.size(), 2u);
  EXPECT_EQ(CompressorFactories[0].name, "zstd");
  EXPECT_EQ(CompressorFactories[0].defaultLevel, 3);
  EXPECT_EQ(CompressorFactories[0].maxLevel, 20);
  EXPECT_EQ(CompressorFactories[1].name, "zlib");
  EXPECT_EQ(CompressorFactories[1].defaultLevel, 3);
  EXPECT_EQ(CompressorFactories[1].maxLevel, 9);
  for (const CompressorFactoryEntry& entry : CompressorFactories) {
    std::unique_ptr<Compressor::ICompressor> made = entry.factory(7);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->name(), entry.name);
    EXPECT_EQ(made->level(), 7);
    // Comparing addresses shows that the lookup returns the table's own entry, not a copy.
    EXPECT_EQ(FindCompressorFactory(entry.name), &entry);
  }
  EXPECT_EQ(FindCompressorFactory("ZSTD"), nullptr);
  EXPECT_EQ(FindCompressorFactory(""), nullptr);
}

}  // namespace
