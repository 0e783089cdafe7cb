// The retry loop with scripted operations, a fake sleeper and captured log lines; reconnects go
// to the share table stand-in under a temporary machine root.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "primitives/retryable_processor.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/temp_dir/temp_dir.h"
#include "util/faulty_file_ops.h"
#include "util/file_set.h"
#include "util/util_classifier.h"
#include "winsim/shares/net_shares.h"

namespace {

using namespace rerid;
using namespace rerid::db::retryable_processor;
using util::IoError;
using util::UtilError;
using Res = Result<int, UtilError>;
using log::Level;

// Counts the naps instead of taking them, so a test reads the total wait from `seconds` at once.
// run() does not clear the count: a test that runs several times must reset it or check it after
// the first run.
struct FakeSleeper : Sleeper {
  uint64_t seconds = 0;
  void sleep_one_second() override { ++seconds; }
};

enum Outcome { ok, transient, final_error, missing };

// Success carries the run number, so a test can tell which run's value came back. The errors
// differ only in errno, which is what the classifier has to tell apart: ECONNRESET is tried again,
// EACCES ends the loop with a warning, ENOENT ends it without a log line.
Res make(Outcome o, int run) {
  switch (o) {
    case ok: return run;
    case transient: return err(UtilError::io_error("r", std::nullopt, IoError::from_errno(ECONNRESET)));
    case final_error: return err(UtilError::io_error("r", std::nullopt, IoError::from_errno(EACCES)));
    case missing: return err(UtilError::io_error("r", std::nullopt, IoError::from_errno(ENOENT)));
  }
  return run;
}

// Gives each test a fresh log sink, a sleeper at zero and a run counter. The sink is taken out
// again in TearDown, so a later test does not write into it.
class RetryLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::CaptureSink>(Level::info);
    log::set_sink(sink_);
  }
  void TearDown() override { log::set_sink(nullptr); }

  // Runs an operation whose nth run gives script[n] (the last entry repeats).
  Res run(const RetrySettings& s, std::vector<Outcome> script) {
    // Restarts the count for this call, while the sink and the sleeper keep adding up over several
    // calls in one test.
    runs_ = 0;
    RetryableProcessor p(s, sleeper_);
    return p.process(
        [&] {
          // `runs_` still holds the number of finished runs here. With {transient, ok} the first
          // run reads entry 0, the second entry 1, and any further run stays on entry 1. The
          // script needs at least one entry, since size() - 1 wraps for an empty one.
          Outcome o = script[std::min(runs_, script.size() - 1)];
          return make(o, static_cast<int>(++runs_));
        },
        "write_resilient_file_set", util::UtilResultClassifier{});
  }
  // Keeps the lines of the retry loop's own log target, in order and as "LEVEL message", so exact
  // comparisons are not upset by lines from other code.
  std::vector<std::string> retry_lines() const {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines())
      if (l.target == kLogTarget) out.push_back(std::string(log::level_name(l.level)) + " " + l.message);
    return out;
  }
  // Sets a database path because the loop does not run an operation again without one; the other
  // settings stay at their defaults.
  static RetrySettings local() {
    RetrySettings s;
    s.db_path = "/var/lib/store";
    return s;
  }

  std::shared_ptr<log::CaptureSink> sink_;
  FakeSleeper sleeper_;
  size_t runs_ = 0;
};

TEST_F(RetryLoop, ImmediateSuccessLogsNothing) {
  auto r = run(local(), {ok});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(runs_, 1u);
  EXPECT_EQ(sleeper_.seconds, 0u);
  EXPECT_TRUE(retry_lines().empty());
}

TEST_F(RetryLoop, TransientThenSuccess) {
  auto r = run(local(), {transient, transient, ok});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3);
  // Three runs have two gaps, and the default interval is one second per gap.
  EXPECT_EQ(sleeper_.seconds, 2u);
  EXPECT_EQ(retry_lines(), (std::vector<std::string>{
                               "INFO Retry write_resilient_file_set. Attempts left: 9",
                               "INFO Retry write_resilient_file_set. Attempts left: 8",
                               "INFO Operation write_resilient_file_set completed successfully on 3 attempts"}));
}

// The single entry repeats, so every run fails. The limit of 10 includes the first run: 10 runs, 9
// waits between them, and 9 retry lines plus the closing warning make 10 lines.
TEST_F(RetryLoop, ExhaustedAndTenthRunSuccess) {
  auto r = run(local(), {transient});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(runs_, 10u);
  EXPECT_EQ(sleeper_.seconds, 9u);
  auto lines = retry_lines();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "INFO Retry write_resilient_file_set. Attempts left: 9");
  EXPECT_EQ(lines[8], "INFO Retry write_resilient_file_set. Attempts left: 1");
  EXPECT_EQ(lines[9], "WARN All 10 attempts to retry write_resilient_file_set have been exhausted");

  // A new sink drops the lines of the first half, so back() below can come only from the second.
  sink_ = std::make_shared<log::CaptureSink>(Level::info);
  log::set_sink(sink_);
  // Success on the last permitted attempt must count as success and not as exhaustion.
  std::vector<Outcome> nine_then_ok(9, transient);
  nine_then_ok.push_back(ok);
  auto tenth = run(local(), nine_then_ok);
  ASSERT_TRUE(tenth.ok());
  EXPECT_EQ(*tenth, 10);
  EXPECT_EQ(retry_lines().back(), "INFO Operation write_resilient_file_set completed successfully on 10 attempts");
}

// Both scripts continue with ok, so a loop that went on would return success; the failed result
// and the single run together prove that it stopped. A missing file is handed back as an ordinary
// answer, without a warning.
TEST_F(RetryLoop, FinalDecisionsStopAtOnce) {
  auto r = run(local(), {final_error, ok});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(runs_, 1u);
  EXPECT_EQ(retry_lines(), (std::vector<std::string>{
                               "WARN write_resilient_file_set returned non-retryable error. Attempts to retry will be canceled"}));
  sink_ = std::make_shared<log::CaptureSink>(Level::info);
  log::set_sink(sink_);
  auto nf = run(local(), {missing, ok});
  EXPECT_FALSE(nf.ok());
  EXPECT_TRUE(UtilError::is_not_found(nf.error()));
  EXPECT_EQ(runs_, 1u);
  EXPECT_TRUE(retry_lines().empty());
}

// Without a path the loop still counts and waits, but each repeat ends before the operation. That
// gives 1 run, 9 waits and 19 lines: retry lines at the even indexes 0 to 16, path errors at the
// odd indexes 1 to 17, and the closing warning at 18.
TEST_F(RetryLoop, WithoutDbPathNothingRunsAgain) {
  auto r = run(RetrySettings{}, {transient, ok});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(runs_, 1u);
  EXPECT_EQ(sleeper_.seconds, 9u);
  auto lines = retry_lines();
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[0], "INFO Retry write_resilient_file_set. Attempts left: 9");
  EXPECT_EQ(lines[1], "ERROR Path to database was not found in settings");
  EXPECT_EQ(lines[17], "ERROR Path to database was not found in settings");
  EXPECT_EQ(lines[18], "WARN All 10 attempts to retry write_resilient_file_set have been exhausted");
}

// With a limit of 1 the first run is also the last, so there is no retry line. A limit of 0 works
// as no limit: the count left after the first run is 0 - 1 in 32 unsigned bits, which is
// 4294967295.
TEST_F(RetryLoop, AttemptLimitsOneAndZero) {
  RetrySettings one = local();
  one.max_attempts = 1;
  EXPECT_FALSE(run(one, {transient}).ok());
  EXPECT_EQ(runs_, 1u);
  EXPECT_EQ(retry_lines(), (std::vector<std::string>{"WARN All 1 attempts to retry write_resilient_file_set have been exhausted"}));

  sink_ = std::make_shared<log::CaptureSink>(Level::info);
  log::set_sink(sink_);
  RetrySettings unlimited = local();
  unlimited.max_attempts = 0;
  // Twenty failures go well past the default limit of 10 before the run that succeeds.
  std::vector<Outcome> script(20, transient);
  script.push_back(ok);
  auto r = run(unlimited, script);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(runs_, 21u);
  auto lines = retry_lines();
  EXPECT_EQ(lines.front(), "INFO Retry write_resilient_file_set. Attempts left: 4294967295");
  EXPECT_EQ(lines.back(), "INFO Operation write_resilient_file_set completed successfully on 21 attempts");
}

// The wait is rounded up to whole seconds and is at least one. 2 s and 500000000 ns give 3, a
// single nanosecond gives 1, and nanoseconds beyond a full second carry over, so 1 s and
// 2000000000 ns give 3.
TEST_F(RetryLoop, WaitsAreWholeSecondsOfAtLeastOne) {
  struct Case {
    RetryInterval interval;
    uint64_t seconds_per_wait;
  } cases[] = {{{0, 0}, 1}, {{1, 0}, 1}, {{2, 500000000}, 3}, {{3, 0}, 3}, {{0, 1}, 1}, {{1, 2000000000}, 3}};
  for (const auto& c : cases) {
    RetrySettings s = local();
    s.retry_interval = c.interval;
    sleeper_.seconds = 0;
    // One failure followed by success has exactly one gap, so the sleeper's total is the length of
    // a single wait.
    ASSERT_TRUE(run(s, {transient, ok}).ok());
    EXPECT_EQ(sleeper_.seconds, c.seconds_per_wait) << c.interval.secs << "s " << c.interval.nanos << "ns";
  }
}

// A global, because the callback is a free function whose one argument is the context; tests set
// it back to 0 before they count.
uintptr_t g_cancel_calls = 0;
// The context is the address of a bool owned by the test, which has to outlive the run.
bool cancel_now(uintptr_t context) {
  ++g_cancel_calls;
  return *reinterpret_cast<const bool*>(context);
}

// The 60 second wait is made of one-second naps, and the callback is asked after a nap. One nap
// and one question are therefore enough to stop, and the operation does not run a second time.
TEST_F(RetryLoop, CancelIsNoticedWithinOneSecond) {
  bool cancel = true;
  RetrySettings s = local();
  s.retry_interval = {60, 0};
  s.cancel_callback = cancel_now;
  s.cancel_context = reinterpret_cast<uintptr_t>(&cancel);
  s.cancel_enabled = 7;  // any non-zero value enables it
  g_cancel_calls = 0;
  EXPECT_FALSE(run(s, {transient, ok}).ok());
  EXPECT_EQ(runs_, 1u);
  EXPECT_EQ(sleeper_.seconds, 1u);
  EXPECT_EQ(g_cancel_calls, 1u);
  EXPECT_EQ(retry_lines().back(), "WARN Retry operation was canceled");

  // The callback and its true flag stay in the settings, so the count of 0 shows that the switch
  // alone keeps the loop from asking.
  s.cancel_enabled = 0;
  s.retry_interval = {1, 0};
  g_cancel_calls = 0;
  EXPECT_TRUE(run(s, {transient, ok}).ok());
  EXPECT_EQ(g_cancel_calls, 0u);
}

// Drives the loop with real file operations and injected faults in place of scripted results, so
// the classifier sees errors as the file layer reports them.
TEST_F(RetryLoop, TransientFileErrorsThroughTheFileSeam) {
  const testbed::TempDir scratch("rerid-retry");
  const auto& dir = scratch.path();
  std::ofstream(util::copy_path(dir / "dbconfig.rerid", 1)) << "cfg";
  util::FaultyFileOps ops;
  // The fault hits the first two reads of this copy, so the third attempt returns the content.
  ops.fail_windows(util::FileCall::read_file, 1, 64, "001.dbconfig.rerid", 2);
  RetryableProcessor p(local(), sleeper_);
  auto r = p.process([&] { return util::read_verified_copy(util::copy_path(dir / "dbconfig.rerid", 1), std::nullopt, true, ops); },
                     "read_from_resilient_file_set", util::UtilResultClassifier{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(r->begin(), r->end()), "cfg");
  EXPECT_EQ(retry_lines().back(), "INFO Operation read_from_resilient_file_set completed successfully on 3 attempts");

  // EIO from fsync is final: the data may already be lost, so it is not retried.
  ops.fail_errno(util::FileCall::fsync, 1, EIO);
  auto fd = ops.open(dir / "x", util::OpenMode::read_write_create, {});
  ASSERT_TRUE(fd.ok());
  util::FileHandle handle(ops, *fd);
  RetryableProcessor q(local(), sleeper_);
  size_t fsyncs = 0;
  auto synced = q.process(
      [&]() -> Result<int, UtilError> {
        ++fsyncs;
        auto s = ops.fsync(handle.fd());
        if (!s.ok()) return err(UtilError::io_error("sync", std::nullopt, s.error()));
        return 0;
      },
      "sync_all", util::UtilResultClassifier{});
  EXPECT_FALSE(synced.ok());
  EXPECT_EQ(fsyncs, 1u);
}

// Adds a temporary machine root that lives for the whole test; the shares registered below point
// to a folder under it.
class RetryReconnect : public RetryLoop {
 protected:
  testbed::TempMachineRoot root_;
};

// The connection is restored before a repeat and not before the first run, so three runs make two
// connect calls.
TEST_F(RetryReconnect, ReconnectsTheShareBeforeEachRepeatedRun) {
  // The last field lists results to force on coming connects. It is empty here, so the credentials
  // decide.
  winsim::AddNetShare({"\\\\srv\\data", root_.path() / "data", "backup", "pw-right", {}});
  RetrySettings s;
  s.db_path = "\\\\srv\\data\\store";
  s.login = "backup";
  s.password = util::SecretString("pw-right");
  ASSERT_TRUE(run(s, {transient, transient, ok}).ok());
  EXPECT_EQ(runs_, 3u);
  auto calls = winsim::NetConnectCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The connect gets the database path as configured, including the folder below the share.
  EXPECT_EQ(calls[0].remote, "\\\\srv\\data\\store");
  EXPECT_EQ(calls[0].user, "backup");
  EXPECT_EQ(calls[0].password, winsim::SecretState::kGiven);
  EXPECT_EQ(calls[0].flags, winsim::kConnectTemporary);
  EXPECT_EQ(calls[0].result, 0u);
}

// Once the credentials are refused, the remaining passes wait and count down but neither connect
// nor run the operation: 9 waits, one connect call, one run. A wrong password so costs a single
// failed logon per call of process().
TEST_F(RetryReconnect, RefusedCredentialsAreTriedOncePerRun) {
  winsim::AddNetShare({"\\\\srv\\data", root_.path() / "data", "backup", "pw-right", {}});
  RetrySettings s;
  s.db_path = "\\\\srv\\data\\store";
  s.login = "backup";
  s.password = util::SecretString("pw-wrong-123");
  auto r = run(s, {transient});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(runs_, 1u);
  EXPECT_EQ(sleeper_.seconds, 9u);
  ASSERT_EQ(winsim::NetConnectCalls().size(), 1u);
  auto lines = retry_lines();
  EXPECT_EQ(lines[1],
            "WARN Failed to restore connection, error: RemotePathAuthError { operation: \"setup remote connection\", "
            "reason: \"WNetAddConnection2W call failed with code 1326: The user name or password is incorrect.\\r\\n\" }");
  EXPECT_EQ(lines.back(), "WARN All 10 attempts to retry write_resilient_file_set have been exhausted");
  // Looks through the whole sink and not just the retry lines, because the password must not show
  // up under any log target.
  for (const auto& l : sink_->lines()) EXPECT_EQ(l.message.find("pw-wrong"), std::string::npos) << l.message;

  // A new run tries the logon again, once.
  (void)run(s, {transient});
  EXPECT_EQ(winsim::NetConnectCalls().size(), 2u);
}

TEST_F(RetryReconnect, ShareErrorThenReconnect) {
  // The forced 53 is used up by the first connect; the later ones succeed.
  winsim::AddNetShare({"\\\\srv\\data", root_.path() / "data", std::nullopt, std::nullopt, {53}});
  RetrySettings s;
  s.db_path = "\\\\srv\\data\\store";
  ASSERT_TRUE(run(s, {transient, transient, ok}).ok());
  // The first reconnect fails (53, not a credential error), so that pass runs nothing; the later
  // passes reconnect and run again.
  EXPECT_EQ(runs_, 3u);
  auto calls = winsim::NetConnectCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].result, 53u);
  EXPECT_EQ(calls[1].result, 0u);
  // A login and password that were not set reach the connect call as absent, not as empty strings.
  EXPECT_EQ(calls[0].password, winsim::SecretState::kAbsent);
  EXPECT_EQ(calls[0].user, std::nullopt);
}

}  // namespace
