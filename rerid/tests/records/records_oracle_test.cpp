// Cross-checks with independent CBOR implementations: libcbor confirms that everything the
// encoder writes is one well-formed item, and Python's cbor2 (a child process) reads our
// records to the expected structure and writes alternative forms that our readers accept.
#include <gtest/gtest.h>

#include <cbor.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "records/kindex_cbor.h"
#include "records/pindex.h"
#include "records/records.h"
#include "records_test_util.h"
#include "testbed/temp_dir/temp_dir.h"

namespace rerid::db {
namespace {

using test::Bytes;

namespace fs = std::filesystem;

// libcbor must read exactly one item spanning the whole buffer.
void expect_one_item(const Bytes& b) {
  cbor_load_result r;
  cbor_item_t* item = cbor_load(b.data(), b.size(), &r);
  // A fatal assertion returns from this helper alone; the calling test carries on.
  ASSERT_NE(item, nullptr) << test::to_hex(b);
  EXPECT_EQ(r.error.code, CBOR_ERR_NONE);
  // cbor_load stops after the first item and does not object to what follows, so comparing the
  // bytes read with the buffer size is what detects surplus output.
  EXPECT_EQ(r.read, b.size());
  // The loaded item is owned here, and dropping the reference frees it.
  cbor_decref(&item);
}

// Mixes characters of one to four UTF-8 bytes, up to 39 of them. A text length counts bytes and
// not characters, so the results fall on both sides of the 23-byte limit for short heads.
std::string random_text(std::mt19937_64& rng) {
  static const char* alphabet[] = {"a", "Z", "_", "0", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  std::string s;
  for (size_t n = rng() % 40; n > 0; --n) s += alphabet[rng() % 7];
  return s;
}

// Aims at each float width: small integers scaled by powers of two, often exact in half precision;
// values rounded to single precision; raw 64-bit patterns, which include infinities and NaN; and
// reciprocals, which mostly need a full double.
double random_double(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: return std::ldexp(static_cast<double>(rng() % 2048), static_cast<int>(rng() % 40) - 30);
    case 1: return static_cast<double>(static_cast<float>(std::bit_cast<double>(rng() & 0x3FFFFFFFFFFFFFFFull)));
    case 2: return std::bit_cast<double>(rng());
    default: return 1.0 / static_cast<double>(1 + rng() % 100000);
  }
}

// The random shift spreads the magnitudes. Without it nearly every value would need four bytes and
// the shorter integer heads would hardly be tried.
uint32_t random_u32(std::mt19937_64& rng) { return static_cast<uint32_t>(rng() >> (rng() % 64)); }

TEST(RecordsOracle, EncoderOutputIsOneWellFormedItem) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 300; ++i) {
    DBMetaData m;
    m.version = random_u32(rng);
    // Elements of a braced list are evaluated left to right, so the random draws reach the fields
    // in a fixed order.
    m.config.superchunk.chunk = {random_u32(rng), random_text(rng), random_double(rng), random_text(rng),
                                 random_double(rng), static_cast<uint8_t>(rng())};
    m.config.superchunk.maxchunks = random_u32(rng);
    m.config.superchunk.pindex_fpp = random_double(rng);
    m.config.compression.algorithm = static_cast<CompressionAlgorithm::Value>(rng() % 3);
    // About one round in three leaves encryption unset, which covers the null form too.
    if (rng() % 3) m.config.encryption.algorithm = static_cast<EncryptionAlgorithm::Value>(rng() % 2);
    m.state.id = random_text(rng);
    if (rng() % 2) m.state.encryption_master_key_fingerprint = random_text(rng);
    const Bytes b = DBMetaData::to_cbor(m).value();
    expect_one_item(b);
    auto back = DBMetaData::from_cbor_slice(b);
    ASSERT_TRUE(back.ok()) << back.error().text();
    // Compares bytes and not records, because random_double can yield NaN, which is unequal to
    // itself.
    EXPECT_EQ(DBMetaData::to_cbor(*back).value(), b);

    // The two index items are checked for well-formedness alone; in this test just the store
    // record is read back.
    QuotientFilter qf;
    qf.quotient_mask = rng();
    qf.table.resize(rng() % 30);
    // Shifted like random_u32, so that table words of different encoded widths stand side by side.
    for (auto& w : qf.table) w = rng() >> (rng() % 64);
    qf.hash_builder.k0 = rng();
    qf.hash_builder.hasher.hasher.hasher.state = {rng(), rng(), rng(), rng()};
    CborEncoder e;
    ASSERT_TRUE(PIndex::serialize_cbor_item(PIndex{qf}, e).ok());
    expect_one_item(e.bytes());

    MultiMap<Lossy10x4> km;
    // The count may be 0, so an empty map is among the inputs.
    for (int k = static_cast<int>(rng() % 20); k > 0; --k) {
      Lossy10x4::Key key;
      for (auto& x : key) x = static_cast<uint8_t>(rng());
      km.insert_list(key, {{1, 2, 3, static_cast<uint8_t>(rng())}});
    }
    CborEncoder ke;
    ASSERT_TRUE(KIndexContainer::serialize_cbor(KIndexContainer{KIndexKeyFormat{CompactMultiMap<Lossy10x4>{km}}}, ke).ok());
    expect_one_item(ke.bytes());
  }
}

// Exchanges files with a Python child through a scratch folder: write() leaves our bytes there,
// run() executes a script with that folder as its working directory, and read() fetches what the
// script produced. Scripts can therefore open files by bare name.
class Cbor2 : public ::testing::Test {
 protected:

  // PYTHON3 selects the interpreter, which must have the cbor2 module installed.
  static std::string python() {
    const char* p = std::getenv("PYTHON3");
    return p ? p : "/usr/bin/python3";
  }

  // Runs a Python script in the scratch folder; returns its exit status.
  int run(const std::string& script) {
    const fs::path path = dir_ / "check.py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before the child process starts.
    std::ofstream(path) << script;
    const std::string cmd = "cd '" + dir_.string() + "' && '" + python() + "' '" + path.string() + "'";
    // The tests compare this with 0 alone. A failed Python assert ends the interpreter with a
    // nonzero status, so it surfaces here.
    return std::system(cmd.c_str());
  }

  void write(const std::string& name, const Bytes& b) {
    std::ofstream f(dir_ / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  // A file that cannot be opened yields an empty buffer, not an error of its own.
  Bytes read(const std::string& name) {
    std::ifstream f(dir_ / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }

  // Must stay above dir_: members are initialised in declaration order, and dir_ takes its path
  // from this one.
  const testbed::TempDir scratch_{"rerid-cbor2"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(Cbor2, ReadsOurRecordsToTheExpectedStructure) {
  DBMetaData m;
  m.version = 3;
  m.state.id = "store-1";
  m.state.encryption_master_key_fingerprint = "fp";
  // The default is unset, so an algorithm is chosen to check its stored name, "aes-gcm-siv".
  m.config.encryption.algorithm = EncryptionAlgorithm::aes_gcm_siv;
  write("db.cbor", DBMetaData::to_cbor(m).value());

  // Zeros take one byte each and 200 takes two, so the keys differ in encoded length. The script
  // sorts them before comparing, so the set's order does not matter.
  PIndexKeySet set;
  set.keys.insert(Key32{});
  Key32 other{};
  other.fill(200);
  set.keys.insert(other);
  CborEncoder pe;
  ASSERT_TRUE(PIndex::serialize_cbor_item(PIndex{set}, pe).ok());
  write("pindex.cbor", pe.bytes());

  // The std::nullopt member leaves no trace in the structure the script expects.
  CompactEntries<Lossy4x3> entries{{{{1, 2, 3, 4}, {5, 6, 7}}}, std::nullopt};
  CborEncoder ke;
  ASSERT_TRUE(KIndexContainer::serialize_cbor(KIndexContainer{KIndexKeyFormat{CompactMultiMap<Lossy4x3>{entries}}}, ke).ok());
  write("kindex.cbor", ke.bytes());

  // Python dictionaries compare equal whatever their key order, so the script checks the order of
  // fields separately through list().
  EXPECT_EQ(run(R"PY(
import cbor2
m = cbor2.loads(open('db.cbor', 'rb').read())
assert list(m) == ['version', 'config', 'state'], m
assert m['version'] == 3
c = m['config']
assert list(c) == ['superchunk', 'compression', 'encryption']
sc = c['superchunk']
assert list(sc) == ['chunk', 'maxchunks', 'pindex_type', 'pindex_fpp']
assert sc['chunk'] == {'maxblocks': 16250, 'pindex_type': 'q', 'pindex_fpp': 0.0001,
                       'kindex_type': 'cmm10', 'kindex_fpp': 1e-9, 'kindex_oshift': 8}
assert list(sc['chunk'])[-1] == 'kindex_oshift'
assert c['compression'] == {'algorithm': 'snappy'}
assert c['encryption'] == {'algorithm': 'aes-gcm-siv'}
assert m['state'] == {'id': 'store-1', 'encryption_master_key_fingerprint': 'fp'}
p = cbor2.loads(open('pindex.cbor', 'rb').read())
assert list(p) == ['Set'] and sorted(p['Set']) == [[0] * 32, [200] * 32], p
k = cbor2.loads(open('kindex.cbor', 'rb').read())
assert k == {'CompactMultiMapIndex': {'Lossy4x3': {'Compact': [[[1, 2, 3, 4], [5, 6, 7]]]}}}, k
)PY"),
            0);
}

TEST_F(Cbor2, OurReadersAcceptItsAlternativeForms) {
  // Fatal, since the checks below read the files this script writes. Indefinite arrays are put
  // together by hand from 9f and ff around separately encoded items. The superchunk record is
  // likewise three items after the head 83, with its chunk configuration wrapped in tag 55799.
  ASSERT_EQ(run(R"PY(
import cbor2
def indefinite_array(items):
    return b'\x9f' + b''.join(cbor2.dumps(i, canonical=True) for i in items) + b'\xff'
chunk = {0: 16250, 1: 'q', 2: 0.0001, 3: 'cmm10', 4: 1e-9, 5: 8}
meta = {2: [3, True], 1: chunk, 0: 9, 'future': {'nested': [1, 2, {3: 4}]}}
open('chunk_int_keys.cbor', 'wb').write(cbor2.dumps(meta, canonical=False))
state = indefinite_array([False, 7])
cfg = cbor2.dumps([cbor2.CBORTag(55799, chunk), 32, 'q', 0.0001], canonical=True)
open('superchunk.cbor', 'wb').write(b'\x83' + cbor2.dumps(1) + cfg + state)
pindex = b'\x9f' + cbor2.dumps(3) + indefinite_array([list(range(32))]) + b'\xff'
open('pindex.cbor', 'wb').write(pindex)
db = {'state': {'id': b'raw-id'}, 'version': 1, 'config': {'compression': ['lz4']}}
open('db.cbor', 'wb').write(cbor2.dumps(db))
)PY"),
            0);

  auto chunk = ChunkMetaData::from_cbor_slice(read("chunk_int_keys.cbor"));
  ASSERT_TRUE(chunk.ok()) << chunk.error().text();
  // The version arrives after state and config, and the unknown 'future' entry with its nested
  // values is skipped.
  EXPECT_EQ(chunk->version, 9u);
  EXPECT_EQ(chunk->config, ChunkConfig{});
  EXPECT_EQ(chunk->state, (ChunkState{3, true}));

  auto sc = SuperChunkMetaData::from_cbor_slice(read("superchunk.cbor"));
  ASSERT_TRUE(sc.ok()) << sc.error().text();
  EXPECT_EQ(sc->config, SuperChunkConfig::default_config());
  // The state was an indefinite array, [False, 7], read by position.
  EXPECT_EQ(sc->state, (SuperChunkState{false, 7}));

  auto p = PIndex::from_cbor_slice(read("pindex.cbor"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  Key32 k;
  // Rebuilds list(range(32)), the single key the script wrote.
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(std::get<PIndexKeySet>(p->index).keys.size(), 1u);
  EXPECT_TRUE(std::get<PIndexKeySet>(p->index).keys.contains(k));

  auto db = DBMetaData::from_cbor_slice(read("db.cbor"));
  ASSERT_TRUE(db.ok()) << db.error().text();
  // The script stored the id as a byte string; it is read as text.
  EXPECT_EQ(db->state.id, "raw-id");
  EXPECT_EQ(db->config.compression.algorithm, CompressionAlgorithm::lz4);
  // The config map held nothing but compression, given as a one-element array, so the superchunk
  // settings take their defaults and encryption stays unset.
  EXPECT_EQ(db->config.superchunk, SuperChunkConfig::default_config());
  EXPECT_FALSE(db->config.encryption.algorithm.has_value());
}

}  // namespace
}  // namespace rerid::db
