// Block codecs: compression round trips and damage, AES-GCM-SIV against the RFC 8452 vectors, and
// the store's block encoding (format word, binding of a sealed record to its key and store).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/aes_gcm_siv.h"
#include "codec/block_codec.h"
#include "codec/compression.h"
#include "codec/polyval.h"

namespace rerid::codec {
namespace {

// Checks the compressors, the cipher, its polynomial hash and the block encoder that joins
// compression to sealing. Published vectors are kept as hex text and pass through this helper,
// which ignores spaces so that long values can be grouped by block; other input comes from a
// seeded generator, so a failing case repeats exactly. Each layer is tried with good input and
// then with input changed in one place, where a refusal is expected. The block encoder is checked
// last but one, through the format word that encode returns and decode needs back.
std::vector<uint8_t> unhex(std::string s) {
  std::erase(s, ' ');
  std::vector<uint8_t> out;
  // Writing i + 1 < size keeps the bound from wrapping on an empty string. An unpaired last digit
  // is dropped: "0a1" gives the single byte 0x0a.
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Each byte is the low eight bits of one generator draw, so the same size and seed give the same
// bytes, and a shorter result is a prefix of a longer one with that seed.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

TEST(Compression, RoundTripsEveryCodecAndSize) {
  // Covers the empty block, a single byte, long runs, noise that cannot shrink, and a length that
  // is not a power of two.
  std::vector<std::vector<uint8_t>> inputs = {{}, {7}, std::vector<uint8_t>(65536, 0xAB), random_bytes(65536, 1),
                                              random_bytes(13000, 2)};
  for (auto name : {"none", "lz4", "snappy"}) {
    auto alg = compression_from_name(name);
    ASSERT_TRUE(alg) << name;
    for (const auto& in : inputs) {
      auto packed = compress(*alg, in);
      ASSERT_TRUE(packed.ok()) << name;
      auto back = decompress(*alg, *packed);
      ASSERT_TRUE(back.ok()) << name << ": " << back.error().display();
      EXPECT_EQ(*back, in) << name << " size " << in.size();
    }
  }
  // Repetitive data really shrinks with the two compressing codecs.
  std::vector<uint8_t> same(65536, 0);
  // The lz4 limit asks for better than 65 to 1. Snappy's is looser because one copy element covers
  // at most 64 bytes: 65536 / 64 is 1024 copies of about 3 bytes, some 3 KB.
  EXPECT_LT(compress(CompressionAlgorithm::lz4, same)->size(), 1000u);
  EXPECT_LT(compress(CompressionAlgorithm::snappy, same)->size(), 4000u);
}

TEST(Compression, CompressingIntoABufferNeedsItsBound) {
  const auto in = random_bytes(5000, 3);
  for (auto alg : {CompressionAlgorithm::none, CompressionAlgorithm::lz4, CompressionAlgorithm::snappy}) {
    std::vector<uint8_t> out(max_compressed_size(alg, in.size()));
    auto n = compress_to(alg, in, out);
    ASSERT_TRUE(n.ok());
    // The buffer was sized for the worst case and compress_to returns the length it used. Without
    // this cut the unused tail would take part in the comparison.
    out.resize(*n);
    EXPECT_EQ(out, *compress(alg, in));
    // An empty buffer gives an error for each algorithm, also for none, instead of a partial
    // block.
    EXPECT_FALSE(compress_to(alg, in, std::span(out).first(0)).ok());
  }
}

TEST(Compression, UnknownNamesAndDamagedBlocks) {
  // Names match exactly: case and a trailing space count, and the empty name does not select a
  // default.
  for (auto name : {"", "LZ4", "zstd", "snappy "}) EXPECT_FALSE(compression_from_name(name)) << name;
  auto in = random_bytes(4096, 3);
  for (auto alg : {CompressionAlgorithm::lz4, CompressionAlgorithm::snappy}) {
    auto packed = *compress(alg, in);
    // Noise hardly compresses, so the missing half holds literal bytes that the decoder still has
    // to copy.
    auto cut = std::vector<uint8_t>(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
    EXPECT_FALSE(decompress(alg, cut).ok());
    // Read as snappy, 1 declares one decoded byte and 2 starts a copy whose offset bytes are
    // missing.
    EXPECT_FALSE(decompress(alg, std::vector<uint8_t>{1, 2}).ok());
  }
  // An lz4 length prefix that claims more than the block limit is refused before allocating.
  EXPECT_FALSE(decompress(CompressionAlgorithm::lz4, std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0}).ok());
}

// All fields are hex text for unhex and may contain spaces.
struct SivVector {
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plaintext;
  // Ciphertext followed by the 16-byte tag: the 8-byte plaintext of the second vector gives 24
  // bytes here.
  const char* result;
};

// RFC 8452 Appendix C: C.1 (AES-128), C.2 (AES-256) and C.3 (counter wrap).
const SivVector kVectors[] = {
    {"01000000000000000000000000000000", "030000000000000000000000", "", "", "dc20e2d83f25705bb49e439eca56de25"},
    {"01000000000000000000000000000000", "030000000000000000000000", "", "0100000000000000",
     "b5d839330ac7b786578782fff6013b815b287c22493a364c"},
    {"01000000000000000000000000000000", "030000000000000000000000", "",
     "01000000000000000000000000000000 02000000000000000000000000000000 03000000000000000000000000000000 "
     "04000000000000000000000000000000",
     "2433668f1058190f6d43e360f4f35cd8 e475127cfca7028ea8ab5c20f7ab2af0 2516a2bdcbc08d521be37ff28c152bba "
     "36697f25b4cd169c6590d1dd39566d3f 8a263dd317aa88d56bdf3936dba75bb8"},
    {"01000000000000000000000000000000", "030000000000000000000000", "01000000000000000000000000000000 0200",
     "03000000000000000000000000000000 04000000",
     "6bb0fecf5ded9b77f902c7d5da236a43 91dd029724afc9805e976f451e6d87f6 fe106514"},
    {"3c535de192eaed3822a2fbbe2ca9dfc8 8255e14a661b8aa82cc54236093bbc23", "688089e55540db1872504e1c",
     "734320ccc9d9bbbb19cb81b2af4ecbc3 e72834321f7aa0f70b7282b4f33df23f 167541",
     "ced532ce4159b035277d4dfbb7db6296 8b13cd4eec",
     "626660c26ea6612fb17ad91e8e767639 edd6c9faee9d6c7029675b89eaf4ba1d ed1a286594"},
    {"00000000000000000000000000000000 00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000 4db923dc793ee6497c76dcc03a98e108",
     "f3f80f2cf0cb2dd9c5984fcda908456c c537703b5ba70324a6793a7bf218d3ea ffffffff000000000000000000000000"},
    {"00000000000000000000000000000000 00000000000000000000000000000000", "000000000000000000000000", "",
     "eb3640277c7ffd1303c7a542d02d3e4c 0000000000000000",
     "18ce4f0b8cb4d0cac65fea8f79257b20 888e53e72299e56dffffffff00000000 0000000000000000"},
};

TEST(AesGcmSiv, MatchesRfcVectorsBothWays) {
  for (const auto& v : kVectors) {
    auto aead = AesGcmSiv::create(unhex(v.key));
    ASSERT_TRUE(aead.ok());
    auto sealed = aead->seal(unhex(v.nonce), unhex(v.aad), unhex(v.plaintext));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(*sealed, unhex(v.result)) << v.plaintext;
    // Opens the published bytes, not the output of seal above, so a mistake shared by both
    // directions cannot cancel itself out.
    auto opened = aead->open(unhex(v.nonce), unhex(v.aad), unhex(v.result));
    ASSERT_TRUE(opened.ok()) << v.plaintext;
    EXPECT_EQ(*opened, unhex(v.plaintext));
  }
}

TEST(AesGcmSiv, RefusesTamperingWrongKeysAndBadSizes) {
  // This vector has both associated data and plaintext, so each input can be altered on its own.
  // Its result is 37 bytes, 21 of ciphertext and 16 of tag.
  const auto& v = kVectors[4];
  auto aead = std::move(AesGcmSiv::create(unhex(v.key))).value();
  auto good = unhex(v.result);
  // Index 0 lies in the ciphertext and the last index in the tag. Each pass starts from a fresh
  // copy, so exactly one bit is wrong.
  for (size_t i : {size_t{0}, good.size() - 1}) {
    auto bad = good;
    bad[i] ^= 1;
    EXPECT_FALSE(aead.open(unhex(v.nonce), unhex(v.aad), bad).ok()) << i;
  }
  auto aad = unhex(v.aad);
  aad[0] ^= 1;
  EXPECT_FALSE(aead.open(unhex(v.nonce), aad, good).ok());
  auto other = std::move(AesGcmSiv::create(std::vector<uint8_t>(32, 9))).value();
  EXPECT_FALSE(other.open(unhex(v.nonce), unhex(v.aad), good).ok());
  // 24 bytes is a valid AES key length, but AES-GCM-SIV is defined for 16 and 32 only.
  EXPECT_FALSE(AesGcmSiv::create(std::vector<uint8_t>(24, 1)).ok());
  // One byte short of the 12-byte nonce, and on the next line one byte short of a bare tag.
  EXPECT_FALSE(aead.seal(std::vector<uint8_t>(11), {}, {}).ok());
  EXPECT_FALSE(aead.open(unhex(v.nonce), {}, std::vector<uint8_t>(15)).ok());
}

TEST(AesGcmSiv, BlockFormUsesFreshNoncesAndRoundTrips) {
  auto aead = std::move(AesGcmSiv::create(random_bytes(32, 4))).value();
  auto data = random_bytes(65536 + 5, 5);  // crosses many counter batches, ends mid-block
  auto a = *aead.seal_block(data), b = *aead.seal_block(data);
  // The cipher is deterministic, so equal plaintext under one key can differ here only through the
  // nonce.
  EXPECT_NE(a, b);
  // The nonce has to travel inside the block, because open_block is not given one.
  EXPECT_EQ(a.size(), data.size() + kSivNonceSize + kSivTagSize);
  EXPECT_EQ(*aead.open_block(a), data);
  EXPECT_EQ(*aead.open_block(b), data);
  // Sealed where the plaintext lies: the same block form.
  std::vector<uint8_t> in_place(kSivNonceSize);
  // The caller lays out nonce room, plaintext and tag room in that order; sealing fills both ends
  // and overwrites the middle.
  in_place.insert(in_place.end(), data.begin(), data.end());
  in_place.resize(in_place.size() + kSivTagSize);
  // This call returns something that tests true on failure, the reverse of the ok() results around
  // it.
  ASSERT_FALSE(aead.seal_block_in_place(in_place, std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(*aead.open_block(in_place, std::vector<uint8_t>{1, 2}), data);
  // The associated data is not stored in the block, so leaving it out must make the tag check
  // fail.
  EXPECT_FALSE(aead.open_block(in_place).ok());
  std::vector<uint8_t> too_short(kSivNonceSize + kSivTagSize - 1);
  // With one byte less than nonce plus tag, the plaintext length size - nonce - tag would wrap
  // below zero, so the call has to report an error.
  EXPECT_TRUE(aead.seal_block_in_place(too_short));
}

TEST(BlockCodec, FormatWordSaysHowAndASealedRecordIsBoundToKeyWordAndStore) {
  SecretBytes master(32);
  auto mk = random_bytes(32, 8);
  std::copy(mk.begin(), mk.end(), master.data());
  constexpr size_t kMax = 1 << 20;
  // A null master key makes a store that writes plain records; the two codecs built with &master
  // seal theirs.
  auto plain = std::move(BlockCodec::create(CompressionAlgorithm::lz4, nullptr, "store-a", kMax)).value();
  auto snappy_store = std::move(BlockCodec::create(CompressionAlgorithm::snappy, nullptr, "store-a", kMax)).value();
  auto sealed = std::move(BlockCodec::create(CompressionAlgorithm::lz4, &master, "store-a", kMax)).value();
  auto other_store = std::move(BlockCodec::create(CompressionAlgorithm::lz4, &master, "store-b", kMax)).value();
  std::array<uint8_t, 32> k1{}, k2{};
  k1[0] = 1;
  k2[0] = 2;
  const std::vector<uint8_t> zeros(4096, 0), noise = random_bytes(4096, 9);

  struct Want {
    const BlockCodec* codec;
    const std::vector<uint8_t>* data;
    uint32_t format;
  };
  // The low bits of the word hold the codec id and 0x100 marks a sealed record, so 0x101 is sealed
  // lz4. Noise gets id 0 although the store is set to lz4, because the encoder keeps the raw bytes
  // when compression does not pay.
  for (const Want& w : {Want{&plain, &zeros, 0x001}, Want{&plain, &noise, 0x000}, Want{&sealed, &zeros, 0x101},
                        Want{&sealed, &noise, 0x100}}) {
    auto e = w.codec->encode(k1, *w.data);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->format, w.format);
    EXPECT_EQ(*w.codec->decode(k1, e->format, e->bytes), *w.data);
    // Encoded after bytes already held (a record's header room), which stay as they were.
    std::vector<uint8_t> record(40, 0xEE);
    auto f = w.codec->encode_to(k1, *w.data, record);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, w.format);
    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 40), std::vector<uint8_t>(40, 0xEE));
    // Decode expects the payload alone, so the 40 header bytes are skipped.
    EXPECT_EQ(*w.codec->decode(k1, *f, std::span(record).subspan(40)), *w.data);
  }
  // The codec id travels with the record: an lz4 block still decodes once the store uses snappy.
  auto lz4_block = *plain.encode(k1, zeros);
  EXPECT_EQ(*snappy_store.decode(k1, lz4_block.format, lz4_block.bytes), zeros);

  auto rec = *sealed.encode(k1, zeros);
  // Each row differs in one respect from a decode that succeeds, so a refusal points at that one
  // difference.
  struct Refused {
    const char* why;
    const BlockCodec* codec;
    const std::array<uint8_t, 32>* key;
    uint32_t format;
    const std::vector<uint8_t>* bytes;
  };
  // The first row turns 0x001 into 0x201. The relabelled row keeps the sealed bit of 0x101 and
  // changes only the codec id.
  for (const Refused& r : {Refused{"reserved bit", &plain, &k1, lz4_block.format | 0x200, &lz4_block.bytes},
                           Refused{"unknown codec id", &plain, &k1, 7, &lz4_block.bytes},
                           Refused{"sealed record in a plain store", &plain, &k1, rec.format, &rec.bytes},
                           Refused{"plain record in an encrypted store", &sealed, &k1, lz4_block.format, &lz4_block.bytes},
                           Refused{"moved to another key", &sealed, &k2, rec.format, &rec.bytes},
                           Refused{"relabelled as snappy", &sealed, &k1, 0x102, &rec.bytes},
                           Refused{"another store, same master key", &other_store, &k1, rec.format, &rec.bytes}}) {
    EXPECT_FALSE(r.codec->decode(*r.key, r.format, *r.bytes).ok()) << r.why;
  }
  // The master key itself does not open the record.
  auto raw = std::move(AesGcmSiv::create(master.view())).value();
  std::vector<uint8_t> aad(k1.begin(), k1.end());
  // Appends the format word low byte first, so 0x101 becomes 01 01 00 00 after the 32 bytes of the
  // key.
  for (int i = 0; i < 4; ++i) aad.push_back(static_cast<uint8_t>(rec.format >> (8 * i)));
  EXPECT_FALSE(raw.open_block(rec.bytes, aad).ok());
  // A block that would decode beyond the limit is refused.
  auto small = std::move(BlockCodec::create(CompressionAlgorithm::lz4, nullptr, "store-a", 1000)).value();
  // The limit applies to the decoded size: the packed block is tiny, but it stands for 4096 bytes
  // and the limit is 1000.
  EXPECT_FALSE(small.decode(k1, lz4_block.format, lz4_block.bytes).ok());
}

TEST(Polyval, FastAndPortableAgreeWithRfc) {
  // From the 8-byte vector of C.1: auth key, input blocks and POLYVAL result.
  Block16 h{};
  auto hk = unhex("d9b360279694941ac5dbc6987ada7377");
  std::copy(hk.begin(), hk.end(), h.begin());
  // The first block is the 8-byte plaintext padded with zeros. The second holds the bit lengths, 0
  // for the associated data and 0x40, or 64, for the plaintext.
  auto input = unhex("01000000000000000000000000000000 00000000000000004000000000000000");
  for (bool portable : {false, true}) {
    Polyval p(h);
    if (portable) p.use_portable();
    p.update_padded(input);
    auto d = p.digest();
    EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()), unhex("eb93b7740962c5e49d2a90a7dc5cec74")) << portable;
  }
  // Lengths around the eight-block groups of the fast path, with a second update after the first.
  auto key = random_bytes(16, 7);
  std::copy(key.begin(), key.end(), h.begin());
  // Eight 16-byte blocks are 128 bytes, so 127, 128 and 129 fall just before, on and after a
  // group; 0 and 15 cover no block and a partial one.
  for (size_t len : {0, 15, 16, 127, 128, 129, 16 * 50 + 7, 65536}) {
    auto data = random_bytes(len, 6 + len);
    Polyval fast(h), slow(h);
    slow.use_portable();
    for (Polyval* p : {&fast, &slow}) {
      p->update_padded(data);
      // Each update is padded by itself: for 129 bytes the first call hashes 144 and the second
      // pads 43 to 48. The running state must carry over between the two paths' different
      // groupings.
      p->update_padded(std::span(data).first(len / 3));
    }
    // No expected digest is needed, since both paths were checked against the published result
    // above.
    EXPECT_EQ(fast.digest(), slow.digest()) << len;
  }
}

}  // namespace
}  // namespace rerid::codec
