// Writes the instrumentation manifest of the agent's ETW provider (templates, events and the message
// table) from the tables the provider code uses. Run by the build; the output goes beside the binaries.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging/etw_tables.h"
#include "winsim/cli/command_line.h"

namespace {

const winsim::cli::Tool kTool("etw_manifest_gen",
                              "usage: etw_manifest_gen [<output file>]\n"
                              "Writes the agent provider's instrumentation manifest to the file (replaced whole),\n"
                              "or to standard output without one. Exit code 0 when it was written, 1 when the\n"
                              "file cannot be written, 2 for a bad command line.\n");

// Pads to 16 digits, so the Agent keyword 1ull << 63 gives "0x8000000000000000". That is 18
// characters plus the NUL, which fits the 24-byte buffer.
std::string Hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llX", static_cast<unsigned long long>(v));
  return buf;
}

// Emits one event element. Its channel, task and template attributes are references, so they must
// spell the ids exactly as WriteManifest declares them: "ch" plus the decimal channel value, the
// task name, and T1 or T2.
void Event(std::ostream& out, std::uint16_t id, const etw_tables::Channel& c, std::uint8_t level,
           etw_tables::Template t) {
  // Level 3, for example, finds "win:Warning"; a value absent from kLevels keeps this default.
  const char* levelName = "win:Informational";
  for (const auto& l : etw_tables::kLevels)
    if (l.value == level) levelName = l.name;
  // The channel value is a std::uint8_t, which a stream would print as a character, so it is cast
  // to int: 0x10 becomes "ch16".
  out << "          <event value=\"" << id << "\" symbol=\"Event" << id << "\" version=\"0\" channel=\"ch"
      << static_cast<int>(c.value) << "\" level=\"" << levelName << "\" task=\"" << c.taskName << "\" opcode=\"win:Info\""
      << " keywords=\"" << Hex(c.keyword) << "\" template=\"" << (t == etw_tables::Template::kMessage ? "T1" : "T2")
      << "\" message=\"$(string.Event.Message)\"/>\n";
}

// Builds the document in one pass, top to bottom. Table texts go into the XML attributes
// unescaped, so the tables must not hold quotes, ampersands or angle brackets.
void WriteManifest(std::ostream& out) {
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<instrumentationManifest xmlns=\"http://schemas.microsoft.com/win/2004/08/events\"\n"
         "    xmlns:win=\"http://manifests.microsoft.com/win/2004/08/windows/events\"\n"
         "    xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n"
         "  <instrumentation>\n"
         "    <events>\n"
         "      <provider name=\""
      << etw_tables::kProviderName << "\" guid=\"" << etw_tables::kProviderGuid
      << "\" symbol=\"AgentProvider\" resourceFileName=\"Vuvovo.exe\" messageFileName=\"Vuvovo.exe\">\n"
         "        <channels>\n";
  for (const auto& c : etw_tables::kChannels)
    out << "          <channel chid=\"ch" << static_cast<int>(c.value) << "\" name=\"" << c.name
        << "\" type=\"Admin\" enabled=\"true\" value=\"" << static_cast<int>(c.value) << "\"/>\n";
  // The levels element stays empty because the events refer to the predefined win: levels.
  out << "        </channels>\n        <levels/>\n        <tasks>\n";
  for (const auto& c : etw_tables::kChannels)
    out << "          <task name=\"" << c.taskName << "\" value=\"" << c.task << "\" eventGUID=\"" << c.taskGuid
        << "\" message=\"$(string.Task." << c.taskName << ")\"/>\n";
  // The order of the data items is the order in which Write in etw_provider.cpp passes its texts:
  // the message alone for T1, the title and then the text for T2. Changing one side alone would
  // make consumers mislabel the fields.
  out << "        </tasks>\n"
         "        <templates>\n"
         "          <template tid=\"T1\">\n"
         "            <data name=\"Message\" inType=\"win:UnicodeString\"/>\n"
         "          </template>\n"
         "          <template tid=\"T2\">\n"
         "            <data name=\"Summary\" inType=\"win:UnicodeString\"/>\n"
         "            <data name=\"Message\" inType=\"win:UnicodeString\"/>\n"
         "          </template>\n"
         "        </templates>\n"
         "        <events>\n";
  // Entries whose `written` flag is false are declared here as well.
  for (const auto& e : etw_tables::kLogEvents) Event(out, e.id, etw_tables::kChannels[e.channelIndex], e.level, e.templ);
  // Notification events belong to channel index 0, the same index WriteEtwNotificationEvent
  // passes.
  const auto& agent = etw_tables::kChannels[0];
  // The levels 4, 3 and 2 repeat those EtwNotificationLevel returns for the same three id lists;
  // the two places must change together.
  for (auto id : etw_tables::kInformationalIds) Event(out, id, agent, 4, etw_tables::Template::kSummaryMessage);
  for (auto id : etw_tables::kWarningIds) Event(out, id, agent, 3, etw_tables::Template::kSummaryMessage);
  for (auto id : etw_tables::kErrorIds) Event(out, id, agent, 2, etw_tables::Template::kSummaryMessage);
  // One message string serves both templates. %1 is the first data item, so it shows Message for
  // T1 and Summary for T2, followed by CR LF.
  out << "        </events>\n      </provider>\n    </events>\n  </instrumentation>\n"
         "  <localization>\n    <resources culture=\"en-US\">\n      <stringTable>\n"
         "        <string id=\"Event.Message\" value=\"%1&#13;&#10;\"/>\n";
  for (const auto& l : etw_tables::kLevels)
    out << "        <string id=\"Level." << l.text << "\" value=\"" << l.text << "\"/>\n";
  for (const auto& c : etw_tables::kChannels)
    out << "        <string id=\"Task." << c.taskName << "\" value=\"" << c.taskText << "\"/>\n";
  out << "      </stringTable>\n    </resources>\n  </localization>\n</instrumentationManifest>\n";
}

// Writes `bytes` to `path` whole; a failure leaves no partial file and names its cause.
int WriteFile(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return kTool.Fail("cannot write " + path + ": " + std::strerror(errno));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Taken before fclose, which may overwrite errno and hide why the write failed.
  const int writeError = errno;
  // fwrite may only have filled the stream's buffer, so a full disk can show up first when fclose
  // flushes it.
  const bool closed = std::fclose(file) == 0;
  if (written && closed) return winsim::cli::kExitSuccess;
  std::remove(path.c_str());
  return kTool.Fail("cannot write " + path + ": " + std::strerror(written ? errno : writeError));
}

int Run(const std::vector<std::string>& args) {
  if (args.size() > 1) return kTool.BadCommandLine("more than one output file");
  // An empty argument is refused along with anything starting with '-', so a lone "-" does not
  // mean standard output.
  if (!args.empty() && (args[0].empty() || args[0][0] == '-')) return kTool.BadCommandLine("unknown option: " + args[0]);
  // The manifest is complete in memory before the output file is opened, since opening truncates
  // whatever is there.
  std::ostringstream manifest;
  WriteManifest(manifest);
  if (args.empty()) {
    // The flush comes before the good() test, so that an error on buffered output is seen and
    // changes the exit code.
    std::cout << manifest.str() << std::flush;
    return std::cout.good() ? winsim::cli::kExitSuccess : kTool.Fail("cannot write standard output");
  }
  return WriteFile(args[0], manifest.str());
}

}  // namespace

int main(int argc, char** argv) { return kTool.Main(argc, argv, Run); }
