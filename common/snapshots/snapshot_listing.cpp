/*
 * Turns the snapshot listing into records, one line at a time. ParseSnapshotListing decides where
 * a record opens and ends and passes the lines between to ApplyRecordLine, which knows each by its
 * prefix and cuts the value out with the small text helpers. Unrecognised lines are ignored, and a
 * field whose line is absent keeps its default. An unreadable value does not stop the parse: it
 * becomes empty or 0. Nothing is kept between calls; the one outside input is the machine's time
 * zone bias, used for creation times.
 */
#include "common/snapshots/snapshot_listing.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "winsim/machine/system_facts.h"

namespace {

// A text shorter than the prefix compares unequal, so no length check is needed.
bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The text after the first ':' and `skip` more characters.
std::string AfterColon(const std::string& text, std::size_t skip) {
  // The first colon is the one that ends the label, so later colons, as in a time of day, stay in
  // the value. The bounds check matters because substr throws when its start lies past the end.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon + 1 + skip > text.size()) return {};
  return text.substr(colon + 1 + skip);
}

// Each word between single blanks that is an attribute name adds its bit (two blanks make an empty
// word, which names nothing).
std::uint32_t AttributeBits(const std::string& words) {
  std::uint32_t bits = 0;
  std::size_t at = 0;
  while (at < words.size()) {
    std::size_t end = words.find(' ', at);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(at, end - at);
    // Names must match exactly, case included; an unknown word adds no bit.
    for (const SnapshotAttributeName& n : kSnapshotAttributeNames)
      if (word == n.name) bits |= n.bit;
    at = end + 1;
  }
  return bits;
}

// Fills the record from one of its lines; true when the line ends the record.
bool ApplyRecordLine(const std::string& line, SnapshotInfo* s) {
  if (StartsWith(line, "   - Shadow copy Set: {")) {
    s->shadowCopySetId = BraceSpan(line);
  } else if (StartsWith(line, "   - Original count of shadow copies = ")) {
    s->setSize = LeadingDecimal(line.substr(line.rfind('=') + 1));
  } else if (StartsWith(line, "   - Original Volume name: \\\\?\\Volume{")) {
    // Keeps the path from its first backslash through the one character after the closing brace,
    // the trailing backslash of a volume name. When the brace ends the line, the path simply runs
    // to the end.
    const std::size_t slash = line.find('\\');
    const std::size_t close = line.rfind('}');
    s->sourceVolumeName = close + 1 < line.size() ? line.substr(slash, close + 2 - slash) : line.substr(slash);
    // Mount points are optional: "[C:\]" gives "C:\", and without a proper pair of brackets the
    // field stays empty.
    const std::size_t open = line.find('['), end = line.rfind(']');
    if (open != std::string::npos && end != std::string::npos && end > open)
      s->sourceVolumeMountPoints = line.substr(open + 1, end - open - 1);
  } else if (StartsWith(line, "   - Creation Time: ")) {
    std::uint64_t time = 0;
    if (ParseListingTime(AfterColon(line, 1), &time)) s->creationTime = time;
  } else if (StartsWith(line, "   - Shadow copy device name: \\\\?\\GLOBALROOT\\Device\\")) {
    s->shadowCopyDeviceName = line.substr(line.find('\\'));
    // The number follows "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy", which is 46 characters
    // long, so a name ending in "ShadowCopy12" gives 12. A name of 46 characters or fewer gives 0,
    // and cluster shared volumes get -1.
    if (s->shadowCopyDeviceName.find("\\\\?\\GLOBALROOT\\Device\\CSV{") != std::string::npos)
      s->shadowCopyNumber = -1;
    else
      s->shadowCopyNumber = s->shadowCopyDeviceName.size() > 46 ? LeadingDecimal(s->shadowCopyDeviceName.substr(46)) : 0;
  } else if (StartsWith(line, "   - Originating machine: ")) {
    s->originatingMachine = AfterColon(line, 1);
  } else if (StartsWith(line, "   - Service machine: ")) {
    s->serviceMachine = AfterColon(line, 1);
  } else if (StartsWith(line, "   - Exposed ")) {
    s->exposed = 1;
    s->exposedName = AfterColon(line, 1);
  } else if (StartsWith(line, "   - Not Exposed")) {
    s->exposed = 0;
    s->exposedName.clear();
  } else if (StartsWith(line, "   - Provider id: {")) {
    s->providerId = BraceSpan(line);
    // The cast to unsigned char is required: tolower is undefined for negative char values.
    for (char& c : s->providerId) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  } else if (StartsWith(line, "   - Attributes:  ")) {
    // The prefix includes two blanks after the colon, hence the skip of 2. This is the only line
    // that ends a record.
    s->attributes = AttributeBits(AfterColon(line, 2));
    return true;
  }
  return false;
}

}  // namespace

std::string BraceSpan(const std::string& text) {
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  return text.substr(open, close - open + 1);
}

bool ReadListingLine(std::istream& in, std::string* line) {
  // A last line without a line end is still delivered; false comes only when nothing is left to
  // read.
  if (!std::getline(in, *line)) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

std::int32_t LeadingDecimal(const std::string& text, bool* valid) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  long long value = 0;
  bool digits = false, inRange = true;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    digits = true;
    value = value * 10 + (text[at] - '0');
    // Capping keeps a long run of digits from overflowing. The cap itself is not yet out of range
    // here, because "-2147483648" is valid; without the minus sign the check after the loop
    // refuses it.
    if (value > 2147483648LL) inRange = false, value = 2147483648LL;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) inRange = false;
  if (valid) *valid = digits && inRange;
  if (!digits || !inRange) return 0;
  return static_cast<std::int32_t>(value);
}

bool ParseListingTime(const std::string& text, std::uint64_t* fileTime) {
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  // %n stores how many characters were read and is not counted in the result, so six means every
  // number was found. "1/2/2024 3:04:05 PM" sets used to 16 and leaves " PM".
  if (std::sscanf(text.c_str(), "%d/%d/%d %d:%d:%d%n", &month, &day, &year, &hour, &minute, &second, &used) != 6)
    return false;
  std::string rest = text.substr(static_cast<std::size_t>(used));
  while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  while (!rest.empty() && rest.back() == ' ') rest.pop_back();
  if (rest == "AM" || rest == "PM") {
    if (hour < 1 || hour > 12) return false;
    // 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes 15.
    hour = hour % 12 + (rest == "PM" ? 12 : 0);
  } else if (!rest.empty()) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1601 || year > 9999 || hour > 23 || minute > 59 ||
      second > 59)
    return false;
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm takes the fields as UTC, so the time zone of the running process plays no part; the
  // bias is applied separately below.
  const std::int64_t local = static_cast<std::int64_t>(timegm(&t));
  std::int32_t bias = 0;
  winsim::WinError error = 0;
  // An unreadable bias counts as 0: the local time is then taken as UTC.
  if (!winsim::GetTimeZoneBias(&bias, &error)) bias = 0;
  // The bias is in minutes: 300 adds 18000 seconds, so 12:00 local becomes 17:00 UTC.
  const std::int64_t utc = local + static_cast<std::int64_t>(bias) * 60;  // UTC = local + bias
  // FILETIME counts 100 ns steps from 1601, which lies 11644473600 seconds before the Unix epoch.
  const std::int64_t ticks = (utc + 11644473600LL) * 10000000LL;
  // The first hours of 1601 with a negative bias fall before that start and cannot be stored
  // unsigned.
  if (ticks < 0) return false;
  *fileTime = static_cast<std::uint64_t>(ticks);
  return true;
}

void ParseSnapshotListing(std::istream& in, std::vector<SnapshotInfo>* out) {
  bool inRecord = false;
  SnapshotInfo record;
  auto open = [&](const std::string& line) {
    // Starts from defaults, so no field of the previous record carries over.
    record = SnapshotInfo{};
    record.snapshotId = BraceSpan(line.substr(0, line.size() - 1));
    inRecord = true;
  };
  for (std::string line; ReadListingLine(in, &line);) {
    if (line.size() < 2) continue;
    const bool opening = StartsWith(line, "* SNAPSHOT ID = {");
    // Lines before the first opening line, or between a finished record and the next opening, are
    // skipped.
    if (!inRecord) {
      if (opening) open(line);
      continue;
    }
    if (opening) {  // the record before had no Attributes line: it ends here
      out->push_back(record);
      open(line);
      continue;
    }
    if (ApplyRecordLine(line, &record)) {
      out->push_back(record);
      inRecord = false;
    }
  }
  // A listing that breaks off inside a record still yields what was read of it.
  if (inRecord) out->push_back(record);
}
