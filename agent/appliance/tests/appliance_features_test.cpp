// The feature map through the appliance stand-in over TLS on loopback, with the guarded client.
#include "agent/appliance/appliance_features.h"

#include <future>

#include "protocol/connection/tests/conn_test_support.h"

namespace {

using conn_test::ConnTest;
using namespace std::chrono_literals;

class ApplianceFeaturesTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    StartAppliance();
    client_ = ManagerClient(1);
    ASSERT_TRUE(client_);
  }

  void Features(std::map<int32_t, int32_t> features) {
    appliance_->WithState([&](testbed::ManagerState& s) { s.features = std::move(features); });
  }

  // Whether another thread takes the client lock: after every load, none is left held.
  bool LockIsFree() const {
    return std::async(std::launch::async, [this] { return ClientLock<BackupManagerClientEx>(client_, 10s).held(); })
        .get();
  }

  CSafeClient<BackupManagerClientEx> client_;
};

TEST_F(ApplianceFeaturesTest, OfferedSwitchedOffAndUnqueriedFeatures) {
  CApplianceFeatures features;
  CApplianceFeatures::LoadResult result = features.load_nothrow(client_);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(features.features().size(), 9u);  // the stand-in's default: ids 0 to 8

  Features({{0, 1}, {5, 7}});
  features.load(client_);
  EXPECT_EQ(features.features(), (std::map<int32_t, int32_t>{{0, 1}, {5, 7}}));
  features.switchOff(0);
  EXPECT_TRUE(features.contains(0));
  EXPECT_FALSE(features.isSupported(0));
  EXPECT_TRUE(features.isSupported(5));
  EXPECT_FALSE(features.contains(9));
  EXPECT_FALSE(features.isSupported(9));
  // Entries exist for the switched-off id and for offered ids once queried, never for others.
  EXPECT_EQ(features.switchedOff(), (std::map<int32_t, bool>{{0, true}, {5, false}}));
  EXPECT_TRUE(LockIsFree());
}

TEST_F(ApplianceFeaturesTest, AnApplianceWithoutTheCallOffersNothing) {
  appliance_->Script("getApplianceFeatures", testbed::Reaction::UnknownMethod());
  CApplianceFeatures features;
  CApplianceFeatures::LoadResult result = features.load_nothrow(client_);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.error, "");
  EXPECT_TRUE(features.features().empty());
  EXPECT_FALSE(features.isSupported(0));
  EXPECT_TRUE(LockIsFree());
}

// Failures leave the map empty, also in an object loaded before, and never leave the lock held.
TEST_F(ApplianceFeaturesTest, FailuresLeaveNoFeatureAndReleaseTheLock) {
  CApplianceFeatures features;
  features.load(client_);
  ASSERT_TRUE(features.contains(0));

  appliance_->Script("getApplianceFeatures", testbed::Reaction::AppException(6, "internal trouble"));
  EXPECT_THROW(features.load(client_), apache::thrift::TApplicationException);
  EXPECT_TRUE(features.features().empty());
  EXPECT_TRUE(LockIsFree());

  appliance_->Script("getApplianceFeatures", testbed::Reaction::AppException(6, "internal trouble"));
  EXPECT_EQ(features.load_nothrow(client_).error, "TException: internal trouble");

  appliance_->Script("getApplianceFeatures", testbed::Reaction::Close().Always());
  CApplianceFeatures::LoadResult dropped = features.load_nothrow(client_);
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.error.rfind("TException: ", 0), 0u) << dropped.error;
  EXPECT_TRUE(features.features().empty());
  EXPECT_TRUE(LockIsFree());

  CSafeClient<BackupManagerClientEx> none;
  EXPECT_EQ(features.load_nothrow(none).error, "TException: no appliance connection");
  EXPECT_TRUE(LockIsFree());
}

}  // namespace
