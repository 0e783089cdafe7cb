// A VSS writer's metadata file as the snapshot tool writes it into the agent folder, in its text form
// ("writer001.txt", UTF-16LE, CTXTWritersReader) or its XML form ("writer001.xml", CXMLWritersReader;
// the first input byte chooses), read and expanded into paths through CWriterQuery::ExpandFileSpecs
// with one writer id excluded. Checked: at most 5,000 paths, none without records; an exclusion drops
// a file's records whole or not at all; nothing throws.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/snapshots/writer_query.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"
#include "winsim/text/utf.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool xml = data[0] & 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string folder = fuzz::ScratchFolder().string() + "/";
  const std::wstring file = winsim::Utf8ToWide(folder + (xml ? "writer001.xml" : "writer001.txt"));
  testbed::WriteAll(winsim::WideToUtf8(file), bytes);
  // Version code 6 chooses the XML reader, 5 the text reader.
  writer_parser::CWriterQuery query(xml ? 6 : 5, L"", winsim::Utf8ToWide(folder));
  const std::vector<std::wstring> excluded = {L"76fe1ac4-15f7-4bcd-987e-8e1acb462fb7"};

  const std::vector<writer_parser::FileSpec> specs = query.reader().Read(file, excluded);
  const std::vector<writer_parser::FileSpec> all = query.reader().Read(file, {});
  FUZZ_CHECK(specs.empty() || specs.size() == all.size(), "an exclusion dropped part of a writer's records");
  const std::vector<std::wstring> paths = query.ExpandFileSpecs(file, excluded);
  FUZZ_CHECK(paths.size() <= writer_parser::kMaxPathsPerMetadataFile, "more paths than a metadata file may give");
  FUZZ_CHECK(!specs.empty() || paths.empty(), "paths without records");
  return 0;
}
