// The ignore rules' cost: every name of a synthetic volume matched against the ignore patterns (the
// first match wins, as the NTFS delta does per record), against a plain walk over the same names.
// Printed as names per second and their ratio. Usage: agent_file_rules_bench [names] [patterns]
// (default 1000000 names, 100 patterns; see --help for the bounds).
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/change_detection/file_rules.h"
#include "winsim/cli/command_line.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Patterns of the kind the ignore files hold: extensions, prefixes, whole names, a few alternations.
IgnorePatterns MakePatterns(std::size_t count) {
  static const char* const kFixed[] = {R"(.*\.tmp)", R"(~\$.*)",          R"(Thumbs\.db)", R"(pagefile\.sys)",
                                       R"(hiberfil\.sys)", R"(.*\.(bak|old|swp))", R"(\.~lock\..*#)", R"(.*\.crdownload)"};
  IgnorePatterns out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string text = i < std::size(kFixed) ? kFixed[i] : R"(.*\.x)" + std::to_string(i) + R"(ext)";
    std::string error;
    std::optional<IgnorePattern> pattern = IgnorePattern::Compile(text, true, &error);
    if (!pattern) {
      std::fprintf(stderr, "agent_file_rules_bench: %s: %s\n", text.c_str(), error.c_str());
      std::exit(1);
    }
    out.push_back(std::move(*pattern));
  }
  return out;
}

// Names like a user volume's: mostly documents and program files, some matching a pattern, some
// outside ASCII.
std::vector<std::u16string> MakeNames(std::size_t count) {
  static const char16_t* const kStems[] = {u"report", u"IMG_", u"setup", u"données", u"~$budget", u"Thumbs", u"lib"};
  static const char16_t* const kExtensions[] = {u".docx", u".jpg", u".dll", u".tmp", u".txt", u".db", u".x42ext", u".bak"};
  std::mt19937 random(7);
  std::vector<std::u16string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::u16string name = kStems[random() % std::size(kStems)];
    for (char c : std::to_string(random() % 100000)) name.push_back(static_cast<char16_t>(c));
    name += kExtensions[random() % std::size(kExtensions)];
    names.push_back(std::move(name));
  }
  return names;
}

int Bench(const winsim::cli::Tool& tool, const std::vector<std::string>& args) {
  if (args.size() > 2) return tool.BadCommandLine("unexpected argument " + args[2]);
  const std::optional<std::uint64_t> nameArg = args.size() > 0 ? winsim::cli::ParseUnsigned(args[0], 1, 100000000) : 1000000;
  if (!nameArg) return tool.BadCommandLine("names must be a whole number from 1 to 100000000, not " + args[0]);
  const std::optional<std::uint64_t> patternArg = args.size() > 1 ? winsim::cli::ParseUnsigned(args[1], 1, 100000) : 100;
  if (!patternArg) return tool.BadCommandLine("patterns must be a whole number from 1 to 100000, not " + args[1]);
  const std::size_t nameCount = static_cast<std::size_t>(*nameArg);
  const std::size_t patternCount = static_cast<std::size_t>(*patternArg);
  const IgnorePatterns patterns = MakePatterns(patternCount);
  const std::vector<std::u16string> names = MakeNames(nameCount);

  // The walk alone: every name's characters touched once.
  Clock::time_point start = Clock::now();
  std::size_t characters = 0;
  for (const std::u16string& name : names)
    for (char16_t c : name) characters += c == u'.' ? 1 : 0;
  const double walk = SecondsSince(start);

  start = Clock::now();
  std::size_t matched = 0;
  for (const std::u16string& name : names) matched += FindIgnoreMatch(patterns, name) != nullptr ? 1 : 0;
  const double match = SecondsSince(start);

  const double n = static_cast<double>(nameCount);
  std::printf("names: %zu (%zu dots), patterns: %zu, matched: %zu\n", nameCount, characters, patternCount, matched);
  std::printf("plain walk: %.3f s, %.0f names/s\n", walk, n / (walk > 0 ? walk : 1e-9));
  std::printf("ignore rules: %.3f s, %.0f names/s, %.1f us per name\n", match, n / (match > 0 ? match : 1e-9),
              match * 1e6 / n);
  std::printf("ratio: %.0f\n", match / (walk > 0 ? walk : 1e-9));
  return matched == 0 ? tool.Fail("no name matched any pattern") : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const winsim::cli::Tool tool("agent_file_rules_bench",
                               "usage: agent_file_rules_bench [names] [patterns]\n"
                               "Matches names against ignore patterns as the NTFS delta does, against a plain walk.\n"
                               "names: 1 to 100000000 (default 1000000); patterns: 1 to 100000 (default 100).\n");
  return tool.Main(argc, argv, [&](const std::vector<std::string>& args) { return Bench(tool, args); });
}
