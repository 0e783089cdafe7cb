/*
 * Tests how the tray reads its settings from the two configuration files of an executable folder,
 * and how start-up behaves without them. The table cases write the files into a temporary folder
 * and query a SystrayConfig made on it. The two settings combine the files differently: either
 * file can enable the tray, while the log level comes from the first file that has the key, even
 * when its value is empty or unknown.
 */
#include "tray/src/systray_config.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <string>

#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/temp_dir/temp_dir.h"
#include "tray/src/dezudov_app.h"
#include "tray/src/systray_log.h"
#include "tray/src/tests/tray_test_log.h"
#include "tray/src/tray_helpers.h"
#include "winsim/module/module.h"

namespace {

// The two configuration files of an executable folder; nullptr leaves a file out.
struct Files {
  const char* rezeze;
  const char* toml;
};

// The first file lies directly in the folder, the TOML file in its configs subfolder. A null
// member creates no file at all, which is a different case from an empty file.
void WriteConfig(const std::filesystem::path& folder, const Files& files) {
  if (files.rezeze) testbed::WriteAll(folder / "rezeze.cfg", files.rezeze);
  if (files.toml) testbed::WriteAll(folder / "configs" / "config.toml", files.toml);
}

struct EnabledCase {
  const char* name;
  Files files;
  bool enabled;
};

// GoogleTest finds this overload by the argument's type and prints the case name in failures
// instead of the raw bytes of the struct.
void PrintTo(const EnabledCase& c, std::ostream* os) { *os << c.name; }

class SystrayEnabledTest : public ::testing::TestWithParam<EnabledCase> {};

TEST_P(SystrayEnabledTest, EitherFileSayingExactlyTrueEnables) {
  testbed::TempDir exeDir("tray-exe");
  WriteConfig(exeDir.path(), GetParam().files);
  EXPECT_EQ(SystrayConfig(exeDir.path()).IsEnabled(), GetParam().enabled);
}

// The key is matched as literal text, blanks included: the TOML key needs " = ", so
// "enable_systray=true" does not count. It may start inside a longer word, which is why
// X_ENABLE_SYSTRAY=true enables, but comment and section lines are skipped. The first match ends
// the search, so "no" hides a later "true", and the value runs to the line end, so "true # on" is
// not "true".
INSTANTIATE_TEST_SUITE_P(
    Table, SystrayEnabledTest,
    ::testing::Values(
        EnabledCase{"AgentFalseTrayTrue", {"ENABLE_SYSTRAY=false\n", "enable_systray = true\n"}, true},
        EnabledCase{"AgentTrue", {"SERVER=x\nENABLE_SYSTRAY=true\n", nullptr}, true},
        EnabledCase{"TomlWithoutBlanks", {nullptr, "enable_systray=true\n"}, false},
        EnabledCase{"PrefixInsideALongerKey", {"X_ENABLE_SYSTRAY=true\n", nullptr}, true},
        EnabledCase{"WindowsLineEnd", {"ENABLE_SYSTRAY=true\r\n", nullptr}, true},
        EnabledCase{"CapitalTrue", {"ENABLE_SYSTRAY=True\n", nullptr}, false},
        EnabledCase{"CommentHoldingThePrefix", {"  # ENABLE_SYSTRAY=true\n", nullptr}, false},
        EnabledCase{"SectionLine", {nullptr, "[enable_systray = true]\n"}, false},
        EnabledCase{"OnlyTheFirstMatchingLine", {"ENABLE_SYSTRAY=no\nENABLE_SYSTRAY=true\n", nullptr}, false},
        EnabledCase{"TrailingCommentStays", {nullptr, "enable_systray = true # on\n"}, false},
        EnabledCase{"NoFiles", {nullptr, nullptr}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystrayConfigTest, LookupTakesTheValueLiterally) {
  testbed::TempDir dir("tray-cfg");
  const auto file = dir.path() / "config.toml";
  // Covers the trimming: the tab before the key, and the blank and carriage return after the
  // value, are dropped, while the quotes stay part of the value.
  testbed::WriteAll(file, "\n[tray]\n\t key = \"quoted\" \r\nother = 1\n");
  EXPECT_EQ(SystrayConfig::Lookup(file, "key = "), "\"quoted\"");
  // The prefix stops before the blank, so the rest of the line is " 1" and the leading blank has
  // to be trimmed.
  EXPECT_EQ(SystrayConfig::Lookup(file, "other ="), "1");
  EXPECT_EQ(SystrayConfig::Lookup(file, "missing="), std::nullopt);
  EXPECT_EQ(SystrayConfig::Lookup(dir.path() / "absent.toml", "key = "), std::nullopt);
  EXPECT_EQ(SystrayConfig::Lookup(dir.path(), "key = "), std::nullopt);  // a folder reads as no file
}

struct LevelCase {
  const char* name;
  Files files;
  spdlog::level::level_enum level;
  const char* warning;  // nullptr: none
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class SystrayLevelTest : public ::testing::TestWithParam<LevelCase> {};

// Start-up's order: the log at trace, then the level of the first file that has the key.
TEST_P(SystrayLevelTest, TheFirstFileWithTheKeyDecides) {
  const LevelCase& c = GetParam();
  TrayTestLog log;
  testbed::TempDir exeDir("tray-exe");
  WriteConfig(exeDir.path(), c.files);
  // SetLevel is called only when a file has the key. With no key the level stays at the trace that
  // TrayTestLog set, which differs from the info that an unknown name gives.
  if (const std::optional<std::string> name = SystrayConfig(exeDir.path()).GetLogLevel()) SystrayLog::SetLevel(*name);
  EXPECT_EQ(spdlog::default_logger()->level(), c.level);
  const std::string text = log.Text();
  // Counts warning lines by the level letter and the start of the thread field, so an unexpected
  // warning fails a case that names none.
  EXPECT_EQ(log.Count(" W [t "), c.warning ? 1u : 0u) << text;
  if (c.warning) {
    EXPECT_EQ(log.Count(c.warning), 1u) << text;
  }
}

// An empty value in the first file still decides and hides the "debug" in the second. Names
// outside the known set, such as "Warn" or a quoted "debug", give info and one warning that
// repeats the value; "diag" is the name for trace.
INSTANTIATE_TEST_SUITE_P(
    Table, SystrayLevelTest,
    ::testing::Values(
        LevelCase{"EmptyAgentValueDecides",
                  {"SYSTRAY_LOG_LEVEL=\n", "systray_log_level = debug\n"},
                  spdlog::level::info,
                  "] Unknown log severity level ''. 'Normal' will be used\n"},
        LevelCase{"QuotedTomlValue",
                  {nullptr, "systray_log_level = \"debug\"\n"},
                  spdlog::level::info,
                  "] Unknown log severity level '\"debug\"'. 'Normal' will be used\n"},
        LevelCase{"NamesAreCaseSensitive", {"SYSTRAY_LOG_LEVEL=Warn\n", nullptr}, spdlog::level::info,
                  "Unknown log severity level 'Warn'"},
        LevelCase{"AgentBeforeToml", {"SYSTRAY_LOG_LEVEL=warn\n", "systray_log_level = debug\n"}, spdlog::level::warn,
                  nullptr},
        LevelCase{"Diag", {nullptr, "systray_log_level = diag\n"}, spdlog::level::trace, nullptr},
        LevelCase{"Error", {"SYSTRAY_LOG_LEVEL=error\n", nullptr}, spdlog::level::err, nullptr},
        LevelCase{"NoKeyStaysTrace", {"ENABLE_SYSTRAY=true\n", "enable_systray = true\n"}, spdlog::level::trace,
                  nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Not enabled: start-up logs the reason and declines before any window exists.
TEST(DezudovAppTest, WithoutConfigurationStartUpDeclines) {
  // Made before the application starts, so that the log folder resolves inside this temporary
  // root.
  testbed::TempMachineRoot root;
  testbed::TempDir exeDir("tray-exe");
  // The folder is empty, so neither configuration file is found and the tray counts as not
  // enabled.
  winsim::SetExecutableFolderForTesting(exeDir.path().string());
  DezudovApp app;
  EXPECT_FALSE(app.OnInit());
  // Lines may still sit in the logger's buffer; the file is complete only after the flush.
  spdlog::default_logger()->flush();
  const std::string log = testbed::ReadAll(GetLogFolder() / "systray.log");
  EXPECT_NE(log.find(" I [t "), std::string::npos) << log;
  EXPECT_NE(log.find("] Logging initialized\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" E [t "), std::string::npos) << log;
  EXPECT_NE(log.find("] Systray not enabled\n"), std::string::npos) << log;
}

}  // namespace
