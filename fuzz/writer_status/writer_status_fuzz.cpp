// The snapshot tool's writer status listing ("writerstatus.txt", its "-wsmp" output) through
// CWriterStatusParser::ParseStatusText, then installed_writers.json written from it. Checked: every
// writer is in its id's list and, when unhealthy, in the unhealthy list (and only then); ids carry no
// braces; the file written is the JSON object the system information reads.
#include <picojson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/snapshots/writer_status.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"
#include "winsim/json/json_parse.h"
#include "winsim/text/utf.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string folder = fuzz::ScratchFolder().string() + "/";
  writer_parser::CWriterStatusParser parser(winsim::Utf8ToWide(folder));
  parser.ParseStatusText(std::string(reinterpret_cast<const char*>(data), size));

  std::size_t listed = 0, unhealthy = 0;
  bool exchange = false;
  for (const auto& [id, list] : parser.writersById()) listed += list.size();
  for (const writer_parser::WriterStatus& w : parser.writers()) {
    FUZZ_CHECK(w.writerId.find_first_of(L"{}") == std::wstring::npos &&
                   w.instanceId.find_first_of(L"{}") == std::wstring::npos,
               "an id keeps a brace");
    if (!writer_parser::IsHealthy(w)) ++unhealthy;
    if (w.name.find(L"Exchange") != std::wstring::npos) exchange = true;
  }
  FUZZ_CHECK(listed == parser.writers().size(), "the writers by id are not the writers");
  FUZZ_CHECK(unhealthy == parser.unhealthyWriters().size(), "the unhealthy writers are not the writers that are not healthy");
  for (const writer_parser::WriterStatus& w : parser.unhealthyWriters())
    FUZZ_CHECK(!writer_parser::IsHealthy(w), "a healthy writer among the unhealthy ones");

  FUZZ_CHECK(parser.SaveInstalledWriters(), "installed_writers.json was not written");
  picojson::value saved;
  FUZZ_CHECK(winsim::json::Parse(testbed::ReadAll(fuzz::ExecutableFolder() / "installed_writers.json"), saved).empty() &&
                 saved.is<picojson::object>() && saved.get("exchange").is<bool>(),
             "installed_writers.json is not the expected object");
  FUZZ_CHECK(saved.get("exchange").get<bool>() == exchange, "installed_writers.json tells Exchange wrongly");
  return 0;
}
