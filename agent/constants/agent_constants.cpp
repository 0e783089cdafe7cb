/*
 * Joins the writer-listing options and judges a writer's health by case-sensitive comparison.
 */
#include "agent/constants/agent_constants.h"

std::wstring WriterListingOptions(bool secondTry, int readerFormat) {
  std::wstring options(SnapshotToolStrings.textFormatOption);
  if (secondTry) options += SnapshotToolStrings.secondTryOption;
  // Each option text brings its own leading space, so plain appending is enough: true and 3 give "
  // -tf -iwgf -wm3".
  options += readerFormat == 3 ? SnapshotToolStrings.metadataMode3Option : SnapshotToolStrings.metadataMode2Option;
  return options;
}

bool IsWriterHealthy(std::wstring_view lastError, std::wstring_view state) {
  return lastError == SnapshotToolStrings.healthyLastError &&
         (state == SnapshotToolStrings.stableState ||
          state.find(SnapshotToolStrings.waitingStatePart) != std::wstring_view::npos);
}
