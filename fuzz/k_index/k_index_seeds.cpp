// Seeds of the key index target: "k_index" payloads the store's own writer made from indexes of each
// kind a new chunk gets ("cmm10", "cmm", "map"), empty and with a few keys (one key twice), and the
// Compact form a sealed chunk writes.
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "records/index_files.h"
#include "records/index_kinds.h"
#include "records/kindex_ops.h"

namespace {

using namespace rerid::db;

void AddIndex(fuzz::SeedSink& sink, const std::string& name, const KIndexContainer& index) {
  auto bytes = kindex::serialize_versioned(index);
  if (bytes.ok()) sink.Add(name, std::string(bytes.value().begin(), bytes.value().end()));
}

}  // namespace

void fuzz::WriteSeeds(SeedSink& sink) {
  for (const char* kind : {"cmm10", "cmm", "map"}) {
    ChunkConfig config;
    config.kindex_type = kind;
    auto index = index_kinds::new_kindex(config);
    if (!index.ok()) continue;
    AddIndex(sink, std::string(kind) + "-empty", index.value());
    for (std::uint32_t i = 0; i < 5; ++i) {
      Key32 key{};
      key[0] = static_cast<std::uint8_t>(0x50 - 16 * i);
      key[31] = static_cast<std::uint8_t>(i);
      index_kinds::kindex_insert(index.value(), key, 4096 * i);
      if (i == 2) index_kinds::kindex_insert(index.value(), key, 70000);
    }
    AddIndex(sink, std::string(kind) + "-full", index.value());
    if (auto* formats = std::get_if<1>(&index.value().index)) {
      to_compact(*formats);
      AddIndex(sink, std::string(kind) + "-sealed", index.value());
    }
  }
}
