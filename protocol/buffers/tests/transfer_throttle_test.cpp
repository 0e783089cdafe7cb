// The throttle's arithmetic and sleeps on a manual clock: no test waits in real time.
#include "protocol/buffers/transfer_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "protocol/buffers/network_rate_limiter.h"
#include "winsim/clock/clock.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kTenMbit = 1'310'720;
constexpr std::int32_t kDefaultReference = 131'072'000;  // 1000 Mbit/s
constexpr std::int32_t kStep = 131'072;

class ThrottleTest : public ::testing::Test {
 protected:
  // Runs Account on a thread, waits for its sleep and ends it after `slept` of clock time; the pause
  // it returned and the clock time it took.
  std::pair<std::int32_t, std::chrono::nanoseconds> Sleeping(CTransferThrottle& throttle, std::int32_t bytes,
                                                             std::chrono::milliseconds slept) {
    const auto start = winsim::SteadyClock::now();
    auto pause = std::async(std::launch::async, [&] { return throttle.Account(bytes); });
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (clock_.Waiting() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_EQ(clock_.Waiting(), 1u) << "Account did not sleep";
    clock_.Advance(slept);
    const std::int32_t result = pause.get();
    return {result, winsim::SteadyClock::now() - start};
  }

  winsim::ManualClock clock_;
};

// 10 Mbit/s on the default reference: step 131072 bytes, interval 1 ms, a pause of 99 ms per step
// slept in full; 4 steps at once sleep 4 times that; 60 steps are capped at 5 s.
TEST_F(ThrottleTest, TenMegabitsPauseAfterEachStep) {
  CTransferThrottle throttle(kDefaultReference);
  throttle.Configure(kTenMbit);
  EXPECT_EQ(throttle.step(), kStep);
  EXPECT_EQ(throttle.interval(), 1);
  EXPECT_EQ(throttle.Account(kStep - 1), 0);  // below a step: counted, no decision

  auto pause = std::async(std::launch::async, [&] { return throttle.Account(1); });
  ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  EXPECT_EQ(pause.get(), 99);
  EXPECT_EQ(throttle.debt(), 0);

  struct Row {
    std::int32_t bytes;
    std::int32_t pause;
  };
  for (const Row& row : {Row{4 * kStep, 396}, Row{60 * kStep, 5000}}) {
    SCOPED_TRACE(row.bytes);
    auto [got, took] = Sleeping(throttle, row.bytes, std::chrono::milliseconds(row.pause));
    EXPECT_EQ(got, row.pause);
    EXPECT_EQ(took, std::chrono::milliseconds(row.pause));
    EXPECT_EQ(throttle.debt(), 0);
  }
}

TEST_F(ThrottleTest, AboveHalfTheReferenceEachStepPausesATenth) {
  CTransferThrottle throttle(kDefaultReference);
  throttle.Configure(100'000'000);  // above 65536000
  EXPECT_EQ(throttle.interval(), 0);
  EXPECT_EQ(Sleeping(throttle, throttle.step(), 100ms).first, 100);
}

// Over-sleep becomes debt, which later pauses pay off without sleeping; Configure forgets it.
TEST_F(ThrottleTest, OverSleepIsPaidBackByLaterPauses) {
  CTransferThrottle throttle(kDefaultReference);
  throttle.Configure(kTenMbit);
  EXPECT_EQ(Sleeping(throttle, kStep, 129ms).first, 99);
  EXPECT_EQ(throttle.debt(), 30);
  // A debt below the pause shortens the next sleep to the rest.
  auto [rest, took] = Sleeping(throttle, kStep, 69ms);
  EXPECT_EQ(rest, 69);
  EXPECT_EQ(took, 69ms);
  EXPECT_EQ(throttle.debt(), 0);

  EXPECT_EQ(Sleeping(throttle, kStep, 249ms).first, 99);
  EXPECT_EQ(throttle.debt(), 150);
  EXPECT_EQ(throttle.Account(kStep), 99);  // no sleep: the manual clock would hold it for good
  EXPECT_EQ(throttle.debt(), 51);
  throttle.Configure(kTenMbit);
  EXPECT_EQ(throttle.debt(), 0);
}

// No limit, and the rates and references the arithmetic has no value for: never a sleep, never
// undefined behaviour (the sanitizer build checks the conversions).
TEST_F(ThrottleTest, NoLimitAndDegenerateRatesNeverSleep) {
  CTransferThrottle unconfigured(kDefaultReference);
  EXPECT_EQ(unconfigured.Account(1 << 30), 0);
  for (std::int32_t rate : {0, -5, INT32_MIN}) {
    CTransferThrottle throttle(kDefaultReference);
    throttle.Configure(rate);
    EXPECT_EQ(throttle.Account(1 << 30), 0) << rate;
  }
  for (std::int32_t rate = 1; rate <= 9; ++rate) {
    CTransferThrottle throttle(kDefaultReference);
    throttle.Configure(rate);
    EXPECT_EQ(throttle.step(), 0);
    EXPECT_EQ(throttle.Account(0), CTransferThrottle::kNoPause) << rate;
    EXPECT_EQ(throttle.Account(INT32_MAX), CTransferThrottle::kNoPause) << rate;
  }
  // A pause beyond 32 bits (a step of 1 byte and 2^31 bytes at once) has no value either.
  CTransferThrottle slow(kDefaultReference);
  slow.Configure(10);
  EXPECT_EQ(slow.step(), 1);
  EXPECT_EQ(slow.Account(INT32_MAX), CTransferThrottle::kNoPause);
  // References without a whole byte per millisecond give no interval.
  for (std::int32_t reference : {1, 500, 999}) {
    CTransferThrottle throttle(reference);
    throttle.Configure(reference / 2);
    EXPECT_EQ(throttle.interval(), 0) << reference;
  }
  EXPECT_EQ(clock_.Waiting(), 0u);
}

TEST_F(ThrottleTest, NetworkLimiterUnitsAndFirstReference) {
  CNetworkRateLimiter limiter;
  limiter.SetRate(0, 0);
  EXPECT_EQ(limiter.rate(), 0);
  EXPECT_EQ(limiter.Account(1 << 30), 0);

  limiter.SetRate(10, 0);
  EXPECT_EQ(limiter.rate(), kTenMbit);
  EXPECT_EQ(limiter.throttle()->step(), kStep);
  EXPECT_EQ(limiter.throttle()->interval(), 1);  // 1000 Mbit/s reference
  // A reference of 20 Mbit/s would give an interval of 50 ms: the first one stays.
  limiter.SetRate(10, 20);
  EXPECT_EQ(limiter.throttle()->interval(), 1);

  CNetworkRateLimiter sized;
  sized.SetRate(1000, 40000);  // a 40000 Mbit/s reference is held at 2^31 - 1 B/s, not wrapped
  EXPECT_EQ(sized.throttle()->interval(), 13'107'200 / (INT32_MAX / 1000));
}

// Limits beyond the 32-bit field stay the fastest limit instead of wrapping into "no limit" (a
// negative rate) or a slower limit.
TEST(ThrottleUnits, LimitsSaturateInsteadOfWrapping) {
  EXPECT_EQ(NetworkBytesPerSecond(10), kTenMbit);
  EXPECT_EQ(NetworkBytesPerSecond(16383), 16383 * 131072);
  EXPECT_EQ(NetworkBytesPerSecond(16384), INT32_MAX);
  EXPECT_EQ(NetworkBytesPerSecond(40000), INT32_MAX);
  EXPECT_EQ(NetworkBytesPerSecond(1e300), INT32_MAX);
  EXPECT_EQ(NetworkBytesPerSecond(-1e300), INT32_MIN);
  EXPECT_EQ(NetworkBytesPerSecond(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(NetworkBytesPerSecond(0.000001), 0);
  EXPECT_EQ(ReadBytesPerSecond(100), kReadReferenceSpeed);
  EXPECT_EQ(ReadBytesPerSecond(2047), 2047 * 1048576);
  EXPECT_EQ(ReadBytesPerSecond(2048), INT32_MAX);
  EXPECT_EQ(ReadBytesPerSecond(-1), -1048576);

  CNetworkRateLimiter limiter;
  limiter.SetRate(16384, 0);
  EXPECT_EQ(limiter.rate(), INT32_MAX);
  EXPECT_EQ(limiter.throttle()->step(), 214'748'364);
}

}  // namespace
