// One damaged file of a written store, row by row: what presence (the C interface), reads (the
// store's own block path) and Ebbrig (the real program, as a child process) answer, and what the
// independent tree checker finds afterwards. A key that may lie in a part of the store that cannot
// be read is answered with an error that names the part, never as absent; a copy that verifies but
// does not decode is passed over and repaired from a good one; everything else stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capi/engine_backend.h"
#include "capi/rerid.h"
#include "db/db.h"
#include "db/store_create.h"
#include "engine_test_util.h"
#include "testbed/files/whole_file.h"
#include "testbed/process/run_command.h"
#include "testbed/temp_dir/temp_dir.h"
#include "util/error_chain.h"
#include "winsim/json/json_parse.h"

namespace {

namespace fs = std::filesystem;
using Key = std::array<uint8_t, 32>;

constexpr size_t kKeys = 120;
constexpr size_t kUnknownKeys = 8;
constexpr const char kWriter[] = "ps-1";

Key key_of(uint64_t n) {
  Key k{};
  uint64_t x = n * 0x9E3779B97F4A7C15ULL + 7;
  for (auto& b : k) {
    x ^= x >> 31;
    x *= 0xD6E8FEB86659FD93ULL;
    b = static_cast<uint8_t>(x >> 56);
  }
  return k;
}

// Bytes that no codec shrinks, so the store keeps them as given.
std::string block_of(uint64_t n) {
  std::string b(300 + n, '\0');
  uint64_t x = n + 0x51ED27;
  for (auto& c : b) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(x >> 56);
  }
  return b;
}


std::string error_text(rerid_error* e) {
  if (e == nullptr) return "";
  char buf[65536];
  rerid_error_print(e, buf, sizeof buf);
  rerid_error_free(e);
  return buf;
}

rerid_store* open_c(const fs::path& root) {
  rerid_builder* b = rerid_builder_path(rerid_builder_new(), root.c_str());
  b = rerid_builder_writer_id(b, kWriter);
  rerid_store* s = nullptr;
  const std::string failed = error_text(rerid_builder_open_or_create(b, &s));
  rerid_builder_close(b);
  EXPECT_EQ(failed, "");
  return s;
}

// One key's answer: "found", "absent", or "error: " and the error text.
std::string c_presence(rerid_store* s, const Key& key) {
  rerid_read_result* r = nullptr;
  const std::string failed = error_text(rerid_read_data(s, key.data(), 1, RERID_READ_PRESENCE, &r));
  if (!failed.empty()) return "error: " + failed;
  const size_t n = rerid_read_result_len(r);
  rerid_read_result_free(r);
  return n == 1 ? "found" : "absent";
}

// Writes the blocks of keys first..last-1 in one batch; the error text, "" on success.
std::string write_keys(rerid_store* s, size_t first, size_t last) {
  std::vector<uint8_t> keys;
  std::vector<std::string> blocks;
  std::vector<const uint8_t*> data;
  std::vector<uint32_t> lengths;
  for (size_t n = first; n < last; ++n) {
    const Key k = key_of(n);
    keys.insert(keys.end(), k.begin(), k.end());
    blocks.push_back(block_of(n));
  }
  for (const auto& b : blocks) {
    data.push_back(reinterpret_cast<const uint8_t*>(b.data()));
    lengths.push_back(static_cast<uint32_t>(b.size()));
  }
  return error_text(rerid_write_batch(s, keys.data(), data.data(), lengths.data(), last - first, 3, 0, 0));
}

std::string store_read(rerid::db::DB& db, const Key& key, uint64_t n) {
  auto r = db.read_block(key);
  if (!r.ok()) return "error: " + rerid::util::render_error_chain(r.error(), false);
  if (!r->has_value()) return "absent";
  return std::string((*r)->begin(), (*r)->end()) == block_of(n) ? "found" : "other bytes";
}

// Every regular file under `root` by relative path, with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = testbed::ReadAll(e.path());
  return files;
}

// The tree checker's findings, one per damaged file ("undecodable <path>", "companion mismatch:
// <path>"), without the decoder's message.
std::set<std::string> checker_problems(const fs::path& root) {
  const auto checked = testbed::RunCommand("/usr/bin/python3 " RERID_TREE_CHECKER " '" + root.string() + "'");
  std::set<std::string> out;
  size_t at = 0;
  while (at < checked.out.size()) {
    size_t end = checked.out.find('\n', at);
    if (end == std::string::npos) end = checked.out.size();
    std::string line = checked.out.substr(at, end - at);
    if (line.rfind("undecodable ", 0) == 0) line = line.substr(0, line.find(": "));
    out.insert(line);
    at = end + 1;
  }
  EXPECT_EQ(checked.exitCode, out.empty() ? 0 : 1) << checked.out;
  return out;
}

// Paths whose presence or bytes differ between two snapshots.
std::set<std::string> changed_files(const std::map<std::string, std::string>& a,
                                    const std::map<std::string, std::string>& b) {
  std::set<std::string> out;
  for (const auto& [p, bytes] : a)
    if (auto it = b.find(p); it == b.end() || it->second != bytes) out.insert(p);
  for (const auto& [p, bytes] : b)
    if (!a.contains(p)) out.insert(p);
  return out;
}

// The (writer, superchunk, chunk) keys of an Ebbrig report; each leaf has exactly its four members.
std::set<std::string> report_chunks(const std::string& text) {
  std::set<std::string> out;
  picojson::value report;
  const std::string failed = winsim::json::Parse(text, report);
  EXPECT_EQ(failed, "") << text;
  if (!failed.empty() || !report.is<picojson::object>()) return out;
  for (const auto& [w, scs] : report.get<picojson::object>())
    for (const auto& [sc, chunks] : scs.get<picojson::object>())
      for (const auto& [c, leaf] : chunks.get<picojson::object>()) {
        const auto& members = leaf.get<picojson::object>();
        EXPECT_EQ(members.size(), 4u) << w << "/" << sc << "/" << c;
        for (auto member : {"sealed", "size", "timestamp_str", "timestamp_unix_seconds"})
          EXPECT_TRUE(members.contains(member)) << member;
        out.insert(w + "/" + sc + "/" + c);
      }
  return out;
}

// Where each key's block lies ("<superchunk>/<chunk>"), asked of the intact store.
std::vector<std::string> layout(const fs::path& root) {
  rerid::db::DBBuilder b;
  b.path(root.string());
  b.writer_id = kWriter;
  auto db = rerid::db::DB::open(b);
  EXPECT_TRUE(db.ok());
  std::vector<std::string> where;
  for (size_t n = 0; n < kKeys; ++n) {
    auto at = (*db)->locate_own_block(key_of(n));
    EXPECT_TRUE(at.ok() && at->has_value()) << n;
    where.push_back((*at)->superchunk->name() + "/" + (*at)->chunk->dir_name());
  }
  return where;
}

class StoreDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rerid::capi::set_store_backend(rerid::capi::make_engine_backend());
    built_ = new testbed::TempDir("rerid-damage-store");
    store_ = built_->path() / "store";
    // 12 blocks per chunk, 4 chunks per superchunk: 120 blocks make superchunks 1 and 2 of four
    // sealed chunks each and superchunk 3 of two chunks, the newest unsealed.
    rerid::db::DBConfig config;
    config.superchunk.chunk.maxblocks = 12;
    config.superchunk.maxchunks = 4;
    auto made = rerid::db::store_create::create_store_root(store_, config, rerid::db::DBOptions{});
    ASSERT_TRUE(made.ok()) << made.error().display();
    rerid_store* s = open_c(store_);
    ASSERT_NE(s, nullptr);
    for (size_t first = 0; first < kKeys; first += 20) ASSERT_EQ(write_keys(s, first, first + 20), "");
    ASSERT_EQ(error_text(rerid_flush(s)), "");
    ASSERT_EQ(error_text(rerid_close(s)), "");
    where_ = new std::vector<std::string>(layout(store_));
  }
  static void TearDownTestSuite() {
    delete where_;
    delete built_;
  }

  static testbed::TempDir* built_;
  static fs::path store_;
  static std::vector<std::string>* where_;
};

testbed::TempDir* StoreDamage::built_ = nullptr;
fs::path StoreDamage::store_;
std::vector<std::string>* StoreDamage::where_ = nullptr;

// Replaces a copy's bytes by their first half (a record or index that no longer decodes) and its
// companion by one that matches the new bytes.
void damage_with_matching_hash(const fs::path& copy) {
  const std::string half = testbed::ReadAll(copy).substr(0, fs::file_size(copy) / 2);
  testbed::WriteAll(copy, half);
  using rerid::testing::bytes_of, rerid::testing::companion_json, rerid::testing::sha256_hex;
  testbed::WriteAll(copy.string() + ".hash", companion_json("sha256", sha256_hex(bytes_of(half))));
}

TEST_F(StoreDamage, EachDamagedFileIsReportedOrRepairedAndNothingElseChanges) {
  ASSERT_EQ((*where_)[0], "1/1");
  ASSERT_EQ((*where_)[kKeys - 1], "3/2");
  const std::string w = std::string("w.") + kWriter;

  struct Row {
    std::string name;
    std::vector<std::string> damaged;  // copies, relative to the store root
    // The unreadable part ("<superchunk>" or "<superchunk>/<chunk>" of the writer); empty when a
    // good copy serves and repairs the damaged one.
    std::string unreadable;
    // What a key that was never written gets: "absent", or "error" when the part may hold it.
    std::string unknown;
    // Whether Ebbrig reports the part (exit code 1, left out of the report).
    bool ebbrig_fails;
  };
  const std::vector<Row> rows = {
      {"every copy of a chunk's dbconfig",
       {w + "/2/3/001.dbconfig.rerid", w + "/2/3/002.dbconfig.rerid", w + "/2/3/003.dbconfig.rerid"}, "2/3",
       "absent", true},
      {"every copy of a superchunk's dbconfig",
       {w + "/2/001.dbconfig.rerid", w + "/2/002.dbconfig.rerid", w + "/2/003.dbconfig.rerid"}, "2", "error", true},
      {"every copy of a superchunk's p_index", {w + "/2/001.p_index.rerid", w + "/2/002.p_index.rerid"}, "2", "error",
       true},
      {"every copy of the newest chunk's p_index", {w + "/3/2/001.p_index.rerid", w + "/3/2/002.p_index.rerid"},
       "3/2", "error", false},
      {"one copy of a chunk's dbconfig", {w + "/2/3/001.dbconfig.rerid"}, "", "absent", false},
      {"one copy of a superchunk's dbconfig", {w + "/2/001.dbconfig.rerid"}, "", "absent", false},
      {"one copy of a superchunk's p_index", {w + "/2/001.p_index.rerid"}, "", "absent", false},
      {"one copy of a chunk's k_index", {w + "/2/1/001.k_index.rerid"}, "", "absent", false},
      {"one copy of the newest chunk's p_index", {w + "/3/2/001.p_index.rerid"}, "", "absent", false},
      {"one copy of the store's dbconfig", {"001.dbconfig.rerid"}, "", "absent", false},
  };

  const auto original = snapshot(store_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const testbed::TempDir scratch("rerid-damage-row");
    const fs::path root = scratch.path() / "store";
    fs::copy(store_, root, fs::copy_options::recursive);
    for (const auto& f : row.damaged) damage_with_matching_hash(root / f);
    auto expected_files = snapshot(root);
    if (row.unreadable.empty()) expected_files = original;  // the good copy repairs the damaged one
    const std::string part_path = (root / w / row.unreadable).string();
    auto in_part = [&](size_t n) {
      if (row.unreadable.empty()) return false;
      const std::string& at = (*where_)[n];
      return at == row.unreadable || at.rfind(row.unreadable + "/", 0) == 0;
    };
    // Answers tallied by group: keys held in the damaged part, keys held elsewhere, keys never
    // written. An error counts as the expected one only when it names the part.
    auto classify = [&](const std::string& got) -> std::string {
      if (got.rfind("error: ", 0) != 0) return got;
      if (!row.unreadable.empty() && got.find(part_path) != std::string::npos) return "error naming the part";
      return got.substr(0, got.find('\n'));
    };
    std::map<std::string, size_t> want;
    for (size_t n = 0; n < kKeys; ++n) ++want[in_part(n) ? "in the part: error naming the part" : "elsewhere: found"];
    want["never written: " + std::string(row.unknown == "error" ? "error naming the part" : "absent")] = kUnknownKeys;
    auto tally = [&](const std::function<std::string(size_t)>& answer) {
      std::map<std::string, size_t> got;
      for (size_t n = 0; n < kKeys + kUnknownKeys; ++n) {
        const std::string group = n >= kKeys ? "never written: " : in_part(n) ? "in the part: " : "elsewhere: ";
        ++got[group + classify(answer(n))];
      }
      return got;
    };

    // Presence through the C interface.
    rerid_store* s = open_c(root);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tally([&](size_t n) { return c_presence(s, key_of(n)); }), want) << "presence";
    ASSERT_EQ(error_text(rerid_close(s)), "");

    // Reads through the store's block path.
    {
      rerid::db::DBBuilder b;
      b.path(root.string());
      b.writer_id = kWriter;
      auto db = rerid::db::DB::open(b);
      ASSERT_TRUE(db.ok()) << rerid::util::render_error_chain(db.error(), false);
      EXPECT_EQ(tally([&](size_t n) { return store_read(**db, key_of(n), n); }), want) << "reads";
      ASSERT_TRUE((*db)->close().ok());
    }

    // Ebbrig, the program itself.
    const fs::path report = scratch.path() / "report.json";
    const auto ran = testbed::RunCommand(std::string(std::getenv("EBBRIG_BIN")) + " '" + root.string() + "' -o '" +
                                         report.string() + "' --log-level error 2>&1 </dev/null");
    std::set<std::string> want_chunks;
    for (const auto& at : *where_) {
      const std::string sc = at.substr(0, at.find('/'));
      if (row.ebbrig_fails && (at == row.unreadable || sc == row.unreadable)) continue;
      want_chunks.insert(w + "/" + at);
    }
    EXPECT_EQ(report_chunks(testbed::ReadAll(report)), want_chunks) << ran.out;
    if (row.ebbrig_fails) {
      EXPECT_EQ(ran.exitCode, 1) << ran.out;
      EXPECT_NE(ran.out.find("Error: app: main: error with rerid DB: "), std::string::npos) << ran.out;
      EXPECT_NE(ran.out.find(part_path), std::string::npos) << ran.out;
      EXPECT_TRUE(ran.out.ends_with("\n\n")) << ran.out;
    } else {
      EXPECT_EQ(ran.exitCode, 0) << ran.out;
      EXPECT_EQ(ran.out, "");
    }

    // The independent checker finds exactly the damaged copies, and every other file is as it was.
    std::set<std::string> want_problems;
    if (!row.unreadable.empty())
      for (const auto& f : row.damaged) want_problems.insert("undecodable " + (root / f).string());
    EXPECT_EQ(checker_problems(root), want_problems);
    EXPECT_EQ(changed_files(snapshot(root), expected_files), std::set<std::string>{});
  }
}

// The agent writes every block it reads: a batch stores again what only an unreadable part may
// hold, and those keys are then found; the damaged part itself is left as it is.
TEST_F(StoreDamage, BatchesStoreAgainWhatOnlyAnUnreadablePartMayHold) {
  const testbed::TempDir scratch("rerid-damage-batch");
  const fs::path root = scratch.path() / "store";
  fs::copy(store_, root, fs::copy_options::recursive);
  const fs::path sc = root / (std::string("w.") + kWriter) / "2";
  for (const char* f : {"001.dbconfig.rerid", "002.dbconfig.rerid", "003.dbconfig.rerid"})
    damage_with_matching_hash(sc / f);
  const auto damaged = snapshot(sc);
  rerid_store* s = open_c(root);
  ASSERT_NE(s, nullptr);
  size_t first = kKeys, last = 0;
  for (size_t n = 0; n < kKeys; ++n)
    if ((*where_)[n].rfind("2/", 0) == 0) {
      first = std::min(first, n);
      last = std::max(last, n + 1);
    }
  ASSERT_EQ(last - first, 48u);
  EXPECT_EQ(c_presence(s, key_of(first)).rfind("error: ", 0), 0u);
  ASSERT_EQ(write_keys(s, first, last), "");
  ASSERT_EQ(error_text(rerid_flush(s)), "");
  for (size_t n = 0; n < kKeys; ++n) EXPECT_EQ(c_presence(s, key_of(n)), "found") << n;
  EXPECT_EQ(c_presence(s, key_of(kKeys)).rfind("error: ", 0), 0u);  // the part may still hold it
  ASSERT_EQ(error_text(rerid_close(s)), "");
  EXPECT_EQ(changed_files(snapshot(sc), damaged), std::set<std::string>{});
}

}  // namespace
