// The worker thread that runs object-type and object-name queries for ClassifyHandle, so a query
// that hangs costs only its time-out. Process-wide state behind a mutex; one query at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/processes/open_file_detector.h"

struct QueryRequest {
  std::shared_ptr<winsim::handles::IHandleSource> source;
  // The duplicated handle. When the query is abandoned the worker takes it over (and closes it once
  // its call returns); the field is then kNoHandle and the caller must not close it.
  winsim::handles::Handle duplicate = winsim::handles::kNoHandle;
  std::vector<std::uint8_t>* buffer = nullptr;  // receives the worker's query bytes when answered
  SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX entry;
  std::vector<std::pair<std::wstring, std::wstring>> driveMap;
  bool typeUnknown = false;
  HandleCheckResult result;  // filled by the worker when it answers in time
};

// Whether `text` begins with `prefix`, compared without regard to case (device paths).
bool StartsWithIgnoringCase(const std::wstring& text, const std::wstring& prefix);

// Runs the query on the worker; true when the worker answered within `timeoutMs`.
bool SafeNtQueryObject(QueryRequest& request, std::uint32_t timeoutMs);

// Ends the worker (end of an enumeration): a worker that does not end within about a second is
// abandoned.
void ShutDownQueryWorker();
