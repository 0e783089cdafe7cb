// Seeds of the chunk store record target: records the store's own encoder wrote, with the defaults a
// new store writes and with a sealed superchunk and chunk, LZ4 compression and encryption named, and
// empty p_index bodies; the first byte chooses the record.
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "fuzz/store_records/store_encoders.h"

namespace {

template <class Record>
void AddRecord(fuzz::SeedSink& sink, const std::string& name, char choice, const Record& record) {
  auto bytes = fuzz::Encode(record);
  if (bytes.ok()) sink.Add(name, std::string(1, choice) + std::string(bytes.value().begin(), bytes.value().end()));
}

}  // namespace

void fuzz::WriteSeeds(SeedSink& sink) {
  using namespace rerid::db;
  AddRecord(sink, "store-default", '\0', DBMetaData{});
  DBMetaData store;
  store.version = 3;
  store.config.compression.algorithm = CompressionAlgorithm::lz4;
  store.config.encryption.algorithm = EncryptionAlgorithm::aes_gcm_siv;
  store.config.superchunk.maxchunks = 64;
  AddRecord(sink, "store-encrypted", '\0', store);
  SuperChunkMetaData superchunk;
  superchunk.state.sealed = true;
  superchunk.state.total_chunks_created = 31;
  AddRecord(sink, "superchunk-sealed", '\x01', superchunk);
  ChunkMetaData chunk;
  chunk.state.sealed = true;
  chunk.config.maxblocks = 100;
  AddRecord(sink, "chunk-sealed", '\x02', chunk);
  PIndex keys;
  keys.index = PIndexKeySet{};
  AddRecord(sink, "p-index-set", '\x03', keys);
  AddRecord(sink, "p-index-bloom", '\x03', PIndex{});

}
