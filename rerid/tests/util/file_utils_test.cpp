// Versioned framing, copy names, reading all copies of a set, set times, temporary files and the
// faulty file seam, over real files in a temporary directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "testbed/temp_dir/temp_dir.h"
#include "util/digest.h"
#include "util/faulty_file_ops.h"
#include "util/file_set.h"
#include "util/temp_file.h"
#include "util/versioned_data.h"

namespace {

using namespace rerid::util;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Checks the parts beneath the file sets one by one: the header before a body, the names of
// copies, reading a copy against its companion, the age of a set, temporary files and the seam
// that makes chosen file calls fail. Tests that need files share FileSetTest, which gives each its
// own directory and writes copies with fitting companions and set times. A fault put on
// FaultyFileOps counts calls from the moment it is set, so 1 means the next matching call however
// many came before. Many checks compare the full error text, so a change of wording fails here.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(VersionedData, HeaderVectors) {
  auto empty = write_versioned_data(1, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, (Bytes{1, 0, 0, 0, 0, 0}));
  auto abc = write_versioned_data(1, bytes("abc"));
  // Two bytes of version and four of length come first, low byte first, so abc is stored as 1 0,
  // then 3 0 0 0, then the text.
  EXPECT_EQ(*abc, (Bytes{1, 0, 3, 0, 0, 0, 0x61, 0x62, 0x63}));

  auto back = read_versioned_data(*empty);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->version, 1);
  EXPECT_EQ(back->length, 0u);
  EXPECT_TRUE(back->body.empty());

  Bytes longer = *abc;
  longer.push_back(0xEE);
  longer.push_back(0xFF);
  // Bytes beyond the stated length are no error: the input has 11 bytes, and the length of 3 picks
  // out abc. The body points into the input, which must therefore outlive the result.
  auto trailing = read_versioned_data(longer);
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(Bytes(trailing->body.begin(), trailing->body.end()), bytes("abc"));
  EXPECT_EQ(trailing->body.data(), longer.data() + 6);  // a view, not a copy
}

TEST(VersionedData, ReadErrors) {
  // A header needs six bytes, so five fail before any length is known, and a body that is too
  // short is a separate kind. The largest length guards against overflow: 4294967295 plus 6 would
  // wrap to 5 in 32 bits and seem to fit the nine bytes given.
  struct Case {
    Bytes in;
    const char* display;
    UtilError::Kind kind;
  } cases[] = {
      {{1, 0, 0, 0, 0}, "util: Invalid versioned data: failed to deserialize the header", UtilError::Kind::InvalidVersionedData},
      {{}, "util: Invalid versioned data: failed to deserialize the header", UtilError::Kind::InvalidVersionedData},
      {{1, 0, 5, 0, 0, 0, 0x61, 0x62}, "util: Invalid versioned data: data is not the expected length: 5",
       UtilError::Kind::InvalidVersionedDataLeaf},
      {{1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3},
       "util: Invalid versioned data: data is not the expected length: 4294967295", UtilError::Kind::InvalidVersionedDataLeaf},
  };
  for (const auto& c : cases) {
    auto r = read_versioned_data(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(r.error().kind(), c.kind);
  }
}

TEST(VersionedData, SinkFailureIsAnIoError) {
  // Refuses every write as if the disk were full. The text checked below names the failed step and
  // not the cause.
  struct FailingSink : ByteSink {
    rerid::Result<void, IoError> write_all(std::span<const uint8_t>) override { return rerid::err(IoError::from_errno(ENOSPC)); }
  } sink;
  auto r = write_versioned_data_into(sink, 1, bytes("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "util: IO error: write versioned data: failed to write data!");
}

TEST(CopyNames, Table) {
  // Three digits are the least width and not a limit: 10 becomes 010, while 1000 stays whole.
  EXPECT_EQ(copy_path("/d/dbconfig.rerid", 1), fs::path("/d/001.dbconfig.rerid"));
  EXPECT_EQ(copy_path("/d/dbconfig.rerid", 10), fs::path("/d/010.dbconfig.rerid"));
  EXPECT_EQ(copy_path("/d/dbconfig.rerid", 1000), fs::path("/d/1000.dbconfig.rerid"));
  // A path that ends in a slash has no file name, so data stands in for it.
  EXPECT_EQ(copy_path("/d/", 1), fs::path("/d/001.data"));
  EXPECT_EQ(copy_path("/", 2), fs::path("/002.data"));
  EXPECT_EQ(hash_file_path(copy_path("/d/p_index.rerid", 2)), fs::path("/d/002.p_index.rerid.hash"));
  EXPECT_EQ(hash_file_path("/d/x", std::string_view(".sum")), fs::path("/d/x.sum"));
  EXPECT_EQ(hash_file_path("/d/"), fs::path("/d/.hash"));
  EXPECT_EQ(join_path("/root", "w.1", fs::path("00000001")), fs::path("/root/w.1/00000001"));
  // An absolute part replaces everything before it, as the standard path join does.
  EXPECT_EQ(join_path("/root", "/elsewhere"), fs::path("/elsewhere"));
}

class FileSetTest : public ::testing::Test {
 protected:
  // Writes copy i and, unless with_hash is false, a companion holding the sha256 of the same text,
  // so the copy verifies. Each stream is a temporary that closes with its statement, so a read or
  // set_time straight afterwards meets a finished file.
  void write_copy(const fs::path& nominal, uint32_t i, std::string_view content, bool with_hash = true) {
    auto p = copy_path(nominal, i);
    std::ofstream(p, std::ios::binary) << content;
    if (with_hash) {
      auto h = hasher_for_algorithm("sha256");
      h->update(bytes(content));
      std::ofstream(hash_file_path(p)) << hash_data_json("sha256", to_hex(DigestHasher::finalize(std::move(h))));
    }
  }
  // Sets access and modification time to the same whole second, so the tests compare fixed values
  // and do not depend on the clock.
  static void set_time(const fs::path& p, int64_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  const testbed::TempDir scratch_{"rerid-fs"};
  // Takes its value from scratch_, so it has to stay declared after it.
  const fs::path dir_ = scratch_.path();
};

TEST_F(FileSetTest, ReadCopiesGoesOnAfterAMissingCopy) {
  auto nominal = dir_ / "dbconfig.rerid";
  write_copy(nominal, 1, "one");
  write_copy(nominal, 3, "three");
  FaultyFileOps ops;
  // Copy 2 was never written. The result still has one entry per copy, in order, so entry 1 is the
  // failure of copy 2 and copy 3 is read all the same.
  auto results = read_copies(nominal, 3, std::nullopt, true, ops);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(*results[0].outcome, bytes("one"));
  ASSERT_FALSE(results[1].outcome.ok());
  EXPECT_EQ(results[1].outcome.error().display(),
            "util: IO error: failed reading data file contents (path=" + copy_path(nominal, 2).string() + ")");
  EXPECT_TRUE(UtilError::is_not_found(results[1].outcome.error()));
  EXPECT_EQ(*results[2].outcome, bytes("three"));
  // These are copy numbers, which start at 1, and not positions in the results.
  EXPECT_EQ(failed_copy_indices(results), std::vector<uint32_t>{2});

  // Companions are read through the same call, so they are filtered out to leave the order of the
  // data reads.
  std::vector<std::string> reads;
  for (const auto& c : ops.calls())
    if (c.call == FileCall::read_file && c.path.find(".hash") == std::string::npos) reads.push_back(c.path);
  EXPECT_EQ(reads, (std::vector<std::string>{copy_path(nominal, 1), copy_path(nominal, 2), copy_path(nominal, 3)}));

  EXPECT_EQ(failed_copy_indices(read_copies(dir_ / "none.rerid", 3, std::nullopt, true)), (std::vector<uint32_t>{1, 2, 3}));
  // Zero copies gives an empty list here, whereas asking for the time of such a set is an error.
  EXPECT_TRUE(read_copies(nominal, 0, std::nullopt, true).empty());
}

TEST_F(FileSetTest, VerifiedCopyOutcomes) {
  auto nominal = dir_ / "k_index.rerid";
  write_copy(nominal, 1, "data");
  auto p = copy_path(nominal, 1);
  EXPECT_EQ(*read_verified_copy(p, std::nullopt, false), bytes("data"));

  // Upper-case hex matches too.
  std::string upper = to_hex(DigestHasher::finalize([] {
    auto h = hasher_for_algorithm("sha256");
    h->update(bytes("data"));
    return h;
  }()));
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  std::ofstream(hash_file_path(p)) << hash_data_json("sha256", upper);
  EXPECT_TRUE(read_verified_copy(p, std::nullopt, false).ok());

  // A companion may be an object or an array of exactly two strings, algorithm first: the
  // two-element array gets as far as the digest comparison, the three-element one does not. A
  // repeated key, a missing key, a number for the name or text after the value is a parse error.
  struct Case {
    std::string companion;
    const char* display_start;
  } cases[] = {
      {hash_data_json("sha256", "00"), "util: Contents hash 3a6eb0790f39ac87c94f3856b2dd2c5d110e6811602261a9a923d3bb23adc8b7 does not match expected hash 00"},
      {hash_data_json("SHA256", "00"), "util: Unknown hash algorithm: SHA256"},
      {"{not json", "util: Unexpected hash data: failed parsing hash json"},
      {"{\"hashalgo\":\"sha256\"}", "util: Unexpected hash data: failed parsing hash json"},
      {hash_data_json("sha256", "00") + "x", "util: Unexpected hash data: failed parsing hash json"},
      {"{\"hashalgo\":\"sha256\",\"hashalgo\":\"sha256\",\"hashhex\":\"00\"}",
       "util: Unexpected hash data: failed parsing hash json"},
      {"[\"sha256\",\"00\",\"x\"]", "util: Unexpected hash data: failed parsing hash json"},
      {"[\"sha256\",\"00\"]", "util: Contents hash 3a6eb0790f39ac87c94f3856b2dd2c5d110e6811602261a9a923d3bb23adc8b7 does not match expected hash 00"},
      {"{\"hashalgo\":1,\"hashhex\":\"00\"}", "util: Unexpected hash data: failed parsing hash json"},
      {"\xff\xfe", ""},  // filled in below: not UTF-8
  };
  // Bytes that are not UTF-8 fail as a read error and not as a parse error. The path in the
  // message is that of the copy, not of its companion.
  const std::string not_utf8 = "util: IO error: failed reading hash file contents (path=" + p.string() + ")";
  for (const auto& c : cases) {
    std::ofstream(hash_file_path(p), std::ios::trunc) << c.companion;
    // The last argument excuses a missing companion only. One that is present but wrong still
    // fails the copy, as all these rows show.
    auto r = read_verified_copy(p, std::nullopt, true);
    ASSERT_FALSE(r.ok()) << c.companion;
    EXPECT_EQ(r.error().display(), *c.display_start ? std::string(c.display_start) : not_utf8) << c.companion;
  }
  // Whitespace after the value, other keys and any key order still verify.
  std::string good = to_hex(DigestHasher::finalize([] {
    auto h = hasher_for_algorithm("sha256");
    h->update(bytes("data"));
    return h;
  }()));
  for (const std::string& companion :
       {hash_data_json("sha256", good) + "\r\n\t ", "{\"x\":[1,{\"y\":2}],\"hashhex\":\"" + good + "\",\"hashalgo\":\"sha256\"}",
        "[\"sha256\",\"" + good + "\"]"}) {
    std::ofstream(hash_file_path(p), std::ios::trunc) << companion;
    EXPECT_TRUE(read_verified_copy(p, std::nullopt, false).ok()) << companion;
  }

  fs::remove(hash_file_path(p));
  EXPECT_TRUE(read_verified_copy(p, std::nullopt, true).ok());
  // The same file with the flag off: without a companion the copy is now an error.
  auto missing = read_verified_copy(p, std::nullopt, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "util: IO error: failed reading hash file contents (path=" + p.string() + ")");
  EXPECT_EQ(hash_data_json("sha256", "ab"), "{\"hashalgo\":\"sha256\",\"hashhex\":\"ab\"}");
}

TEST_F(FileSetTest, SetTimeIsTheNewestReadableCopy) {
  auto nominal = dir_ / "p_index.rerid";
  // Only copy 2 exists, so the set's time has to come from the copies that can be read.
  write_copy(nominal, 2, "b");
  set_time(copy_path(nominal, 2), 2000);
  auto t = resilient_file_set_last_modified(nominal, 2);
  ASSERT_TRUE(t.ok());
  // Times are in nanoseconds: 2000 seconds becomes 2000000000000.
  EXPECT_EQ(*t, int64_t{2000} * 1000000000);

  auto none = resilient_file_set_last_modified(dir_ / "gone.rerid", 3);
  ASSERT_FALSE(none.ok());
  // When no copy can be read, the error is that of the last one tried, here copy 3.
  EXPECT_EQ(none.error().display(), "util: IO error: failed to get metadata for " + copy_path(dir_ / "gone.rerid", 3).string() +
                                        " (path=" + copy_path(dir_ / "gone.rerid", 3).string() + ")");
  auto zero = resilient_file_set_last_modified(nominal, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().display(),
            "util: Other error: invalid resilient file set size when calculating the set's last modified timestamp");
}

TEST_F(FileSetTest, IsModifiedCountsEqualTimesAsChanged) {
  auto nominal = dir_ / "dbconfig.rerid";
  write_copy(nominal, 1, "a");
  write_copy(nominal, 2, "a");
  set_time(copy_path(nominal, 1), 5000);
  set_time(copy_path(nominal, 2), 5000);
  // Creating the set records its newest time, 5000 seconds. is_modified compares the files with
  // this record and does not move it, so the steps below all measure against 5000.
  auto set = ResilientFileSet::create(nominal, 2);
  ASSERT_TRUE(set.last_modified().has_value());
  // Equal counts as changed because a second write within the same clock tick would otherwise go
  // unseen.
  EXPECT_TRUE(set.is_modified());  // equal times

  set_time(copy_path(nominal, 1), 4000);
  EXPECT_TRUE(set.is_modified());  // copy 2 keeps the recorded time
  set_time(copy_path(nominal, 2), 4000);
  EXPECT_FALSE(set.is_modified());  // every copy older

  fs::remove(copy_path(nominal, 1));
  fs::remove(copy_path(nominal, 2));
  // With all copies gone there is no time to compare, which counts as a change. The refresh that
  // follows finds nothing either and keeps its record.
  EXPECT_TRUE(set.is_modified());
  set.refresh_last_modified();
  EXPECT_EQ(*set.last_modified(), int64_t{5000} * 1000000000);  // the old value stays

  auto never = ResilientFileSet::create(dir_ / "none.rerid", 2);
  EXPECT_FALSE(never.last_modified().has_value());
  EXPECT_TRUE(never.is_modified());
}

// Hands out the script byte by byte, keeps its place between calls and starts again at the end.
// The script must not be empty when fill is called, as its size is the divisor.
struct ScriptedRandom : RandomSource {
  std::vector<uint8_t> script;
  size_t pos = 0;
  void fill(std::span<uint8_t> out) override {
    for (auto& b : out) b = script[pos++ % script.size()];
  }
};

TEST_F(FileSetTest, TempFileNamesRetriesAndCleanup) {
  ScriptedRandom random;
  // Every fill of 8 bytes gives the same 6 characters, so the second file collides once.
  random.script = {0, 1, 2, 3, 4, 5, 6, 7};
  FaultyFileOps ops;
  auto first = create_temp_file(dir_, ops, random);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->file_path().filename(), ".tmpABCDEF");
  // The first eight bytes spell ABCDEF again, a name already in use; the next eight are nines and
  // give J six times, as 0 gives A and 9 gives J.
  random.script = {0, 1, 2, 3, 4, 5, 6, 7, 9, 9, 9, 9, 9, 9, 9, 9};
  // Puts the reader back at the start, so the name that collides is tried first.
  random.pos = 0;
  auto second = create_temp_file(dir_, ops, random);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->file_path().filename(), ".tmpJJJJJJ");
  // One creation for the first file and two for the second, whose first name was taken.
  EXPECT_EQ(ops.count(FileCall::create_exclusive), 3u);

  // Only this one creation fails, yet the call gives up: a refusal is not answered with a new name
  // as a collision is.
  ops.fail_errno(FileCall::create_exclusive, 1, EACCES);
  auto denied = create_temp_file(dir_, ops);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().kind(), IoErrorKind::PermissionDenied);

  { auto drop = std::move(first); }
  { auto drop = std::move(second); }
  // Dropping the two objects above deleted their files, and the refused creation left nothing.
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Buffers written at one offset land in order, whole, through the real vectored call and through
// the per-part form the faulty seam uses; there a failed part stops the write with the bytes before
// it counted and its own failure.
TEST_F(FileSetTest, PwritePartsLandInOrderAndStopAtAFailedPart) {
  const Bytes head = bytes("head"), body(70000, 'x'), tail = bytes("tail");
  const std::span<const uint8_t> parts[] = {head, body, tail};
  // Writing starts at offset 3 of an empty file, so three zero bytes come first when it is read
  // back.
  Bytes expected(3, 0);
  for (const Bytes* b : {&head, &body, &tail}) expected.insert(expected.end(), b->begin(), b->end());
  FaultyFileOps faulty;
  for (FileOps* ops : {&default_file_ops(), static_cast<FileOps*>(&faulty)}) {
    const fs::path file = dir_ / (ops == &faulty ? "per-part" : "vectored");
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const WriteOutcome done = ops->pwrite_parts(fd, parts, 3);
    EXPECT_FALSE(done.error.has_value());
    // The count is of bytes written and not the end offset: 4 + 70000 + 4 = 70008 in a file of
    // 70011.
    EXPECT_EQ(done.written, expected.size() - 3);
    ::close(fd);
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), expected) << file;
  }
  EXPECT_EQ(faulty.count(FileCall::pwrite), 3u);

  // The head goes through, the body fails and the tail is not tried. The failed call is counted
  // too, so the total goes from 3 to 5.
  faulty.fail_errno(FileCall::pwrite, 2, ENOSPC);
  const int fd = ::open((dir_ / "full").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const WriteOutcome full = faulty.pwrite_parts(fd, parts, 0);
  ::close(fd);
  EXPECT_EQ(full.written, head.size());
  ASSERT_TRUE(full.error.has_value());
  EXPECT_EQ(full.error->kind(), IoErrorKind::StorageFull);
  EXPECT_EQ(faulty.count(FileCall::pwrite), 5u);
}

TEST_F(FileSetTest, WriteAllRepeatsInterruptsAndRefusesZeroWrites) {
  FaultyFileOps ops;
  auto tmp = create_temp_file(dir_, ops);
  ASSERT_TRUE(tmp.ok());
  // The first write is interrupted, the second takes only 2 of the 5 bytes, and the loop has to go
  // on with llo.
  ops.fail_errno(FileCall::write, 1, EINTR);
  ops.short_write(2, 2);
  ASSERT_TRUE(tmp->write_all(bytes("hello")).ok());
  auto target = dir_ / "target";
  // Persisting uses up the temporary file and gives back an open handle, which the caller has to
  // close.
  auto persisted = std::move(*tmp).persist(target);
  ASSERT_TRUE(persisted.ok());
  ASSERT_TRUE(close_handle(*persisted).ok());
  EXPECT_FALSE(persisted->valid());
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");

  auto tmp2 = create_temp_file(dir_, ops);
  // A write that succeeds with zero bytes makes no progress, and repeating it could go on for
  // ever, so it ends as an error of its own.
  ops.short_write(1, 0);
  auto zero = tmp2->write_all(bytes("x"));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().kind(), IoErrorKind::WriteZero);
  EXPECT_EQ(zero.error().message(), "failed to write whole buffer");
  EXPECT_EQ(zero.error().path(), tmp2->file_path());

  ops.fail_errno(FileCall::write, 1, ENOSPC);
  auto full = tmp2->write_all(bytes("x"));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind(), IoErrorKind::StorageFull);
  EXPECT_EQ(full.error().path(), tmp2->file_path());
}

TEST_F(FileSetTest, FailedPersistKeepsTheTemporaryFileUntilDropped) {
  FaultyFileOps ops;
  auto target = dir_ / "busy";
  // A file cannot be renamed over a directory, so the persist below is sure to fail.
  fs::create_directories(target / "child");
  auto tmp = create_temp_file(dir_, ops);
  ASSERT_TRUE(tmp.ok());
  fs::path tmp_path = tmp->file_path();
  auto r = std::move(*tmp).persist(target);
  ASSERT_FALSE(r.ok());
  // The failed persist hands the temporary file back inside its error, so it stays on disk until
  // that object is dropped.
  EXPECT_TRUE(fs::exists(tmp_path));
  std::vector<bool> temporary_flags;
  for (const auto& c : ops.calls())
    if (c.call == FileCall::set_temporary) temporary_flags.push_back(c.flag);
  // The flag is set at creation, cleared for the rename and set again once the rename has failed.
  EXPECT_EQ(temporary_flags, (std::vector<bool>{true, false, true}));
  { auto drop = std::move(r.error().file); }
  EXPECT_FALSE(fs::exists(tmp_path));

  auto second = create_temp_file(dir_, ops);
  ops.fail_errno(FileCall::close, 1, EIO);
  auto handle = std::move(*second).persist(dir_ / "ok");
  ASSERT_TRUE(handle.ok());
  // The file already has its final name by now. A failing close shows up here, apart from the
  // result of persist.
  auto closed = close_handle(*handle);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().os_errno(), EIO);
}

TEST_F(FileSetTest, FaultsByPathAndWindowsCode) {
  FaultyFileOps ops;
  write_copy(dir_ / "a.rerid", 1, "a");
  write_copy(dir_ / "a.rerid", 2, "a");
  // The path limits the fault to copy 2, and the final 0 makes it last, so the second read below
  // fails as well.
  ops.fail_windows(FileCall::read_file, 1, 64, "002.a.rerid", 0);
  auto results = read_copies(dir_ / "a.rerid", 2, std::nullopt, true, ops);
  EXPECT_TRUE(results[0].outcome.ok());
  ASSERT_FALSE(results[1].outcome.ok());
  const IoError* io = results[1].outcome.error().io_source();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->windows_code(), 64u);
  EXPECT_FALSE(read_copies(dir_ / "a.rerid", 2, std::nullopt, true, ops)[1].outcome.ok());  // every time
}

TEST_F(FileSetTest, DirectoryCallsOfTheSeam) {
  FaultyFileOps ops;
  ASSERT_TRUE(ops.create_dir(dir_ / "w.1").ok());
  EXPECT_EQ(ops.create_dir(dir_ / "w.1").error().kind(), IoErrorKind::AlreadyExists);
  std::ofstream(dir_ / "file") << "x";
  auto listed = ops.list_dir(dir_);
  ASSERT_TRUE(listed.ok());
  // The listing comes in no fixed order, so it is sorted by name before entries are picked by
  // position.
  std::sort(listed->begin(), listed->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "file");
  EXPECT_EQ((*listed)[0].type, FileType::regular);
  EXPECT_EQ((*listed)[1].type, FileType::directory);
  EXPECT_TRUE(ops.sync_dir(dir_).ok());
  EXPECT_TRUE(ops.sync_dir(dir_ / "gone").error().is_not_found());
  EXPECT_TRUE(ops.list_dir(dir_ / "gone").error().is_not_found());
  ops.fail_errno(FileCall::sync_dir, 1, EIO);
  auto eio = ops.sync_dir(dir_);
  ASSERT_FALSE(eio.ok());
  EXPECT_EQ(eio.error().windows_code(), std::nullopt);  // a lost flush is never retried
  ASSERT_TRUE(ops.remove_file(dir_ / "file").ok());
  EXPECT_TRUE(ops.remove_file(dir_ / "file").error().is_not_found());
}

}  // namespace
