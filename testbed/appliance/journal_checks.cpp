#include "journal_checks.h"

#include <algorithm>
#include <set>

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
