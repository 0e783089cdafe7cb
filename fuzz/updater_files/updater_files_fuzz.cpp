// The updater's files: a version file (ReadVersionFile: the number at the start of its first 22
// bytes) and the agent's settings as the updater reads them (ReadUpdaterConfig: SERVER and
// UPDATE_URL); the first input byte chooses. Checked: a version read is the number the first 22
// bytes spell; the update URL ends with "/" when it is not empty; a settings file without SERVER is
// refused; nothing throws.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"
#include "updater/crt_numbers.h"
#include "updater/update_check.h"
#include "winsim/text/utf.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::filesystem::path path = fuzz::ScratchFolder() / (data[0] & 1 ? "rezeze.cfg" : "agentUpdateInfov3_remote.txt");
  testbed::WriteAll(path, bytes);
  const std::wstring file = winsim::Utf8ToWide(path.string());
  if (data[0] & 1) {
    std::wstring server, updateUrl;
    const bool read = ReadUpdaterConfig(file, server, updateUrl);
    FUZZ_CHECK(updateUrl.empty() || updateUrl.back() == L'/', "the update URL does not end with a slash");
    if (bytes.find("SERVER") == std::string_view::npos) FUZZ_CHECK(!read, "settings without SERVER were taken");
  } else {
    std::uint64_t version = 0;
    const bool read = ReadVersionFile(file, version);
    const std::optional<std::uint64_t> expected = ParseCrtUnsigned(bytes.substr(0, 22), 64);
    FUZZ_CHECK(read == expected.has_value() && (!read || version == *expected), "the version is not the file's number");
  }
  return 0;
}
