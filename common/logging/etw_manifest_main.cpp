// Writes the instrumentation manifest of the agent's ETW provider (templates, events and the message
// table) from the tables the provider code uses. Run by the build; the output goes beside the binaries.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "common/logging/etw_tables.h"

namespace {

std::string Hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llX", static_cast<unsigned long long>(v));
  return buf;
}

void Event(std::ostream& out, std::uint16_t id, const etw_tables::Channel& c, std::uint8_t level,
           etw_tables::Template t) {
  const char* levelName = "win:Informational";
  for (const auto& l : etw_tables::kLevels)
    if (l.value == level) levelName = l.name;
  out << "          <event value=\"" << id << "\" symbol=\"Event" << id << "\" version=\"0\" channel=\"ch"
      << static_cast<int>(c.value) << "\" level=\"" << levelName << "\" task=\"" << c.taskName << "\" opcode=\"win:Info\""
      << " keywords=\"" << Hex(c.keyword) << "\" template=\"" << (t == etw_tables::Template::kMessage ? "T1" : "T2")
      << "\" message=\"$(string.Event.Message)\"/>\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::ofstream file;
  if (argc > 1) file.open(argv[1], std::ios::binary);
  std::ostream& out = argc > 1 ? static_cast<std::ostream&>(file) : std::cout;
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
  out << "        </channels>\n        <levels/>\n        <tasks>\n";
  for (const auto& c : etw_tables::kChannels)
    out << "          <task name=\"" << c.taskName << "\" value=\"" << c.task << "\" eventGUID=\"" << c.taskGuid
        << "\" message=\"$(string.Task." << c.taskName << ")\"/>\n";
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
  for (const auto& e : etw_tables::kLogEvents) Event(out, e.id, etw_tables::kChannels[e.channelIndex], e.level, e.templ);
  const auto& agent = etw_tables::kChannels[0];
  for (auto id : etw_tables::kInformationalIds) Event(out, id, agent, 4, etw_tables::Template::kSummaryMessage);
  for (auto id : etw_tables::kWarningIds) Event(out, id, agent, 3, etw_tables::Template::kSummaryMessage);
  for (auto id : etw_tables::kErrorIds) Event(out, id, agent, 2, etw_tables::Template::kSummaryMessage);
  out << "        </events>\n      </provider>\n    </events>\n  </instrumentation>\n"
         "  <localization>\n    <resources culture=\"en-US\">\n      <stringTable>\n"
         "        <string id=\"Event.Message\" value=\"%1&#13;&#10;\"/>\n";
  for (const auto& l : etw_tables::kLevels)
    out << "        <string id=\"Level." << l.text << "\" value=\"" << l.text << "\"/>\n";
  for (const auto& c : etw_tables::kChannels)
    out << "        <string id=\"Task." << c.taskName << "\" value=\"" << c.taskText << "\"/>\n";
  out << "      </stringTable>\n    </resources>\n  </localization>\n</instrumentationManifest>\n";
  return out.good() ? 0 : 1;
}
