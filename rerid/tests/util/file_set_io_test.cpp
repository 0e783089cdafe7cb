// Resilient file sets on a real directory: layout and companion bytes, the damage matrix, the
// flushes each policy makes, retries, and every write step interrupted by a crash.
#include "util/file_set_io.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "engine_test_util.h"
#include "util/faulty_file_ops.h"
#include "util/file_set.h"

namespace rerid::util {
namespace {

using rerid::testing::bytes_of;
using rerid::testing::companion_json;
using rerid::testing::read_bytes;
using rerid::testing::read_text;
using rerid::testing::ScratchDir;
using rerid::testing::sha256_hex;
using rerid::testing::write_bytes;
using rerid::testing::write_text;
namespace fs = std::filesystem;

// Writes and reads sets of numbered copies in scratch directories and judges the outcome from the
// files left behind. The write tests look at names, bytes, recorded file calls and retries. The
// read tests build a good set through Fixture, damage some copies, read, and compare both the
// returned bytes and the state in which each copy is left. The crash test repeats one write in
// child processes, each ended one file call later than the one before. The attempt functions make
// a single try, so tests that count calls or end the process use them to keep the retry loop out.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are compared
  // with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// A copy's state judged independently of the store's code.
enum class CopyState { Verified, NoCompanion, Missing, Other };

// The companion must be, character for character, the sha256 form for the copy's present bytes. A
// companion in another form that a read accepts, such as sha512 or one with a trailing line feed,
// therefore counts as Other here.
CopyState state_of(const fs::path& copy) {
  if (!fs::exists(copy)) return CopyState::Missing;
  fs::path hash = copy.string() + ".hash";
  if (!fs::exists(hash)) return CopyState::NoCompanion;
  return read_text(hash) == companion_json("sha256", sha256_hex(read_bytes(copy))) ? CopyState::Verified
                                                                                   : CopyState::Other;
}

TEST(ResilientFileSetWrite, CreatesNumberedCopiesWithExactCompanions) {
  ScratchDir dir;
  const auto data = bytes_of("kindex body \x01\x02");
  ASSERT_TRUE(write_resilient_file_set(2, dir / "k_index.rerid", data, SyncPolicy::NoSync, std::nullopt, std::nullopt,
                                       RetrySettings{})
                  .ok());
  // The number has three digits and starts at 001. Comparing the whole listing also shows that no
  // temporary file stays and that nothing is written under the plain name.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"001.k_index.rerid", "001.k_index.rerid.hash",
                                                            "002.k_index.rerid", "002.k_index.rerid.hash"}));
  for (const char* copy : {"001.k_index.rerid", "002.k_index.rerid"}) {
    EXPECT_EQ(read_bytes(dir / copy), data);
    EXPECT_EQ(read_text(dir / (std::string(copy) + ".hash")), companion_json("sha256", sha256_hex(data)));
  }
}

TEST(ResilientFileSetWrite, ZeroCopiesFailsBothWaysWithoutTouchingFiles) {
  ScratchDir dir;
  FaultyFileOps ops;
  auto w = write_resilient_file_set(0, dir / "x.rerid", bytes_of("a"), SyncPolicy::SyncAll, std::nullopt, std::nullopt,
                                    RetrySettings{}, ops);
  auto r = read_from_resilient_file_set(0, dir / "x.rerid", std::nullopt, true, RetrySettings{}, ReadRepair::Allowed,
                                        ops);
  ASSERT_FALSE(w.ok());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(w.error().display(), "util: Other error: write to resilient file set: number of copies must be > 0");
  EXPECT_EQ(r.error().display(), "util: Other error: read from resilient file set: number of copies must be > 0");
  // An empty call record means the count is refused before the directory is touched, for the write
  // and for the read.
  EXPECT_TRUE(ops.calls().empty());
}

TEST(ResilientFileSetWrite, UnknownAlgorithmFailsBeforeAnyRenameAndLeavesNoTemporaryFile) {
  ScratchDir dir;
  auto w = write_resilient_file_set(2, dir / "p_index.rerid", bytes_of("a"), SyncPolicy::NoSync, std::nullopt,
                                    std::string_view("md5"), RetrySettings{});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), UtilError::Kind::HashGenerationFailure);
  EXPECT_EQ(w.error().display(),
            "util: Failed to generate hash: failed writing data atomically: failed generating hash of data");
  // Neither copy 1 nor a temporary file remains, so a bad algorithm name cannot leave a
  // half-written set.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(ResilientFileSetWrite, MissingDirectoryIsNotFoundWithoutRetry) {
  ScratchDir dir;
  FaultyFileOps ops;
  rerid::testing::NoSleep sleeper;
  RetrySettings retry;
  // The settings are the same as in the rename test below, where a retry does take place, so it is
  // the not-found error itself that stops the loop here.
  retry.db_path = dir.path().string();
  auto w = write_resilient_file_set(3, dir / "gone" / "dbconfig.rerid", bytes_of("a"), SyncPolicy::SyncLast,
                                    std::nullopt, std::nullopt, retry, ops, sleeper);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(UtilError::is_not_found(w.error()));
  EXPECT_EQ(w.error().reason(),
            "failed writing data atomically: failed creating a temporary data file in the same directory");
  // One creation for three copies: the first failure ends the attempt, and copies 2 and 3 are not
  // tried.
  EXPECT_EQ(ops.count(FileCall::create_exclusive), 1u);
  EXPECT_EQ(sleeper.sleeps, 0);
}

TEST(ResilientFileSetWrite, TransientRenameFailureRerunsTheWholeWriteFromCopyOne) {
  ScratchDir dir;
  FaultyFileOps ops;
  rerid::testing::NoSleep sleeper;
  rerid::testing::LogCapture logs;
  RetrySettings retry;
  retry.db_path = dir.path().string();
  // The rename onto copy 2 fails once, when copy 1 is already in place. The next attempt does not
  // resume at copy 2 but starts again from copy 1, so all copies come from one attempt.
  ops.fail_errno(FileCall::rename_replace, 1, ECONNRESET, "002.k_index.rerid");
  const auto data = bytes_of("second try");
  ASSERT_TRUE(write_resilient_file_set(2, dir / "k_index.rerid", data, SyncPolicy::NoSync, std::nullopt, std::nullopt,
                                       retry, ops, sleeper)
                  .ok());
  // Copy 1's data rename happens once per attempt.
  size_t copy1_renames = 0;
  // The recorded path is the target of the rename. Matching its end leaves out copy 1's companion,
  // which ends in .hash.
  for (const auto& c : ops.calls())
    if (c.call == FileCall::rename_replace && c.path.ends_with("001.k_index.rerid")) ++copy1_renames;
  EXPECT_EQ(copy1_renames, 2u);
  EXPECT_TRUE(logs.contains("Retry write_resilient_file_set. Attempts left: 9"));
  EXPECT_EQ(state_of(dir / "001.k_index.rerid"), CopyState::Verified);
  EXPECT_EQ(state_of(dir / "002.k_index.rerid"), CopyState::Verified);
  EXPECT_EQ(read_bytes(dir / "002.k_index.rerid"), data);
}

// Flushes are counted through the seam: each copy the policy selects flushes its temporary data
// file and companion before the renames and its directory after them.
TEST(ResilientFileSetWrite, FlushesExactlyTheCopiesThePolicySelects) {
  // Each selected copy costs three flushes: SyncAll over 10 copies gives 30, while SyncLast gives
  // 3 for three copies and for one.
  struct Case {
    SyncPolicy policy;
    uint32_t copies;
    size_t flushes;
  } cases[] = {{SyncPolicy::NoSync, 3, 0}, {SyncPolicy::SyncLast, 3, 3}, {SyncPolicy::SyncAll, 3, 9},
               {SyncPolicy::SyncAll, 10, 30}, {SyncPolicy::SyncLast, 1, 3}};
  for (const Case& c : cases) {
    ScratchDir dir;
    FaultyFileOps ops;
    ASSERT_TRUE(write_resilient_file_set_attempt(c.copies, dir / "dbconfig.rerid", bytes_of("cfg"), c.policy,
                                                 std::nullopt, std::nullopt, ops)
                    .ok());
    EXPECT_EQ(ops.count(FileCall::fsync) + ops.count(FileCall::sync_dir), c.flushes)
        << static_cast<int>(c.policy) << " x" << c.copies;
  }
  // SyncLast: both file flushes come after copy 2's renames and before copy 3's; the directory
  // flush after copy 3's companion rename.
  ScratchDir dir;
  FaultyFileOps ops;
  ASSERT_TRUE(write_resilient_file_set_attempt(3, dir / "dbconfig.rerid", bytes_of("cfg"), SyncPolicy::SyncLast,
                                               std::nullopt, std::nullopt, ops)
                  .ok());
  size_t renames = 0;
  std::vector<size_t> renames_before_fsync, renames_before_dir;
  // Each flush is noted with the number of renames seen before it. A copy takes two renames, data
  // and companion, so 4 means copies 1 and 2 are in place and 6 means that copy 3 is too.
  for (const auto& c : ops.calls()) {
    if (c.call == FileCall::rename_replace) ++renames;
    if (c.call == FileCall::fsync) renames_before_fsync.push_back(renames);
    if (c.call == FileCall::sync_dir) renames_before_dir.push_back(renames);
  }
  EXPECT_EQ(renames_before_fsync, (std::vector<size_t>{4, 4}));
  EXPECT_EQ(renames_before_dir, (std::vector<size_t>{6}));
}

// ---- reads: the damage matrix ----

const std::vector<uint8_t> kPayload = bytes_of("payload, generation 1");

// A directory with a complete set of n copies of kPayload. Each damaging method changes one file
// and leaves its partner alone, so a cut or flipped copy still sits beside its old companion. The
// member dir has to stay declared before nominal, which is built from it.
struct Fixture {
  ScratchDir dir;
  fs::path nominal;
  uint32_t copies;
  explicit Fixture(uint32_t n) : nominal(dir / "dbconfig.rerid"), copies(n) {
    EXPECT_TRUE(write_resilient_file_set_attempt(n, nominal, kPayload, SyncPolicy::NoSync, std::nullopt, std::nullopt)
                    .ok());
  }
  fs::path copy(uint32_t i) const { return copy_path(nominal, i); }
  fs::path hash(uint32_t i) const { return copy(i).string() + ".hash"; }
  void remove(uint32_t i) const { fs::remove(copy(i)); }
  void truncate(uint32_t i) const { fs::resize_file(copy(i), 3); }
  void flip(uint32_t i) const {
    auto b = read_bytes(copy(i));
    // Changes one bit and keeps the length, so only the digest can show the damage. The payload
    // has 21 bytes, so byte 10, the first e of generation, becomes E.
    b[b.size() / 2] ^= 0x20;
    write_bytes(copy(i), b);
  }
  void drop_companion(uint32_t i) const { fs::remove(hash(i)); }
};

// What a read has to give: the set's own bytes, the bytes of a copy that nothing vouches for, a
// not-found error or a digest mismatch.
enum class Outcome { Payload, Garbage, NotFound, Mismatch };

// The damage is done to a fresh set of three copies, and after[i - 1] belongs to copy i.
struct DamageCase {
  const char* name;
  std::function<void(Fixture&)> damage;
  Outcome outcome;
  std::vector<CopyState> after;  // states of copies 1..3 after the read
};

const std::vector<uint8_t> kGarbage = bytes_of("garbage after a power cut");

TEST(ResilientFileSetRead, DamageMatrix) {
  using S = CopyState;
  const S V = S::Verified;
  // Verified copies after damage to a data file mean that the read itself rewrote them from a good
  // copy. A copy that merely lacks its companion is left so: reads do not make up for lost
  // companions.
  const std::vector<DamageCase> cases = {
      {"nothing", [](Fixture&) {}, Outcome::Payload, {V, V, V}},
      {"delete copy 1", [](Fixture& f) { f.remove(1); }, Outcome::Payload, {V, V, V}},
      {"delete copy N", [](Fixture& f) { f.remove(3); }, Outcome::Payload, {V, V, V}},
      {"delete all",
       [](Fixture& f) {
         // The companions stay behind, but without any data file the set counts as not found and
         // nothing can be repaired.
         for (uint32_t i = 1; i <= 3; ++i) f.remove(i);
       },
       Outcome::NotFound,
       {S::Missing, S::Missing, S::Missing}},
      {"truncate copy 1", [](Fixture& f) { f.truncate(1); }, Outcome::Payload, {V, V, V}},
      {"truncate copy N", [](Fixture& f) { f.truncate(3); }, Outcome::Payload, {V, V, V}},
      {"truncate all",
       [](Fixture& f) {
         // All copies exist and none matches its digest, so there is no source for a repair and
         // the error is a mismatch, not a missing file.
         for (uint32_t i = 1; i <= 3; ++i) f.truncate(i);
       },
       Outcome::Mismatch,
       {S::Other, S::Other, S::Other}},
      {"flip copy 1", [](Fixture& f) { f.flip(1); }, Outcome::Payload, {V, V, V}},
      {"flip copy N", [](Fixture& f) { f.flip(3); }, Outcome::Payload, {V, V, V}},
      {"flip all",
       [](Fixture& f) {
         for (uint32_t i = 1; i <= 3; ++i) f.flip(i);
       },
       Outcome::Mismatch,
       {S::Other, S::Other, S::Other}},
      {"drop companion of copy 1", [](Fixture& f) { f.drop_companion(1); }, Outcome::Payload,
       {S::NoCompanion, V, V}},
      {"drop companion of copy N", [](Fixture& f) { f.drop_companion(3); }, Outcome::Payload,
       {V, V, S::NoCompanion}},
      {"drop every companion",
       [](Fixture& f) {
         // With no digest anywhere to check against, the read still succeeds and hands back the
         // bytes.
         for (uint32_t i = 1; i <= 3; ++i) f.drop_companion(i);
       },
       Outcome::Payload,
       {S::NoCompanion, S::NoCompanion, S::NoCompanion}},
      // Damage behind a missing copy 1 is reported as damage, not as a set that does not exist.
      {"copy 1 missing, the others damaged",
       [](Fixture& f) {
         f.remove(1);
         f.flip(2);
         f.truncate(3);
       },
       Outcome::Mismatch,
       {S::Missing, S::Other, S::Other}},
      // An unverified copy loses to a verified one and repairs nothing.
      {"copy 1 without companion holds other bytes",
       [](Fixture& f) {
         f.drop_companion(1);
         write_bytes(f.copy(1), kGarbage);
       },
       Outcome::Payload,
       {S::NoCompanion, V, V}},
      {"only an unverified copy is left",
       [](Fixture& f) {
         // One copy cannot be checked, one is wrong and one is gone. The read hands back the
         // unchecked bytes rather than an error, but does not spread them: copy 3 stays missing.
         f.drop_companion(1);
         write_bytes(f.copy(1), kGarbage);
         f.flip(2);
         f.remove(3);
       },
       Outcome::Garbage,
       {S::NoCompanion, S::Other, S::Missing}},
      {"two verified copies differ",
       [](Fixture& f) {
         // Copy 2 gets a companion that fits its other bytes, so both copies verify. The lower
         // number wins, and copy 2 is not brought into line with it.
         write_bytes(f.copy(2), kGarbage);
         write_text(f.hash(2), companion_json("sha256", sha256_hex(kGarbage)));
       },
       Outcome::Payload,
       {V, V, V}},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(3);
    c.damage(f);
    // Kept for the comparison after the read; a missing copy 2 is held as an empty vector.
    const auto before2 = fs::exists(f.copy(2)) ? read_bytes(f.copy(2)) : std::vector<uint8_t>{};
    auto r = read_from_resilient_file_set(3, f.nominal, std::nullopt, true, RetrySettings{});
    switch (c.outcome) {
      case Outcome::Payload:
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(*r, kPayload);
        break;
      case Outcome::Garbage:
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(*r, kGarbage);
        break;
      case Outcome::NotFound:
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(UtilError::is_not_found(r.error()));
        EXPECT_EQ(r.error().reason(), "failed reading data file contents");
        break;
      case Outcome::Mismatch:
        ASSERT_FALSE(r.ok());
        EXPECT_FALSE(UtilError::is_not_found(r.error()));
        EXPECT_EQ(r.error().kind(), UtilError::Kind::MismatchingHash);
        break;
    }
    for (uint32_t i = 1; i <= 3; ++i) {
      EXPECT_EQ(state_of(f.copy(i)), c.after[i - 1]) << "copy " << i;
    }
    // The state cannot settle this case, since copy 2 would be Verified even if it had been
    // overwritten with copy 1's bytes, so the bytes are compared. The case is found by its name,
    // which must be the same here and in the table.
    if (std::string(c.name) == "two verified copies differ") {
      EXPECT_EQ(read_bytes(f.copy(2)), before2);
    }
    // Repairs go through temporary files whose names begin with .tmp, and none may outlast the
    // read.
    for (const auto& n : names_in(f.dir.path())) EXPECT_FALSE(n.starts_with(".tmp")) << n;
  }
}

// A copy whose companion matches but whose bytes do not decode is damaged like one that does not
// verify: the next copy serves and, where the read may write, repairs it.
TEST(ResilientFileSetRead, CopiesThatVerifyButDoNotDecode) {
  // Plays the caller's decoder: nothing but kPayload counts as readable.
  const CopyDecodes decodes = [](std::span<const uint8_t> b) {
    return std::vector<uint8_t>(b.begin(), b.end()) == kPayload;
  };
  // Gives copy i other bytes together with a companion that fits them, so the digest check passes
  // and only the decoder can turn the copy down.
  auto verified_garbage = [](Fixture& f, uint32_t i) {
    write_bytes(f.copy(i), kGarbage);
    write_text(f.hash(i), companion_json("sha256", sha256_hex(kGarbage)));
  };
  struct Case {
    const char* name;
    std::function<void(Fixture&)> damage;
    ReadRepair repair;
    std::vector<uint8_t> result;
    std::vector<std::vector<uint8_t>> after;  // bytes of copies 1..3 after the read
  };
  const auto P = kPayload, G = kGarbage;
  const std::vector<Case> cases = {
      {"copy 1", [&](Fixture& f) { verified_garbage(f, 1); }, ReadRepair::Allowed, P, {P, P, P}},
      {"copies 1 and 2",
       [&](Fixture& f) {
         verified_garbage(f, 1);
         verified_garbage(f, 2);
       },
       ReadRepair::Allowed, P, {P, P, P}},
      {"copy 1, read-only", [&](Fixture& f) { verified_garbage(f, 1); }, ReadRepair::Never, P, {G, P, P}},
      // Nothing decodes: copy 1 goes back for the caller to report, and nothing is rewritten.
      {"every copy",
       [&](Fixture& f) {
         for (uint32_t i = 1; i <= 3; ++i) verified_garbage(f, i);
       },
       ReadRepair::Allowed, G, {G, G, G}},
      // A copy without its companion serves before an undecodable verified one, and repairs nothing.
      {"copies 2 and 3, copy 1 without companion",
       [&](Fixture& f) {
         f.drop_companion(1);
         verified_garbage(f, 2);
         verified_garbage(f, 3);
       },
       ReadRepair::Allowed, P, {P, G, G}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(3);
    c.damage(f);
    FaultyFileOps ops;
    auto r = read_from_resilient_file_set_attempt(3, f.nominal, std::nullopt, true, c.repair, ops, decodes);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, c.result);
    for (uint32_t i = 1; i <= 3; ++i) {
      EXPECT_EQ(read_bytes(f.copy(i)), c.after[i - 1]) << "copy " << i;
      // The last case removes copy 1's companion, so the state is checked only where one exists.
      // There it has to fit the bytes now in the copy, which catches a repair that writes the data
      // but not the companion.
      if (fs::exists(f.hash(i))) {
        EXPECT_EQ(state_of(f.copy(i)), CopyState::Verified) << "copy " << i;
      }
    }
  }
}

TEST(ResilientFileSetRead, AllMissingReturnsAtOnceWithoutRetryOrWarning) {
  ScratchDir dir;
  rerid::testing::NoSleep sleeper;
  rerid::testing::LogCapture logs;
  RetrySettings retry;
  retry.db_path = dir.path().string();
  auto r = read_from_resilient_file_set(10, dir / "dbconfig.rerid", std::nullopt, true, retry, ReadRepair::Allowed,
                                        default_file_ops(), sleeper);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(UtilError::is_not_found(r.error()));
  // When all copies are missing, the error that comes back is the one for copy 1.
  EXPECT_EQ(r.error().path(), std::optional<fs::path>(dir / "001.dbconfig.rerid"));
  EXPECT_EQ(sleeper.sleeps, 0);
  for (const auto& line : logs.lines()) EXPECT_NE(line.level, log::Level::warn) << line.message;
}

TEST(ResilientFileSetRead, ReadOnlyReadRepairsNothing) {
  Fixture f(2);
  f.flip(1);
  f.remove(2);
  FaultyFileOps ops;
  auto r = read_from_resilient_file_set_attempt(2, f.nominal, std::nullopt, true, ReadRepair::Never, ops);
  ASSERT_FALSE(r.ok());  // copy 1 mismatches, copy 2 is gone
  // The mismatch of copy 1 outranks the absence of copy 2. Otherwise a caller could take a damaged
  // set for one that was never written.
  EXPECT_EQ(r.error().kind(), UtilError::Kind::MismatchingHash);
  Fixture g(2);
  g.flip(1);
  r = read_from_resilient_file_set_attempt(2, g.nominal, std::nullopt, true, ReadRepair::Never, ops);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, kPayload);
  EXPECT_EQ(state_of(g.copy(1)), CopyState::Other);
  // The same ops served both reads, so the zero covers the read that failed and the one that found
  // a good copy and could have repaired from it.
  EXPECT_EQ(ops.count(FileCall::create_exclusive) + ops.count(FileCall::rename_replace), 0u);
}

TEST(ResilientFileSetRead, RepairNeverFlushes) {
  Fixture f(3);
  f.remove(1);
  f.flip(3);
  FaultyFileOps ops;
  // Copy 2 is the good one, with a missing copy before it and a damaged one after it. The read has
  // to go on past the copy that serves in order to find and repair copy 3.
  auto r = read_from_resilient_file_set_attempt(3, f.nominal, std::nullopt, true, ReadRepair::Allowed, ops);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ops.count(FileCall::fsync) + ops.count(FileCall::sync_dir), 0u);
  EXPECT_EQ(ops.count(FileCall::rename_replace), 4u);  // two copies, data and companion each
  for (uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(state_of(f.copy(i)), CopyState::Verified);
}

// Companions the store did not write itself: other algorithms, other spellings, other forms.
TEST(ResilientFileSetRead, CompanionForms) {
  struct Case {
    const char* name;
    std::function<std::string(const std::vector<uint8_t>&)> companion;
    bool verifies;
  };
  const std::vector<Case> cases = {
      {"sha512", [](auto& d) { return companion_json("sha512", rerid::testing::evp_hex(EVP_sha512(), d)); }, true},
      {"blake2b (first 32 bytes)",
       [](auto& d) { return companion_json("blake2b", rerid::testing::evp_hex(EVP_blake2b512(), d, 32)); }, true},
      {"uppercase digest",
       [](auto& d) {
         // Digest letters match in either case, while the algorithm name does not: SHA256 is
         // refused further down the table.
         std::string hex = sha256_hex(d);
         std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
         return companion_json("sha256", hex);
       },
       true},
      {"trailing line feed", [](auto& d) { return companion_json("sha256", sha256_hex(d)) + "\n"; }, true},
      {"members reversed, extra member",
       [](auto& d) { return "{\"hashhex\":\"" + sha256_hex(d) + "\",\"note\":[1,{}],\"hashalgo\":\"sha256\"}"; }, true},
      {"algorithm in capitals", [](auto& d) { return companion_json("SHA256", sha256_hex(d)); }, false},
      {"three-element array", [](auto& d) { return "[\"sha256\",\"" + sha256_hex(d) + "\",\"x\"]"; }, false},
      {"digest of other bytes", [](auto&) { return companion_json("sha256", sha256_hex(kGarbage)); }, false},
      {"not JSON", [](auto&) { return std::string("sha256 1234"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(2);
    const std::string text = c.companion(kPayload);
    // Copy 1's data stays good, so the result depends on the form of the companion alone.
    write_text(f.hash(1), text);
    f.flip(2);  // only copy 1 can serve
    auto r = read_from_resilient_file_set(2, f.nominal, std::nullopt, true, RetrySettings{});
    if (c.verifies) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(*r, kPayload);
      EXPECT_EQ(read_text(f.hash(1)), text);                // a good copy is left as it is
      EXPECT_EQ(state_of(f.copy(2)), CopyState::Verified);  // the repair names sha256
    } else {
      // Copy 1 cannot be checked and copy 2 is flipped, so no copy is left to serve or to repair
      // from.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(state_of(f.copy(2)), CopyState::Other);
    }
  }
  // With a single copy there is no other copy's error to choose from, so the complaint about the
  // algorithm name comes through as it is.
  Fixture f(1);
  write_text(f.hash(1), companion_json("SHA256", sha256_hex(kPayload)));
  auto r = read_from_resilient_file_set(1, f.nominal, std::nullopt, true, RetrySettings{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "util: Unknown hash algorithm: SHA256");
}

// ---- crashes: every step of a write interrupted ----

// Passes every call through and ends the process at the k-th call.
class CrashingFileOps final : public FileOps {
 public:
  // Steps count from 1: with 1 the process ends before its first file call. A number beyond the
  // last call lets the write run to its end.
  explicit CrashingFileOps(uint64_t crash_at) : left_(crash_at) {}
  // Tells a planned crash from a finished write, which exits with 0, and from a failed one, which
  // exits with 3.
  static constexpr int kCrashed = 42;

// Expands to two statements, so it works as a whole function body but not after an if without
// braces. An override written without it would pass uncounted and never be a crash point.
#define RERID_STEP(call) \
  step();                \
  return base_.call
  Result<int, IoError> create_exclusive(const path& p) override { RERID_STEP(create_exclusive(p)); }
  Result<int, IoError> open(const path& p, OpenMode m, OpenFlags f) override { RERID_STEP(open(p, m, f)); }
  Result<size_t, IoError> write(int fd, std::span<const uint8_t> d) override { RERID_STEP(write(fd, d)); }
  Result<size_t, IoError> pwrite(int fd, std::span<const uint8_t> d, uint64_t o) override {
    RERID_STEP(pwrite(fd, d, o));
  }
  Result<size_t, IoError> pread(int fd, std::span<uint8_t> d, uint64_t o) override { RERID_STEP(pread(fd, d, o)); }
  Result<std::vector<uint8_t>, IoError> read_file(const path& p) override { RERID_STEP(read_file(p)); }
  Result<void, IoError> fsync(int fd) override { RERID_STEP(fsync(fd)); }
  Result<void, IoError> close(int fd) override { RERID_STEP(close(fd)); }
  Result<void, IoError> rename_replace(const path& a, const path& b) override { RERID_STEP(rename_replace(a, b)); }
  Result<void, IoError> remove_file(const path& p) override { RERID_STEP(remove_file(p)); }
  Result<void, IoError> create_dir(const path& p) override { RERID_STEP(create_dir(p)); }
  Result<std::vector<DirEntry>, IoError> list_dir(const path& p) override { RERID_STEP(list_dir(p)); }
  Result<void, IoError> sync_dir(const path& p) override { RERID_STEP(sync_dir(p)); }
  Result<FileStat, IoError> stat(const path& p) override { RERID_STEP(stat(p)); }
  Result<FileStat, IoError> fstat(int fd) override { RERID_STEP(fstat(fd)); }
  Result<void, IoError> set_temporary(int fd, bool t) override { RERID_STEP(set_temporary(fd, t)); }
#undef RERID_STEP

 private:
  void step() {
    // The process ends before the call is made. _exit runs no destructors, so temporary files stay
    // behind as they would after a kill. Bytes already given to the kernel survive, so this stands
    // for a killed process and not for a power cut.
    if (--left_ == 0) _exit(kCrashed);
  }
  uint64_t left_;
  PosixFileOps base_;
};

TEST(ResilientFileSetCrash, EveryInterruptedStepLeavesOldOrNewBytesAndNoMismatch) {
  const std::vector<uint8_t> old_bytes = bytes_of("old generation of the record");
  const std::vector<uint8_t> new_bytes = bytes_of("new generation, a little longer than the old one");
  for (uint32_t copies : {2u, 3u}) {
    for (SyncPolicy policy : {SyncPolicy::NoSync, SyncPolicy::SyncLast, SyncPolicy::SyncAll}) {
      bool completed = false;
      uint64_t crashes = 0;
      // k moves the crash one file call further each round until a write gets through, so every
      // step is covered without knowing how many there are.
      for (uint64_t k = 1; !completed; ++k) {
        SCOPED_TRACE(::testing::Message() << copies << " copies, policy " << static_cast<int>(policy) << ", k=" << k);
        // Ends the loop if no child ever completes its write.
        ASSERT_LT(k, 500u);
        // Each round has its own directory, so leftovers of one crash cannot affect the next.
        ScratchDir dir;
        const fs::path nominal = dir / "p_index.rerid";
        ASSERT_TRUE(write_resilient_file_set_attempt(copies, nominal, old_bytes, SyncPolicy::NoSync, std::nullopt,
                                                     std::nullopt)
                        .ok());
        // The crash happens in a child, so the test process lives on to examine the files.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          CrashingFileOps ops(k);
          auto r = write_resilient_file_set_attempt(copies, nominal, new_bytes, policy, std::nullopt, std::nullopt, ops);
          // The child has to leave here by _exit. If it went on, it would run the remaining checks
          // as a second test process and delete the parent's scratch directory.
          _exit(r.ok() ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == CrashingFileOps::kCrashed) << code;
        completed = code == 0;
        if (!completed) ++crashes;
        for (uint32_t i = 1; i <= copies; ++i) {
          CopyState s = state_of(copy_path(nominal, i));
          // A copy may lack its companion for a while but may never sit beside one made for other
          // bytes. This holds only if the old companion is gone before the new data is renamed
          // into place and the new companion follows the data.
          EXPECT_TRUE(s == CopyState::Verified || s == CopyState::NoCompanion) << "copy " << i;
        }
        auto r = read_from_resilient_file_set_attempt(copies, nominal, std::nullopt, true);
        ASSERT_TRUE(r.ok()) << r.error().display();
        // After a crash either generation will do, so long as it is whole; only a write that
        // finished must give the new bytes.
        EXPECT_TRUE(*r == old_bytes || *r == new_bytes);
        if (completed) {
          EXPECT_EQ(*r, new_bytes);
        }
      }
      // Sets a floor of ten crash points per copy, so 20 for two copies. If writes went round the
      // seam, the loop would end early and this would fail.
      EXPECT_GE(crashes, 10u * copies);
    }
  }
}

}  // namespace
}  // namespace rerid::util
