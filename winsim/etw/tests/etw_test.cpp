#include "winsim/etw/etw.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testbed/files/whole_file.h"
#include "testbed/json/hostile_json.h"
#include "testbed/machine_root/temp_machine_root.h"

namespace winsim::etw {
namespace {

struct Delivered {
  int calls = 0;
  std::uint32_t enabled = 0;
  std::uint8_t level = 0;
};

void Record(const Guid*, std::uint32_t isEnabled, std::uint8_t level, std::uint64_t, std::uint64_t, const void*,
            void* context) {
  auto* d = static_cast<Delivered*>(context);
  ++d->calls;
  d->enabled = isEnabled;
  d->level = level;
}

// What a provider registering now is told of its session.
Delivered Register(const Guid& provider) {
  Delivered d;
  RegHandle handle = 0;
  EXPECT_EQ(EventRegister(provider, &Record, &d, &handle), 0u);
  EXPECT_EQ(EventUnregister(handle), 0u);
  return d;
}

// A session file of the wrong shape, deep, huge, out of range or not UTF-8 is no session; it
// never throws out of the registration.
TEST(EtwSessionTest, UnreadableSessionFilesAreNoSession) {
  testbed::TempMachineRoot root;
  const Guid provider = *ParseGuid("{6B1A62A1-3C4D-4E5F-8A9B-0C1D2E3F4A5B}");
  EnableProvider(provider, 4, 0x10, 0);
  const std::string path = (root.path() / "etw" / (GuidText(provider) + ".session")).string();
  const std::string valid = testbed::ReadAll(path);
  ASSERT_EQ(Register(provider).level, 4);

  std::vector<std::pair<std::string, std::string>> cases = {
      {"enabled a text", R"({"enabled": "yes"})"},
      {"level a text", R"({"enabled": true, "level": "high"})"},
      {"keyword not a number", R"({"enabled": true, "match_any": "zz"})"},
  };
  for (const auto& c : testbed::HostileJsonCases(valid, {.maxBytes = 64 * 1024})) cases.emplace_back(c.name, c.text);
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    testbed::WriteAll(path, text);
    EXPECT_EQ(Register(provider).calls, 0);
  }
  testbed::WriteAll(path, testbed::WithNestedMember(valid, 64));  // at the nesting bound
  const Delivered atBound = Register(provider);
  EXPECT_EQ(atBound.calls, 1);
  EXPECT_EQ(atBound.enabled, kControlEnable);
  EXPECT_EQ(atBound.level, 4);
}

}  // namespace
}  // namespace winsim::etw
