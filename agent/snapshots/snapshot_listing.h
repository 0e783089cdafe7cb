// The snapshot tool's two texts as the agent reads them: the listing of every snapshot on the system
// ("snapshots.txt", the "-q" output) and the details file of one created set ("-script="). Plain
// records and pure functions over a stream or a file; safe from any thread.
#pragma once

#include <climits>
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

struct SnapshotSetInfo {
  std::string setId;
  std::int32_t lowestShadowCopyNumber = INT_MAX;
  std::int32_t highestShadowCopyNumber = 0;
  std::int32_t snapshotLevel = -1;
  std::vector<SnapshotInfo> snapshots;
};

// What a details file says.
struct SnapshotDetails {
  std::string setId;  // empty when the file names none
  std::size_t deviceLines = 0;
  std::int32_t snapshotLevel = -1;
};

// Appends each record of the listing to `out`. A record opens at "* SNAPSHOT ID = {" and ends after
// its "Attributes:" line, at the next "* SNAPSHOT ID = {" line (which opens the next record) or at
// the end of the text. Creation times are local times of the machine's time zone, stored as UTC.
void ParseSnapshotListing(std::istream& in, std::vector<SnapshotInfo>* out);

// Reads a details file; false when it cannot be opened for reading and writing.
bool ReadSnapshotDetailsFile(const std::string& path, SnapshotDetails* details);

// The decimal number at the start of `text` (leading blanks, a sign, digits; the rest ignored): 0
// without digits. `valid` (when given) tells whether digits were found within the 32-bit range.
std::int32_t LeadingDecimal(const std::string& text, bool* valid = nullptr);

// "M/D/YYYY h:mm:ss AM" (AM/PM optional: 24-hour time) as local time of the machine's time zone
// (the time zone bias, daylight not counted), converted to a UTC FILETIME; false when unreadable.
bool ParseListingTime(const std::string& text, std::uint64_t* fileTime);
