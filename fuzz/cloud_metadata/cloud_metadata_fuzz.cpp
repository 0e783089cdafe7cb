// The cloud instance metadata service's two documents as GetAzureTelemetryFlags reads them (the
// versions document, then the instance document of the last version it lists), served over a real
// loopback connection at the address the machine names for the service. The input is the first
// answer as a field, then the second. Checked: at most the three compute flags, in their order, each
// a string; the instance request is one well-formed request whatever version text the first
// document gave (one request line of three words, only the metadata headers); nothing throws.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/sysinfo/cloud_detection.h"
#include "fuzz/support/answer_server.h"
#include "fuzz/support/fuzz_support.h"

namespace {

fuzz::AnswerServer* server = nullptr;

// Splits a head into its CR LF lines.
std::vector<std::string_view> Lines(std::string_view head) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const std::size_t end = head.find("\r\n", at);
    lines.push_back(head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return lines;
    at = end + 2;
  }
}

void CheckInstanceRequest(const std::string& head) {
  const std::vector<std::string_view> lines = Lines(head);
  const std::string_view first = lines[0];
  FUZZ_CHECK(first.rfind("GET /metadata/instance?api-version=", 0) == 0 && first.size() > 9 &&
                 first.substr(first.size() - 9) == " HTTP/1.1",
             "the instance request line is not the one asked for");
  const std::string_view target = first.substr(4, first.size() - 13);
  for (char c : target)
    FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F,
               "the version text put a blank or a control character into the request");
  std::vector<std::string> names;
  for (std::size_t i = 1; i < lines.size(); ++i) names.emplace_back(lines[i].substr(0, lines[i].find(':')));
  FUZZ_CHECK((names == std::vector<std::string>{"Host", "Accept", "Content-Type", "Connection", "Metadata"}),
             "the version text changed the instance request's headers");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  server = new fuzz::AnswerServer();
  ::setenv("WINSIM_METADATA_URL", server->Url("").c_str(), 1);
  SetMetadataTimeoutsForTesting(10, 10);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::string versions(in.TakeField());
  std::string instance(in.Rest());
  server->SetAnswers({std::move(versions), std::move(instance)});
  const std::size_t before = server->requests();
  const std::vector<rezeze::TelemetryFlags> flags = GetAzureTelemetryFlags();
  if (server->requests() == before + 2) CheckInstanceRequest(server->LastRequestHead());
  FUZZ_CHECK(flags.size() <= 3, "more flags than compute members");
  const char* names[] = {"compute.location", "compute.zone", "compute.physicalZone"};
  std::size_t next = 0;
  for (const rezeze::TelemetryFlags& flag : flags) {
    while (next < 3 && flag.fieldName != names[next]) ++next;
    FUZZ_CHECK(next < 3, "a flag out of its place or of an unknown name");
    ++next;
  }
  return 0;
}
