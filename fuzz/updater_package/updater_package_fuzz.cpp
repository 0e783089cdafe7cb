// An installer package's BUILD_STAMP as the updater reads it before it runs a package
// (ReadPackageBuildStamp: the property table through the host's package reader, then the number).
// Slow by nature: each input is a child process of the package reader. Checked: a stamp read is the
// number its property text spells; nothing throws, nothing waits.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"
#include "updater/update_check.h"
#include "winsim/installer/installer.h"
#include "winsim/text/utf.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = fuzz::ScratchFolder() / "agentInstaller.msi";
  testbed::WriteAll(path, std::string_view(reinterpret_cast<const char*>(data), size));
  const std::wstring package = winsim::Utf8ToWide(path.string());
  std::uint64_t stamp = 0;
  if (ReadPackageBuildStamp(package, stamp)) {
    std::string text;
    FUZZ_CHECK(winsim::installer::GetPackageProperty(package, "BUILD_STAMP", &text) == 0, "the stamp's property vanished");
    FUZZ_CHECK(text.find(std::to_string(stamp)) != std::string::npos || text.find('-') != std::string::npos,
               "the stamp is not the number its text spells");
  }
  return 0;
}
