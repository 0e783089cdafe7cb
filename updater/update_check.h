// One update check of the updater: reads the appliance's address and the update URL from the agent's
// rezeze.cfg, fetches both version files, compares the newest offered build with AGENT_VERSION and,
// when a source offers a newer one, downloads its installer, checks that the configured publisher
// signed it and that its own build stamp is newer, runs Windows Installer on it and ends the process.
// Runs on the updater's worker thread, one check at a time; every line goes to the current channel.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>

class RunCommand;

// A version file is read for its first 22 bytes; a download of one stops past this many.
inline constexpr std::uint64_t kVersionFileMaxBytes = 64 * 1024;
inline constexpr std::uint64_t kNoDownloadLimit = std::numeric_limits<std::uint64_t>::max();

// Ends the process once the installer has run; tests pass one that records the call and returns,
// and CheckForUpdate then returns 0.
using ExitProcessFunction = std::function<void(int exitCode)>;
void ExitProcessNow(int exitCode);

// `updaterPath` (UP) and `agentPath` (AP) end with a backslash (or are empty). Returns 0 when the
// check ran to its end, 1 when it stopped early; does not return after running the installer.
int CheckForUpdate(const std::wstring& updaterPath, const std::wstring& agentPath,
                   const ExitProcessFunction& exitProcess = ExitProcessNow);

// Fills `server` and `updateUrl` (with a final "/" when not empty) from the file; a LEGACY_LOGGING key
// switches the log file on. False, with an ERROR line, when the file cannot be opened or has no SERVER.
bool ReadUpdaterConfig(const std::wstring& path, std::wstring& server, std::wstring& updateUrl);

// Fetches `url` into `target`: the HTTP client first, the system's URL download as the fallback.
// More than `maxBytes` of body is a failed download in both.
bool DownloadFile(const std::wstring& url, const std::wstring& target, std::uint64_t maxBytes = kNoDownloadLimit);
// One GET through the HTTP client; the body of a 200 answer goes into `out`.
bool downloadFile(const std::string& url, std::ostream& out);
bool DownloadFileLegacy(const std::wstring& url, const std::wstring& target, std::uint64_t maxBytes);

// The number at the start of the file's first 22 bytes.
bool ReadVersionFile(const std::wstring& path, std::uint64_t& version);

// True when the file carries a valid Authenticode signature made with the certificate of the PEM
// file `publisherCertificate`; each refusal logs its reason.
bool VerifyPackageSignature(const std::wstring& path, const std::wstring& publisherCertificate);
// The publisher certificate's file: UPDATE_PUBLISHER_CERT under the agent's key, else
// UP + "publisher.pem".
std::wstring PublisherCertificatePath(const std::wstring& updaterPath);
// The package's BUILD_STAMP property as a build number.
bool ReadPackageBuildStamp(const std::wstring& path, std::uint64_t& stamp);

// Runs the installer with every standard handle on the runner's pipes; the runner's result.
int RunInstallerCommand(RunCommand& runner, const std::wstring& program, const std::wstring& arguments);
