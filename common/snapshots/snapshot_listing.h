// The snapshot tool's listing of every snapshot on the system ("snapshots.txt", its "-q" output), as
// both the agent and Zirovad read it: one record per snapshot, and the small text rules the record
// lines follow (also used by the agent's reader of a set's details file). Plain records and pure
// functions over a stream; safe from any thread.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

struct SnapshotInfo {
  std::string snapshotId;             // "{GUID}"
  std::string shadowCopySetId;        // "{GUID}"
  std::int32_t setSize = 0;           // shadow copies in the set when it was taken
  std::string sourceVolumeName;       // "\\?\Volume{GUID}\"
  std::string sourceVolumeMountPoints;
  std::uint64_t creationTime = 0;     // FILETIME, UTC; 0 when the listing gives none
  std::string shadowCopyDeviceName;
  std::int32_t shadowCopyNumber = 0;  // -1 for a Cluster Shared Volume snapshot
  std::string originatingMachine;
  std::string serviceMachine;
  std::uint32_t exposed = 0;
  std::string exposedName;
  std::string providerId;             // lower case
  std::uint32_t attributes = 0;       // VSS_VOLSNAP_ATTR bits
};

// The attribute words of the listing and their VSS_VOLSNAP_ATTR bits.
struct SnapshotAttributeName {
  const char* name;
  std::uint32_t bit;
};
inline constexpr SnapshotAttributeName kSnapshotAttributeNames[] = {
    {"Transportable", 0x20},  {"No_Auto_Release", 0x8}, {"Persistent", 0x1},
    {"Client_accessible", 0x4}, {"Hardware", 0x10000},  {"No_Writers", 0x10},
    {"Imported", 0x80000},    {"Plex", 0x40000},        {"Differential", 0x20000}};

// Appends each record of the listing to `out`. A record opens at "* SNAPSHOT ID = {" and ends after
// its "Attributes:" line, at the next "* SNAPSHOT ID = {" line (which opens the next record) or at
// the end of the text. Lines may end in LF or CR LF. Creation times are local times of the machine's
// time zone, stored as UTC.
void ParseSnapshotListing(std::istream& in, std::vector<SnapshotInfo>* out);

// The decimal number at the start of `text` (leading blanks, a sign, digits; the rest ignored): 0
// without digits. `valid` (when given) tells whether digits were found within the 32-bit range.
std::int32_t LeadingDecimal(const std::string& text, bool* valid = nullptr);

// "M/D/YYYY h:mm:ss AM" (AM/PM optional: 24-hour time) as local time of the machine's time zone
// (the time zone bias, daylight not counted), converted to a UTC FILETIME; false when unreadable.
bool ParseListingTime(const std::string& text, std::uint64_t* fileTime);

// From the first '{' through the last '}' of `text`; empty when either is missing or out of order.
std::string BraceSpan(const std::string& text);

// Reads one line ended by LF or CR LF (or by the end of the text), without its end.
bool ReadListingLine(std::istream& in, std::string* line);
