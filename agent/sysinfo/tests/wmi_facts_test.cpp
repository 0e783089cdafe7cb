/*
 * Checks the WMI helpers against scripted query results. A profile maps the exact WQL text to the
 * objects it returns, so a query reworded in the code finds nothing here until the profile text is
 * changed too. The first tests cover how values are picked, the later ones failures, time-outs and
 * the balance of COM initialisation on the calling thread.
 */
#include "agent/sysinfo/wmi_facts.h"

#include "agent/platform/wmi_timeouts.h"
#include "agent/sysinfo/tests/sysinfo_fixture.h"

namespace {

class WmiFactsTest : public SysinfoTest {};

TEST_F(WmiFactsTest, HyperVFlagKeepsTrueWhenALaterObjectCannotBeRead) {
  // InstallState 2 leaves the flag alone, 1 sets it, and the error on the third object ends the
  // loop without taking the value back.
  UseProfile(R"({"wmi": {"ROOT\\CIMV2": {"queries": {
    "SELECT * FROM Win32_OptionalFeature WHERE Name LIKE '%Microsoft-Hyper-V-Management%'":
      [{"InstallState": 2}, {"InstallState": 1}, {"__get_error": 2147749890}]}}}})");
  rezeze::TelemetryFlags flag = GetHyperVHostFlag();
  EXPECT_EQ(flag.fieldName, "isHyperVHost");
  EXPECT_EQ(flag.value, "true");
  EXPECT_EQ(flag.dataType, rezeze::TelemetryDataType::BOOLEAN);
}

// One returned object is enough, as the flag depends on the number of objects and not on their
// properties.
TEST_F(WmiFactsTest, RdsFlagNeedsOneServerFeatureObject) {
  UseProfile(R"({"wmi": {"ROOT\\CIMV2": {"queries": {}}}})");  // workstation: no Win32_ServerFeature class
  EXPECT_EQ(GetRdsServerFlag().value, "false");
  UseProfile(R"({"wmi": {"ROOT\\CIMV2": {"queries": {
    "SELECT * FROM Win32_ServerFeature WHERE Name = 'Remote Desktop Services'": [{"Name": "Remote Desktop Services"}]}}}})");
  EXPECT_EQ(GetRdsServerFlag().value, "true");
}

TEST_F(WmiFactsTest, ComputerSystemPropertyTakesTheFirstNonEmptyText) {
  // An empty text is passed over and the next object gives "X", while numbers and nulls are no
  // text at all. A property that cannot be read ends the search, so in the third case the "X"
  // behind it is not reached.
  struct Case {
    const char* objects;
    const wchar_t* expected;
  } cases[] = {
      {R"([{"Model": ""}, {"Model": "X"}])", L"X"},
      {R"([{"Model": 7}, {"Model": null}])", L""},
      {R"([{"__get_error": 2147749890}, {"Model": "X"}])", L""},
      {R"([{"Manufacturer": "Y"}])", L""},
  };
  for (const Case& c : cases) {
    // The profile is put together around the objects; the four closing braces match the four
    // opened before them.
    UseProfile(std::string(R"({"wmi": {"ROOT\\CIMV2": {"queries": {"SELECT * FROM Win32_ComputerSystem": )") +
               c.objects + "}}}}");
    EXPECT_EQ(GetComputerSystemProperty(L"Model"), c.expected) << c.objects;
  }
}

TEST_F(WmiFactsTest, FailuresOfConnectionAndComReadAsEmpty) {
  // The query would return "X", so an empty text can only come from the failing connection. The
  // same holds for the COM security failure below.
  UseProfile(R"({"wmi": {"ROOT\\CIMV2": {"proxy_error": 2147942405,
    "queries": {"SELECT * FROM Win32_ComputerSystem": [{"Model": "X"}]}}}})");
  EXPECT_EQ(GetComputerSystemProperty(L"Model"), L"");
  UseProfile(R"({"com": {"security": 2147942405},
    "wmi": {"ROOT\\CIMV2": {"queries": {"SELECT * FROM Win32_ComputerSystem": [{"Model": "X"}]}}}})");
  EXPECT_EQ(GetComputerSystemProperty(L"Model"), L"");
  // The failed attempts must leave no COM initialisation open on this thread.
  EXPECT_EQ(winsim::ComInitCountOnThisThread(), 0);
}

TEST_F(WmiFactsTest, CollectionStopsAtTheTimeOutAndDropsTheLateObject) {
  // Shortened from the start so that the test waits 50 ms for the late object and not its 60
  // seconds.
  SetWmiNextTimeoutForTesting(std::chrono::milliseconds(50));
  UseProfile(R"({"wmi": {"ROOT\\CIMV2": {"queries": {"SELECT * FROM Win32_ComputerSystem":
    {"objects": [{"Model": ""}, {"Model": "late"}, {"Model": "after"}], "slow": {"at": 1, "delay_ms": 60000}}}}}})");
  std::optional<WmiServices> wmi = ConnectWmi(L"root\\cimv2");
  ASSERT_TRUE(wmi);
  auto enumerator = RunWmiQuery(*wmi, L"SELECT * FROM Win32_ComputerSystem");
  ASSERT_TRUE(enumerator);
  // The object at index 1 is late. The first one has been collected by then, and "after" is not
  // asked for.
  EXPECT_EQ(CollectWmiObjects(*enumerator).size(), 1u);
  // The partial list holds just the empty Model, so the property reads as empty.
  EXPECT_EQ(GetComputerSystemProperty(L"Model"), L"");
}

// Success needs a usable COM mode and accepted security settings, while the uninitialise call
// depends on the first step alone. With initialize 0 and failing security the object has not
// succeeded but still owes one call; with a changed mode it may succeed and owes none.
TEST(ComInitializerTest, UninitialisesOnlyItsOwnSuccessfulInitialisation) {
  struct Case {
    const char* com;
    bool succeeded;
    int uninitCalls;
  } cases[] = {
      {R"({"initialize": 0, "security": 0})", true, 1},
      {R"({"initialize": 1, "security": 2147549465})", true, 1},           // S_FALSE, RPC_E_TOO_LATE
      {R"({"initialize": 2147549446, "security": 0})", true, 0},           // RPC_E_CHANGED_MODE
      {R"({"initialize": 2147549446, "security": 2147942405})", false, 0},
      {R"({"initialize": 0, "security": 2147942405})", false, 1},
      {R"({"initialize": 2147942414})", false, 0},                          // E_OUTOFMEMORY
  };
  for (const Case& c : cases) {
    testbed::TempMachineRoot root;
    ASSERT_EQ(winsim::profile::Replace(std::string(R"({"com": )") + c.com + "}"), 0u);
    // The counter keeps running across the cases on this thread, so each case compares the
    // difference.
    const int before = winsim::ComUninitializeCallsOnThisThread();
    {
      // The inner block ends the object's life before the counter is read again.
      ComInitializer com;
      EXPECT_EQ(com.succeeded(), c.succeeded) << c.com;
    }
    EXPECT_EQ(winsim::ComUninitializeCallsOnThisThread() - before, c.uninitCalls) << c.com;
  }
}

}  // namespace
