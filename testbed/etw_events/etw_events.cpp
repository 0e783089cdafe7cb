/*
 * Reads notification events back from a log file holding one JSON object per line, which is
 * located through the provider's id. Enabling, reading and clearing all start from that same id
 * and keep no events in memory, so each read parses the file afresh and gives the events in file
 * order.
 */
#include "testbed/etw_events/etw_events.h"

#include <picojson.h>

#include <filesystem>
#include <fstream>

#include "common/logging/etw_tables.h"
#include "winsim/etw/etw.h"
#include "winsim/json/json_parse.h"

namespace testbed {

namespace {

const winsim::etw::Guid& Provider() {
  // Parsed once, on the first call; the dereference needs the table's text to be a valid GUID.
  static const winsim::etw::Guid guid = *winsim::etw::ParseGuid(etw_tables::kProviderGuid);
  return guid;
}

}  // namespace

void EnableAgentEvents() { winsim::etw::EnableProvider(Provider(), 0, 0, 0); }

std::vector<AgentEvent> RecordedAgentEvents() {
  std::vector<AgentEvent> events;
  std::ifstream in(winsim::etw::EventLogPath(Provider()));
  // A log that does not exist fails the first getline, so the result is empty.
  for (std::string line; std::getline(in, line);) {
    picojson::value record;
    // Parse gives an error text, empty on success.
    if (!winsim::json::Parse(line, record).empty() || !record.is<picojson::object>()) continue;
    const picojson::object& object = record.get<picojson::object>();
    auto id = object.find("id");
    auto strings = object.find("strings");
    if (id == object.end() || !id->second.is<double>()) continue;
    AgentEvent event;
    event.id = static_cast<unsigned>(id->second.get<double>());
    if (event.id < 100) continue;  // log-line events, not notifications
    if (strings != object.end() && strings->second.is<picojson::array>()) {
      const picojson::array& texts = strings->second.get<picojson::array>();
      // A missing or non-string entry leaves its field empty; the event still counts.
      if (texts.size() > 0 && texts[0].is<std::string>()) event.title = texts[0].get<std::string>();
      if (texts.size() > 1 && texts[1].is<std::string>()) event.text = texts[1].get<std::string>();
    }
    events.push_back(event);
  }
  return events;
}

std::vector<unsigned> RecordedAgentEventIds() {
  std::vector<unsigned> ids;
  for (const AgentEvent& event : RecordedAgentEvents()) ids.push_back(event.id);
  return ids;
}

void ClearRecordedAgentEvents() { std::filesystem::remove(winsim::etw::EventLogPath(Provider())); }

}  // namespace testbed
