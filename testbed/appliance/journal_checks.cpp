/*
 * Reduces a recorded list of service calls to answers a test can assert on, and rebuilds such a
 * list from a file of JSON lines. ReadJournalFile produces the entries, and the other public
 * functions each scan a list they leave unchanged. The order checks work on the method names
 * ManagerCalls picks out, while the overlap and keep-alive checks rely on FirstCalls to tell a
 * connection's opening ping from later ones. The scans take list order as arrival order, so a list
 * sorted differently would give wrong answers.
 */
#include "journal_checks.h"

#include <picojson.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>

#include "winsim/json/json_parse.h"

namespace testbed {

namespace {

constexpr char kManager[] = "BackupManager";

bool IsManagerCall(const JournalEntry& entry) { return entry.service == kManager; }

// The entries that are the first call of their connection.
std::set<size_t> FirstCalls(const std::vector<JournalEntry>& journal) {
  // Connections are told apart by id over all services, before any filter on the manager. Ids 5,
  // 5, 7 give the indices {0, 2}; these fit only the journal they were computed from.
  std::set<uint64_t> seen;
  std::set<size_t> first;
  for (size_t i = 0; i < journal.size(); ++i)
    if (seen.insert(journal[i].connection).second) first.insert(i);
  return first;
}

// The blocks of a put's journaled argument: DescribeData's text, alone or in a list.
std::vector<JournalPut> PutBlocks(const JournalEntry& entry) {
  // The groups capture volume id, length and offset in the text's order, but JournalPut takes the
  // offset before the length, so group 3 is passed ahead of group 2. "Data(volumeId=v1, data=<5
  // bytes>, dataLen=5, dataOffset=1024, " becomes {"v1", 1024, 5}.
  static const std::regex kBlock(R"(Data\(volumeId=(.*?), data=<\d+ bytes>, dataLen=(-?\d+), dataOffset=(-?\d+), )");
  // Kept in a named local because the regex iterators point into this string while the loop runs.
  const std::string text = entry.Arg(entry.method.starts_with("putMany") ? "volumeDataList" : "volumeData");
  std::vector<JournalPut> blocks;
  for (std::sregex_iterator it(text.begin(), text.end(), kBlock), end; it != end; ++it)
    blocks.push_back({(*it)[1].str(), std::stoll((*it)[3].str()), std::stoll((*it)[2].str()),
                      entry.method.ends_with("Compressed")});
  return blocks;
}

// Whole names are compared, so PutBlocks can pick the argument and the compressed flag by prefix
// and suffix alone.
bool IsPut(const std::string& method) {
  return method == "put" || method == "putCompressed" || method == "putMany" || method == "putManyCompressed";
}

// "YYYY-MM-DDThh:mm:ss.mmmZ", as the stand-in writes it.
std::chrono::system_clock::time_point ParseTime(const std::string& text) {
  std::tm utc{};
  char fraction[8] = {};
  // Stays 0 unless the closing Z matched, since %n is stored only then and isn't counted in the 7
  // results. Comparing it with the text's size also rejects trailing characters.
  int used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%7[0-9]Z%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                  &utc.tm_hour, &utc.tm_min, &utc.tm_sec, fraction, &used) != 7 ||
      static_cast<size_t>(used) != text.size() || (std::strlen(fraction) != 3 && std::strlen(fraction) != 6))
    throw std::runtime_error("bad time " + text);
  // tm counts years from 1900 and months from 0: 2024-03 is stored as 124 and 2.
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  const long digits = std::strtol(fraction, nullptr, 10);
  // Three digits are milliseconds, six are microseconds: both .250 and .250000 give 250000
  // microseconds.
  const auto part = std::strlen(fraction) == 3 ? std::chrono::microseconds(digits * 1000) : std::chrono::microseconds(digits);
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&utc)) + part;
}

std::string Listed(const std::vector<std::string>& calls) {
  std::string text;
  for (const std::string& call : calls) text += (text.empty() ? "" : ", ") + call;
  return text;
}

}  // namespace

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
    // Taking the earliest match leaves the most calls for the rest, so a greedy search finds the
    // order whenever it exists.
    at = std::find(at, calls.end(), method);
    if (at == calls.end()) return "no " + method + " in order; the calls were: " + Listed(calls);
    // Steps past the match so one call can't satisfy two expectations: expected {a, a} fails
    // against calls {a, b}. An expected "ping" is never found, because ManagerCalls drops it.
    ++at;
  }
  return {};
}

std::string OverlappingCalls(const std::vector<JournalEntry>& journal) {
  const std::set<size_t> first = FirstCalls(journal);
  std::vector<size_t> calls;
  for (size_t i = 0; i < journal.size(); ++i) {
    // Only a ping is exempt as a first call; a connection that opens with another manager method
    // is still checked.
    const bool proofPing = journal[i].method == "ping" && first.count(i) != 0;
    if (IsManagerCall(journal[i]) && !proofPing) calls.push_back(i);
  }
  // Arrival order: a call overlaps an earlier one when it arrived before that one ended.
  for (size_t a = 0; a < calls.size(); ++a) {
    const JournalEntry& earlier = journal[calls[a]];
    for (size_t b = a + 1; b < calls.size(); ++b) {
      const JournalEntry& later = journal[calls[b]];
      // A call arriving exactly at the earlier one's end doesn't overlap: after a call from 10 to
      // 20, one at 20 ends the search. Without an end there is no break, so the next call on
      // another connection is reported.
      if (earlier.end && later.time >= *earlier.end) break;  // and so every later call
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

std::vector<BackupRun> PutsPerBackup(const std::vector<JournalEntry>& journal) {
  std::vector<BackupRun> runs;
  bool open = false;
  for (const JournalEntry& entry : journal) {
    // Opens a new run even while one is open; the abandoned run keeps `completed` unset, which
    // differs from a completion with a status other than "1" (false).
    if (IsManagerCall(entry) && entry.method == "startBackup") {
      runs.emplace_back();
      runs.back().started = entry.time;
      open = true;
    } else if (open && IsManagerCall(entry) && (entry.method == "backupComplete" || entry.method == "backupComplete2")) {
      runs.back().completed = entry.Arg("status") == "1";
      runs.back().completedAt = entry.end;
      // Puts and further completions are now ignored until the next startBackup.
      open = false;
    } else if (open && entry.service == "BackupAgent" && IsPut(entry.method)) {
      BackupRun& run = runs.back();
      if (!run.firstPut) run.firstPut = entry.time;
      // Keeps the maximum, not the last seen, because a put that arrived earlier may end later.
      if (entry.end && (!run.lastPutEnd || *entry.end > *run.lastPutEnd)) run.lastPutEnd = entry.end;
      for (JournalPut& block : PutBlocks(entry)) run.puts.push_back(std::move(block));
    }
  }
  return runs;
}

std::vector<JournalEntry> ReadJournalFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read the journal " + file.string());
  std::vector<JournalEntry> journal;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const std::string where = file.string() + " line " + std::to_string(number) + ": ";
    picojson::value value;
    if (std::string error = winsim::json::Parse(line, value); !error.empty()) {
      // getline sets eof only when the text ran out before a line end, so a malformed last line
      // that does have its line end still throws.
      if (in.eof()) break;  // a last line without its line end: still being written
      throw std::runtime_error(where + error);
    }
    if (!value.is<picojson::object>()) throw std::runtime_error(where + "not an object");
    const picojson::object& o = value.get<picojson::object>();
    if (o.count("end") != 0) {  // the end of the last call of its connection that has none yet
      auto connection = o.find("connection");
      auto end = o.find("end");
      if (connection == o.end() || !connection->second.is<double>() || !end->second.is<std::string>())
        throw std::runtime_error(where + "an end without its connection or time");
      const auto id = static_cast<uint64_t>(connection->second.get<double>());
      // Searches backwards for the connection's newest call. If that one already has an end, the
      // line is an error, even if an older call of the connection has none.
      auto call = std::find_if(journal.rbegin(), journal.rend(), [&](const JournalEntry& e) { return e.connection == id; });
      if (call == journal.rend() || call->end) throw std::runtime_error(where + "an end without a call in flight");
      try {
        call->end = ParseTime(end->second.get<std::string>());
      } catch (const std::runtime_error& e) {
        throw std::runtime_error(where + e.what());
      }
      continue;
    }
    // Returns a reference into this line's parsed value, which lives until the iteration ends.
    auto text = [&](const char* name) -> const std::string& {
      auto it = o.find(name);
      if (it == o.end() || !it->second.is<std::string>()) throw std::runtime_error(where + "no text " + name);
      return it->second.get<std::string>();
    };
    auto connection = o.find("connection");
    auto args = o.find("args");
    if (connection == o.end() || !connection->second.is<double>() || args == o.end() ||
        !args->second.is<picojson::object>())
      throw std::runtime_error(where + "no connection or args");
    JournalEntry entry;
    entry.service = text("service");
    entry.method = text("method");
    entry.connection = static_cast<uint64_t>(connection->second.get<double>());
    try {
      entry.time = ParseTime(text("time"));
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(where + e.what());
    }
    // picojson's objects are ordered maps: the arguments come back by name, not as written.
    for (const auto& [name, arg] : args->second.get<picojson::object>())
      entry.args.emplace_back(name, arg.is<std::string>() ? arg.get<std::string>() : arg.serialize());
    // Added without an end; a later end line for the same connection fills it in.
    journal.push_back(std::move(entry));
  }
  return journal;
}

}  // namespace testbed
