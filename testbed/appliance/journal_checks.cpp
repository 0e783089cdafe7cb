#include "journal_checks.h"

#include <picojson.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "winsim/json/json_parse.h"

namespace testbed {

namespace {

constexpr char kManager[] = "BackupManager";

bool IsManagerCall(const JournalEntry& entry) { return entry.service == kManager; }

// The entries that are the first call of their connection.
std::set<size_t> FirstCalls(const std::vector<JournalEntry>& journal) {
  std::set<uint64_t> seen;
  std::set<size_t> first;
  for (size_t i = 0; i < journal.size(); ++i)
    if (seen.insert(journal[i].connection).second) first.insert(i);
  return first;
}

std::string Listed(const std::vector<std::string>& calls) {
  std::string text;
  for (const std::string& call : calls) text += (text.empty() ? "" : ", ") + call;
  return text;
}

// "2026-12-27T23:30:00.123Z" as the stand-in writes it.
std::optional<std::chrono::system_clock::time_point> ParseTime(const std::string& text) {
  std::tm utc{};
  int millis = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                  &utc.tm_min, &utc.tm_sec, &millis) != 7)
    return std::nullopt;
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(::timegm(&utc)) + std::chrono::milliseconds(millis);
}

JournalEntry ParseJournalLine(const std::string& line) {
  picojson::value record;
  if (!winsim::json::Parse(line, record).empty() || !record.is<picojson::object>() || !record.get("args").is<picojson::object>())
    throw std::runtime_error("not a journal record: " + line);
  JournalEntry entry;
  entry.service = record.get("service").to_str();
  entry.method = record.get("method").to_str();
  entry.connection = static_cast<uint64_t>(record.get("connection").get<double>());
  const std::optional<std::chrono::system_clock::time_point> time = ParseTime(record.get("time").to_str());
  if (!time) throw std::runtime_error("no time in journal record: " + line);
  entry.time = *time;
  for (const auto& [name, value] : record.get("args").get<picojson::object>()) entry.args.emplace_back(name, value.to_str());
  return entry;
}

}  // namespace

std::vector<JournalEntry> ReadJournalFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<JournalEntry> journal;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    journal.push_back(ParseJournalLine(text.substr(at, end - at)));
  return journal;
}

std::vector<std::string> ManagerCalls(const std::vector<JournalEntry>& journal) {
  std::vector<std::string> calls;
  for (const JournalEntry& entry : journal)
    if (IsManagerCall(entry) && entry.method != "ping") calls.push_back(entry.method);
  return calls;
}

std::string MissingInOrder(const std::vector<JournalEntry>& journal, const std::vector<std::string>& expected) {
  const std::vector<std::string> calls = ManagerCalls(journal);
  auto at = calls.begin();
  for (const std::string& method : expected) {
    at = std::find(at, calls.end(), method);
    if (at == calls.end()) return "no " + method + " in order; the calls were: " + Listed(calls);
    ++at;
  }
  return {};
}

std::string OverlappingCalls(const std::vector<JournalEntry>& journal) {
  const std::set<size_t> first = FirstCalls(journal);
  std::vector<size_t> calls;
  for (size_t i = 0; i < journal.size(); ++i) {
    const bool proofPing = journal[i].method == "ping" && first.count(i) != 0;
    if (IsManagerCall(journal[i]) && !proofPing) calls.push_back(i);
  }
  // Arrival order: a call overlaps an earlier one when it arrived before that one ended.
  for (size_t a = 0; a < calls.size(); ++a) {
    const JournalEntry& earlier = journal[calls[a]];
    for (size_t b = a + 1; b < calls.size(); ++b) {
      const JournalEntry& later = journal[calls[b]];
      if (earlier.end && later.time > *earlier.end) break;  // and so every later call
      if (later.connection == earlier.connection) continue;
      return earlier.method + " (connection " + std::to_string(earlier.connection) + ") was still in flight when " +
             later.method + " (connection " + std::to_string(later.connection) + ") arrived";
    }
  }
  return {};
}

size_t KeepAlivePings(const std::vector<JournalEntry>& journal) {
  const std::set<size_t> first = FirstCalls(journal);
  size_t pings = 0;
  for (size_t i = 0; i < journal.size(); ++i)
    if (IsManagerCall(journal[i]) && journal[i].method == "ping" && first.count(i) == 0) ++pings;
  return pings;
}

}  // namespace testbed
