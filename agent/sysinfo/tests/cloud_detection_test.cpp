/*
 * Checks how a machine is recognised as virtual and how Azure instance metadata becomes telemetry
 * flags, using simulated machine profiles and scripted HTTP servers on loopback. A server has to
 * exist before the profile is installed, because its URL is written into metadata_base_url, where
 * the code under test picks it up. GetVmType combines WMI, CPU and registry facts with a probe of
 * that URL. GetAzureTelemetryFlags needs two answers in turn, the version list and then the
 * instance document, and a bad one leaves a log line and an empty result.
 */
#include "agent/sysinfo/cloud_detection.h"

#include "agent/sysinfo/tests/sysinfo_fixture.h"
#include "testbed/http/scripted_http_server.h"
#include "testbed/json/hostile_json.h"

namespace {

// Builds the profile by plain text joining, with no escaping. The model, manufacturer, vendor and
// URL land inside JSON quotes, so they must already be valid JSON string content; registry is
// spliced in bare and must be a whole JSON object, at least {}. It fills the 32-bit view only.
std::string Machine(const std::string& model, const std::string& manufacturer, const std::string& vendor,
                    const std::string& registry, const std::string& metadataUrl) {
  return R"({"cpu": {"hypervisor_vendor": ")" + vendor + R"("}, "metadata_base_url": ")" + metadataUrl +
         R"(", "registry": {"32": )" + registry + R"(},
      "wmi": {"ROOT\\CIMV2": {"queries": {"SELECT * FROM Win32_ComputerSystem":
        [{"Model": ")" + model + R"(", "Manufacturer": ")" + manufacturer + R"("}]}}}})";
}

const char kVirtualBios[] = R"({"HARDWARE\\DESCRIPTION\\System": {"SystemBiosVersion": ["VRTUAL - 1", "Hyper-V UEFI"]}})";
const char kNoRegistry[] = "{}";

class CloudDetectionTest : public SysinfoTest {
 protected:
  void SetUp() override {
    SysinfoTest::SetUp();
    // Has to be in place before a test calls the detection code, so that the server that never
    // answers costs a short wait and not the normal one.
    SetMetadataTimeoutsForTesting(1, 1);
  }
};

// The rows come in near pairs that change one fact. With the same Hyper-V machine, a live metadata
// server gives Azure and a dead one Hyper-V. An AMIVersion with text gives AWS, an empty one falls
// back to Xen. A KVM vendor on a model without "Virtual" gives no type at all, while "VMware7,1"
// is accepted without that word. "Microsoft Hv" without the virtual BIOS text is not enough for
// Hyper-V: the manufacturer QEMU then gives KVM, and an empty manufacturer gives an empty result.
TEST_F(CloudDetectionTest, VmTypeDecisionTable) {
  // Answers 200 only if the request carries "Metadata: true", so the Azure row also proves that
  // the probe sends this header; without it the row would come out as Hyper-V.
  testbed::ScriptedHttpServer azure({}, [](const testbed::ReceivedRequest& r) {
    return r.target == "/metadata/versions" && r.Header("Metadata") == "true" ? testbed::Respond(200, "{}")
                                                                               : testbed::Respond(404, "");
  });
  const std::string up = azure.Url("", "127.0.0.1");
  // Nothing is expected to listen on port 1, so the probe fails at connecting and the result rests
  // on the local facts.
  const std::string down = "http://127.0.0.1:1";
  struct Case {
    std::string profile;
    const char* expected;
  } cases[] = {
      {Machine("Virtual Machine", "Microsoft Corporation", "Microsoft Hv", kVirtualBios, up), "Azure"},
      {Machine("Virtual Machine", "Microsoft Corporation", "Microsoft Hv", kVirtualBios, down), "Hyper-V"},
      {Machine("PowerEdge R740", "Dell Inc.", "KVMKVMKVM", kNoRegistry, down), ""},
      {Machine("HVM domU Virtual", "Xen", "XenVMMXenVMM",
               R"({"SOFTWARE\\Amazon\\MachineImage": {"AMIVersion": "2023.09"}})", down), "AWS"},
      {Machine("Virtual", "Xen", "XenVMMXenVMM", R"({"SOFTWARE\\Amazon\\MachineImage": {"AMIVersion": ""}})", down),
       "Xen"},
      {Machine("VMware7,1", "VMware, Inc.", "VMwareVMware", kNoRegistry, down), "VMware"},
      {Machine("Standard PC Virtual", "QEMU", "KVMKVMKVM\\u0000\\u0000\\u0000", kNoRegistry, down), "KVM"},
      {Machine("Virtual", "Parallels Software", "prl hyperv", kNoRegistry, down), "Parallels Software"},
      {Machine("Virtual", "QEMU", "Microsoft Hv", kNoRegistry, down), "KVM"},
      {Machine("Virtual", "", "Microsoft Hv", kNoRegistry, down), ""},
  };
  for (const Case& c : cases) {
    // Clears the registry as well as the profile, so an AMIVersion from one row cannot turn a
    // later row into AWS.
    UseProfile(c.profile);
    EXPECT_EQ(GetVmType(), c.expected) << c.profile;
  }
}

TEST_F(CloudDetectionTest, SilentMetadataServerIsCutOffAtTheProbeTimeOut) {
  // The connection is accepted but held until the client closes it, so only the client's own
  // time-out can end the probe. This is a different path from the refused connection in the table,
  // with the same outcome.
  testbed::ScriptedHttpServer silent({}, [](const testbed::ReceivedRequest&) {
    return testbed::Answer{testbed::WaitForClientClose()};
  });
  UseProfile(Machine("Virtual Machine", "Microsoft Corporation", "Microsoft Hv", kVirtualBios, silent.Url("", "127.0.0.1")));
  EXPECT_EQ(GetVmType(), "Hyper-V");
}

TEST_F(CloudDetectionTest, AzureFlagsUseTheLastApiVersionAndStringMembersOnly) {
  testbed::ScriptedHttpServer azure({}, [](const testbed::ReceivedRequest& r) {
    // The later date stands first on purpose: choosing the newest version, or the first, would
    // request a target that gets 404 here, and no flags would come back.
    if (r.target == "/metadata/versions") return testbed::Respond(200, R"({"apiVersions": ["2021-02-01", "2019-01-01"]})");
    if (r.target == "/metadata/instance?api-version=2019-01-01") {
      // One member of each kind: a string with text, an empty string and a number. The empty zone
      // still yields a flag, the numeric physicalZone yields none, hence two flags.
      return testbed::Respond(200, R"({"compute": {"location": "westeurope", "zone": "", "physicalZone": 3}})");
    }
    return testbed::Respond(404, "");
  });
  // The profile holds nothing but the URL: the flags do not depend on the machine being recognised
  // as an Azure one.
  UseProfile(R"({"metadata_base_url": ")" + azure.Url("", "127.0.0.1") + "\"}");
  std::vector<rezeze::TelemetryFlags> flags = GetAzureTelemetryFlags();
  // Must stop the test on a mismatch, because the elements are indexed below.
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_EQ(flags[0].fieldName, "compute.location");
  EXPECT_EQ(flags[0].value, "westeurope");
  EXPECT_EQ(flags[1].fieldName, "compute.zone");
  EXPECT_EQ(flags[1].value, "");
  EXPECT_EQ(flags[1].dataType, rezeze::TelemetryDataType::STRING);
  const auto requests = azure.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Accept"), "*/*");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("Connection"), "close");
}

// The version text is the service's: whatever it holds goes into the query percent-encoded, so it
// cannot split the request line or add a header.
TEST_F(CloudDetectionTest, VersionTextIsEncodedInTheInstanceQuery) {
  struct Case {
    // Spliced into the array unquoted, so strings bring their own quotes and 7 stays a number,
    // which is accepted and used as the text "7". The \r\n in the second row is a JSON escape: it
    // becomes a real CR LF on parsing, then %0D%0A in the query, with the space as %20 and the
    // colon as %3A.
    const char* version;  // as JSON
    const char* query;
  } cases[] = {
      {R"("2021-02-01")", "api-version=2021-02-01"},
      {R"("2021 OK\r\nX-Forged: 1")", "api-version=2021%20OK%0D%0AX-Forged%3A%201"},
      {R"("a&b#c/d")", "api-version=a%26b%23c%2Fd"},
      {"7", "api-version=7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string versions = std::string(R"({"apiVersions": [)") + c.version + "]}";
    testbed::ScriptedHttpServer azure({}, [versions](const testbed::ReceivedRequest& r) {
      if (r.target == "/metadata/versions") return testbed::Respond(200, versions);
      // Any other target succeeds, so a wrongly encoded query still arrives and shows up in the
      // target comparison below instead of as a missing flag.
      return testbed::Respond(200, R"({"compute": {"location": "westeurope"}})");
    });
    UseProfile(R"({"metadata_base_url": ")" + azure.Url("", "127.0.0.1") + "\"}");
    EXPECT_EQ(GetAzureTelemetryFlags().size(), 1u);
    const auto requests = azure.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, std::string("/metadata/instance?") + c.query);
    EXPECT_EQ(requests[1].Header("X-Forged"), "");
  }
}

TEST_F(CloudDetectionTest, BadVersionDocumentsAreLoggedAndGiveNoFlags) {
  struct Case {
    // The rows fail one step later each time: text that does not parse, a versions member that is
    // not an array, and an array with no last element to take.
    const char* body;
    const char* line;
  } cases[] = {
      {"not json", "Cannot parse azure metadata json: not json.\r\n"},
      {R"({"apiVersions": "2021-02-01"})", R"(Unexpected azure metadata json: {"apiVersions": "2021-02-01"}.)"},
      {R"({"apiVersions": []})", R"(Empty versions azure for json: {"apiVersions": []}.)"},
  };
  for (const Case& c : cases) {
    std::string body = c.body;
    testbed::ScriptedHttpServer azure({}, [body](const testbed::ReceivedRequest&) { return testbed::Respond(200, body); });
    UseProfile(R"({"metadata_base_url": ")" + azure.Url("", "127.0.0.1") + "\"}");
    EXPECT_TRUE(GetAzureTelemetryFlags().empty());
    // Searching the whole log is enough here, because the expected lines differ from row to row.
    EXPECT_NE(LogText().find(c.line), std::string::npos) << c.line;
  }
}

// Each of the two documents, deep, huge, out of range or not UTF-8: logged and no flags, never a
// crash; both at the nesting bound give the flag.
TEST_F(CloudDetectionTest, HostileMetadataDocumentsAreParseFailures) {
  const std::string versions = R"({"apiVersions": ["2021-02-01"]})";
  const std::string instance = R"({"compute": {"location": "westeurope"}})";
  auto serve = [](std::string versionsBody, std::string instanceBody) {
    // The bodies are captured by copy since the handler runs after serve has returned and its
    // parameters are gone.
    return std::make_unique<testbed::ScriptedHttpServer>(testbed::ServerOptions{}, [=](const testbed::ReceivedRequest& r) {
      if (r.target == "/metadata/versions") return testbed::Respond(200, versionsBody);
      if (r.target == "/metadata/instance?api-version=2021-02-01") return testbed::Respond(200, instanceBody);
      return testbed::Respond(404, "");
    });
  };
  // One document is hostile at a time and the other stays valid, so an empty result can only come
  // from the hostile one.
  for (bool first : {true, false}) {
    for (const auto& c : testbed::HostileJsonCases(first ? versions : instance, {.maxBytes = 1024 * 1024})) {
      SCOPED_TRACE(std::string(first ? "versions: " : "instance: ") + c.name);
      auto azure = first ? serve(c.text, instance) : serve(versions, c.text);
      UseProfile(R"({"metadata_base_url": ")" + azure->Url("", "127.0.0.1") + "\"}");
      // The same message is logged in case after case; searching from this offset stops an earlier
      // case from satisfying the check.
      const std::size_t before = LogText().size();
      EXPECT_TRUE(GetAzureTelemetryFlags().empty());
      // The two messages differ in their ending: the versions one goes on with the document after
      // a colon, the instance one ends at once. That tells which of the two was refused.
      EXPECT_NE(LogText().find(first ? "Cannot parse azure metadata json: " : "Cannot parse azure metadata json.\r\n", before),
                std::string::npos);
    }
  }
  // 64 levels are still accepted in both documents, which pins the nesting limit from its allowed
  // side.
  auto azure = serve(testbed::WithNestedMember(versions, 64), testbed::WithNestedMember(instance, 64));
  UseProfile(R"({"metadata_base_url": ")" + azure->Url("", "127.0.0.1") + "\"}");
  EXPECT_EQ(GetAzureTelemetryFlags().size(), 1u);
}

}  // namespace
