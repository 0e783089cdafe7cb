// The system's URL download (URLDownloadToFileW and DeleteUrlCacheEntryW): a plain HTTP/1.0 GET of an
// http URL into a file. There is no cache, so removing an entry does nothing. The bind-status
// callback is reduced to its progress report, which may abort the download. A test can script the
// results of the next calls. Functions only; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace winsim::urlmon {

inline constexpr std::int32_t kSOk = 0;
inline constexpr std::int32_t kEAbort = static_cast<std::int32_t>(0x80004004);
inline constexpr std::int32_t kEOutOfMemory = static_cast<std::int32_t>(0x8007000E);
inline constexpr std::int32_t kInetEInvalidUrl = static_cast<std::int32_t>(0x800C0002);
inline constexpr std::int32_t kInetECannotConnect = static_cast<std::int32_t>(0x800C0004);
inline constexpr std::int32_t kInetEResourceNotFound = static_cast<std::int32_t>(0x800C0005);
inline constexpr std::int32_t kInetEDownloadFailure = static_cast<std::int32_t>(0x800C0008);
inline constexpr std::int32_t kInetEUnknownProtocol = static_cast<std::int32_t>(0x800C000D);

// BINDF_GETNEWESTVERSION: always fetched anew (the only behaviour here).
inline constexpr std::uint32_t kBindGetNewestVersion = 16;

// Told the bytes received so far after each read; returning false aborts the download (E_ABORT).
using DownloadProgress = std::function<bool(std::uint64_t received)>;

// Fetches `url` into `file` (Windows form or host path; replaced when it exists). A failed download
// leaves no file behind. Results: S_OK, INET_E_* for the URL, the connection and the answer (a
// status other than 200 included), E_ABORT when `progress` stopped it.
std::int32_t URLDownloadToFile(std::wstring_view url, std::wstring_view file, std::uint32_t flags,
                               const DownloadProgress& progress = {});

// True: there is no cache to remove the URL from.
bool DeleteUrlCacheEntry(std::wstring_view url);

// Test seam: the next calls of URLDownloadToFile return these results in turn, without a request.
void ScriptDownloadResults(std::vector<std::int32_t> results);

}  // namespace winsim::urlmon
