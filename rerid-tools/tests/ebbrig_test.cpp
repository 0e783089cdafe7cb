// Ebbrig: report layout and order, timestamp texts against GNU date, the run's error reports on a
// prepared store session, and the program's command line and exit codes, also on a store with
// hostile hash companions.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "app.h"
#include "db/store_create.h"
#include "report.h"
#include "testbed/files/whole_file.h"
#include "testbed/json/hostile_json.h"
#include "testbed/temp_dir/temp_dir.h"
#include "util/file_set.h"

namespace ebbrig {
namespace {

namespace fs = std::filesystem;

// Takes the three names first, while the struct starts with the size; keep the reordering in step
// with ChunkTrimInfo's fields.
rerid::db::ChunkTrimInfo chunk(std::string w, std::string s, std::string c, uint64_t size, uint64_t ticks, bool sealed) {
  return {size, std::move(w), std::move(s), std::move(c), ticks, sealed};
}

// The Unix epoch in ticks: 11644473600 seconds since 1601 times 10000000 ticks per second.
constexpr uint64_t kTicks1970 = 116444736000000000ULL;

// Compares the whole text, so that indentation, key order and the missing final line break are all
// fixed. Superchunk "10" must come before "9", since keys are sorted as bytes and not as numbers.
TEST(Report, SortsByteWiseAndNestsThreeLevels) {
  // The input is out of order on purpose. One tick past the epoch must show as 100 ns in the text
  // while the seconds stay 0, and the last entry shares all three names with the first but differs
  // in size and seal.
  std::vector<rerid::db::ChunkTrimInfo> list = {
      chunk("w.x", "9", "2", 5, kTicks1970 + 10000000, false),
      chunk("w.global_writer", "9", "1", 7, kTicks1970, true),
      chunk("w.global_writer", "10", "1", 8, kTicks1970 + 1, false),
      chunk("w.x", "9", "2", 6, kTicks1970 + 10000000, true),  // replaces the first entry
  };
  EXPECT_EQ(build_report(list),
            "{\n"
            "  \"w.global_writer\": {\n"
            "    \"10\": {\n"
            "      \"1\": {\n"
            "        \"sealed\": false,\n"
            "        \"size\": 8,\n"
            "        \"timestamp_str\": \"1970-01-01 00:00:00.000000100 UTC\",\n"
            "        \"timestamp_unix_seconds\": 0\n"
            "      }\n"
            "    },\n"
            "    \"9\": {\n"
            "      \"1\": {\n"
            "        \"sealed\": true,\n"
            "        \"size\": 7,\n"
            "        \"timestamp_str\": \"1970-01-01 00:00:00 UTC\",\n"
            "        \"timestamp_unix_seconds\": 0\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"w.x\": {\n"
            "    \"9\": {\n"
            "      \"2\": {\n"
            "        \"sealed\": true,\n"
            "        \"size\": 6,\n"
            "        \"timestamp_str\": \"1970-01-01 00:00:01 UTC\",\n"
            "        \"timestamp_unix_seconds\": 1\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  // Without chunks the root must still be an object, not null.
  EXPECT_EQ(build_report({}), "{}");
}

// Returns the date command's text for a time, with nine fraction digits. It serves as a reference
// that shares no code with format_utc.
std::string gnu_date(int64_t s, uint32_t ns) {
  // Adding 1000000000 and cutting the first digit pads the nanoseconds to nine places: 100 becomes
  // 1000000100 and then "000000100".
  std::string cmd = "date -u -d @" + std::to_string(s) + "." + std::to_string(1000000000u + ns).substr(1) +
                    " '+%Y-%m-%d %H:%M:%S.%N'";
  std::array<char, 128> buf{};
  FILE* p = popen(cmd.c_str(), "r");
  // When the command prints nothing the result is empty instead of a read of stale buffer data.
  std::string out = fgets(buf.data(), buf.size(), p) ? buf.data() : "";
  pclose(p);
  return out.substr(0, out.find('\n'));
}

TEST(Report, TimestampTextsMatchGnuDate) {
  // digits is the number of fraction digits format_utc should print for the case, where 0 also
  // means no point.
  struct Case {
    int64_t s;
    uint32_t ns;
    size_t digits;
  };
  // Covers both sides of midnight before 1970, each fraction length, and the last second of year
  // 9999.
  for (Case c : {Case{-86399, 0, 0}, Case{-1, 0, 0}, Case{86399, 500000000, 3}, Case{1682936430, 0, 0}, Case{1682936430, 123000000, 3},
                 Case{1682936430, 123456000, 6}, Case{1682936430, 123456700, 9}, Case{253402300799, 100, 9}}) {
    std::string want = gnu_date(c.s, c.ns);
    // Cuts the reference from nine fraction digits to the expected count. For 3 digits,
    // "10:20:30.123000000" loses six characters and ends in ".123"; for 0 digits ten characters
    // go, the point included.
    want = want.substr(0, c.digits ? want.size() - 9 + c.digits : want.size() - 10) + " UTC";
    EXPECT_EQ(format_utc(c.s, c.ns), want) << c.s;
  }
  // One second past year 9999, where the year gains a plus sign. The expected text is written out
  // here instead of being taken from the date command.
  EXPECT_EQ(format_utc(253402300800, 0), "+10000-01-01 00:00:00 UTC");
  // One second before 0000-01-01, so the year is -1, padded to four digits after its sign.
  EXPECT_EQ(format_utc(-62167219201, 0), "-0001-12-31 23:59:59 UTC");
  // Pre-1970 block data: real date, seconds clamped in the report.
  auto r = build_report({chunk("w", "s", "c", 1, kTicks1970 - 10000000, false)});
  // Ten million ticks before the epoch is exactly one second, hence 23:59:59 on the last day of
  // 1969.
  EXPECT_NE(r.find("1969-12-31 23:59:59 UTC"), std::string::npos);
  EXPECT_NE(r.find("\"timestamp_unix_seconds\": 0"), std::string::npos);
}

// A session that hands out prepared data, so that run can be driven without a store on disk.
class ListSession final : public StoreSession {
 public:
  std::vector<rerid::db::ChunkTrimInfo> list;
  bool fail_close = false;
  std::vector<rerid::db::UnreadablePart> unreadable;
  std::vector<rerid::db::ChunkTrimInfo> collect_info_for_trimming(
      std::vector<rerid::db::UnreadablePart>& out) override {
    // Appends to the caller's list, as the interface asks, instead of replacing it.
    out.insert(out.end(), unreadable.begin(), unreadable.end());
    return list;
  }
  rerid::Result<void, rerid::db::ReridError> close() override {
    if (fail_close) return rerid::err(rerid::db::ReridError::leaf_error("close", "gone"));
    return {};
  }
};

// Makes a new ListSession for each open and copies the current switches into it, so one opener can
// serve several runs with its fields changed in between.
class ListOpener final : public StoreOpener {
 public:
  bool exists = true;
  bool fail_close = false;
  std::vector<rerid::db::UnreadablePart> unreadable;
  // Empty until open is called, so a comparison with true also proves that run reached the opener.
  std::optional<bool> saw_without_key;
  rerid::Result<std::unique_ptr<StoreSession>, rerid::db::ReridError> open(const rerid::db::DBBuilder& b) override {
    // Recorded before the exists check, so a refused open leaves its trace too.
    saw_without_key = b.options().allow_encrypted_without_key;
    if (!exists) return rerid::err(rerid::db::ReridError::does_not_exist());
    auto s = std::make_unique<ListSession>();
    // One fixed chunk; the expected reports below are built from the same values.
    s->list = {chunk("w.global_writer", "1", "1", 3, kTicks1970, true)};
    s->fail_close = fail_close;
    s->unreadable = unreadable;
    return std::unique_ptr<StoreSession>(std::move(s));
  }
};

// Walks one opener through a good run, a failed open, a failed close and a failed output file,
// checking each time both the error text and what is left on disk.
TEST(Run, WritesReportAndReportsEachFailure) {
  // The logger is installed once per process, so whichever test calls first sets the level for the
  // others.
  setup_logger("error");
  const testbed::TempDir folder("ebbrig-run");
  const fs::path& dir = folder.path();
  Opt opt;
  opt.database = dir / "db";
  opt.output_file = dir / "out.json";
  // The old content is longer than the new report, so any bytes left behind would make the
  // comparison below fail.
  testbed::WriteAll(opt.output_file, std::string(5000, 'x'));  // truncated, not appended to
  ListOpener opener;
  ASSERT_TRUE(run(opt, opener).ok());
  EXPECT_EQ(opener.saw_without_key, true);
  EXPECT_EQ(testbed::ReadAll(opt.output_file), build_report({chunk("w.global_writer", "1", "1", 3, kTicks1970, true)}));

  // Removed so that the exists checks after the next two runs show whether a failed run created
  // the file.
  fs::remove(opt.output_file);
  opener.exists = false;
  auto r = run(opt, opener);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_report(r.error()),
            "Error: app: main: error with rerid DB: failed to open rerid DB\n"
            "    caused by: rerid db: tried to load a database that does not exist\n\n");
  EXPECT_EQ(r.error().short_name(), "AppError :: GeneralReridError");
  EXPECT_FALSE(fs::exists(opt.output_file));

  opener.exists = true;
  opener.fail_close = true;
  r = run(opt, opener);
  ASSERT_FALSE(r.ok());
  // The close fails after the chunks were collected, yet no report may appear: run returns before
  // it opens the output file.
  EXPECT_NE(error_report(r.error()).find("failed to close rerid DB\n    caused by: "), std::string::npos);
  EXPECT_FALSE(fs::exists(opt.output_file));

  opener.fail_close = false;
  // Opening a directory for writing fails with EISDIR, which is error 21 on Linux.
  opt.output_file = dir;  // a directory
  r = run(opt, opener);
  ASSERT_FALSE(r.ok());
  std::string report = error_report(r.error());
  // rfind with position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(report.rfind("Error: app: main: IO error: failed to open output file (path=" + dir.string() + ")\n    caused by: ", 0), 0u)
      << report;
  EXPECT_NE(report.find("(os error 21)"), std::string::npos);
  EXPECT_EQ(r.error().short_name(), "AppError :: GeneralIoError");
}

// Parts of the store that could not be read end the run with the error report after the report
// of the rest was written; the report keeps its format.
TEST(Run, UnreadablePartsAreTheRunsFailure) {
  setup_logger("error");
  const testbed::TempDir folder("ebbrig-run");
  Opt opt;
  opt.database = folder.path() / "db";
  opt.output_file = folder.path() / "out.json";
  ListOpener opener;
  // The two parts have different kinds and causes. Both must be named in the message, but only the
  // chunk, being first, supplies the chain of causes.
  opener.unreadable = {
      {"chunk", "/s/w.global_writer/1/2",
       rerid::util::SharedError::of(rerid::db::chunk::ChunkError::does_not_exist()), {}},
      {"superchunk", "/s/w.x/3",
       rerid::util::SharedError::of(rerid::db::superchunk::SuperChunkError::leaf_error("load", "bad")), {}},
  };
  auto r = run(opt, opener);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_report(r.error()),
            "Error: app: main: error with rerid DB: failed to read 2 parts of the rerid DB, left out of the report: "
            "chunk /s/w.global_writer/1/2, superchunk /s/w.x/3\n"
            "    caused by: rerid db: collect info for trimming: Other error: "
            "chunk /s/w.global_writer/1/2 could not be read\n"
            "    caused by: chunk: tried to load a chunk that does not exist\n\n");
  // The readable chunk is still reported in full, although the run returned an error.
  EXPECT_EQ(testbed::ReadAll(opt.output_file), build_report({chunk("w.global_writer", "1", "1", 3, kTicks1970, true)}));
}

// Exit code and captured streams of one program run.
struct Ran {
  int code;
  std::string out, err;
};

// Runs the real program through the shell. EBBRIG_BIN must be set to its path, and args go into
// the command as they are, so callers quote backslashes and blanks themselves.
Ran run_binary(const std::string& args) {
  const testbed::TempDir folder("ebbrig-bin");
  const fs::path out = folder.path() / "out", err = folder.path() / "err";
  // Input comes from /dev/null, so the program cannot wait on the terminal.
  std::string cmd = std::string(std::getenv("EBBRIG_BIN")) + " " + args + " >" + out.string() + " 2>" + err.string() +
                    " </dev/null";
  int status = std::system(cmd.c_str());
  // -1 stands for a shell that did not exit normally and matches no code expected here. Both files
  // are read before the temporary folder goes out of scope.
  return Ran{WIFEXITED(status) ? WEXITSTATUS(status) : -1, testbed::ReadAll(out), testbed::ReadAll(err)};
}

TEST(Program, CommandLineExitCodesAndPasswordHygiene) {
  auto v = run_binary("-V");
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "Ebbrig 0.4.0\n");
  auto h = run_binary("--help");
  EXPECT_EQ(h.code, 0);
  for (auto text : {"Path to the rerid database", "Login for remote storage (optional)",
                    "Password for reomte storage (optional)", "The file to use for output", "visible to other local users"})
    EXPECT_NE(h.out.find(text), std::string::npos) << text;
  // Missing arguments, repeated options and an unknown option all end with code 1. Repeats fail
  // because main sets every option to throw instead of taking the last value.
  for (auto args : {"", "db", "db -o a -o b", "db -o a --log-level info --log-level debug", "db -o a --bogus"})
    EXPECT_EQ(run_binary(args).code, 1) << args;

  // A failed share connection warns and the open goes on; the password never reaches the output.
  auto r = run_binary("'\\\\nosuch\\share\\db' -o /nonexistent-dir/out --remote-login op --remote-password Pw0rdXyz");
  // The code comes from the failed open; the connection failure before it is only a warning.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Failed to setup remote connection: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("failed to open rerid DB"), std::string::npos);
  // Both streams are searched, since the password could leak through the options record, the
  // connection warning or the error report.
  EXPECT_EQ(r.err.find("Pw0rdXyz"), std::string::npos);
  EXPECT_EQ(r.out.find("Pw0rdXyz"), std::string::npos);
  // The error report ends with an empty line.
  EXPECT_EQ(r.err.substr(r.err.size() - 2), "\n\n");
  // A password without a login makes no connection attempt and no record about it.
  r = run_binary("db -o /nonexistent-dir/out --remote-password Pw0rdXyz");
  // run looks at the password only when there is a login, so not even the attempt is logged.
  EXPECT_EQ(r.err.find("remote connection"), std::string::npos);
  EXPECT_EQ(r.err.find("Pw0rdXyz"), std::string::npos);
}

// A bad command line is refused before anything runs, and the first line names what is wrong.
TEST(Program, BadCommandLinesNameTheirFault) {
  // Each row pairs a command line with the text standard error must start with. The first two also
  // lack -o, so they prove that unknown arguments are named before missing options.
  const std::pair<const char*, const char*> rows[] = {
      {"-x db", "The following argument was not expected: -x"},
      {"--frob=3 db", "The following argument was not expected: --frob=3"},
      {"db -o out --frob", "The following argument was not expected: --frob"},
      {"--log-level bogus db -o out", "--log-level: not a log level: \"bogus\""},
      {"--log-level rerid::db=bogus db -o out", "--log-level: not a log level: \"bogus\""},
      {"--log-level =debug db -o out", "--log-level: no module name before '=' in \"=debug\""},
      {"db", "--output-file is required"},
  };
  for (const auto& [args, first] : rows) {
    SCOPED_TRACE(args);
    const Ran r = run_binary(args);
    EXPECT_EQ(r.code, 1);
    // Only the start is compared, because the help text follows the message.
    EXPECT_EQ(r.err.substr(0, std::string(first).size()), first) << r.err;
    // STARTING is the first record run writes, so its absence shows that the run never began.
    EXPECT_EQ(r.err.find("STARTING"), std::string::npos) << r.err;
  }
  // Level names and module directives pass; the run then fails on the missing store.
  const Ran r = run_binary("--log-level 'WARN, rerid::db=trace' /nonexistent-db -o /nonexistent-dir/out");
  // Reaching the open error proves that the filter passed, with its capital letters and the blank
  // after the comma.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("failed to open rerid DB"), std::string::npos) << r.err;
}

// Companions nested 50,000 levels deep used to overflow Ebbrig's stack; one of ten is now passed
// over, all ten end the run with the error code.
TEST(Program, HostileHashCompanionsEndTheRunWithItsErrorCode) {
  const testbed::TempDir folder("ebbrig-hostile");
  const fs::path db = folder.path() / "db", out = folder.path() / "out.json";
  const rerid::db::DBConfig config;
  const rerid::db::DBOptions options;
  // Creates a real but empty store, so a successful run must write "{}".
  ASSERT_TRUE(rerid::db::store_create::create_store_root(db, config, options).ok());
  const std::string args = db.string() + " -o " + out.string();
  const std::string deep = testbed::NestedJson(50000);
  // Path of the hash file that belongs to the given copy of the store's config file.
  auto companion = [&](uint32_t copy) { return rerid::util::hash_file_path(rerid::util::copy_path(db / "dbconfig.rerid", copy)); };

  // Only copy 1 gets the deep file, and the run must still succeed.
  testbed::WriteAll(companion(1), deep);
  auto r = run_binary(args);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testbed::ReadAll(out), "{}");

  // With all ten companions replaced none is left to fall back on, and the open must fail with an
  // ordinary exit code instead of a crash.
  for (uint32_t copy = 1; copy <= 10; ++copy) testbed::WriteAll(companion(copy), deep);
  r = run_binary(args);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("failed parsing hash json"), std::string::npos) << r.err;
  // The message shows that the file is refused for its size.
  EXPECT_NE(r.err.find("larger than the limit of 4096 bytes"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ebbrig
