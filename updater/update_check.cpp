/*
 * Finds out whether a newer agent build is offered, and downloads, checks and installs it.
 * CheckForUpdate drives the run: the configuration names two sources, each source's version file
 * is fetched, and the higher number is compared with the installed one in the registry. Only then
 * is the package downloaded, its signature and build stamp checked, and msiexec started. The steps
 * hand data on through files in the updater's folder, so each file must be completely written and
 * closed before the next step reads it. Helpers report failure by their return value, and
 * CheckForUpdate decides whether that ends the run.
 */
#include "updater/update_check.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <streambuf>

#include "common/config/setting_names.h"
#include "common/format/win_format.h"
#include "common/http/http_requestor.h"
#include "common/logging/log_manager.h"
#include "common/processes/run_command.h"
#include "common/registry/registry_access.h"
#include "common/text/text_convert.h"
#include "common/util/file_helpers.h"
#include "common/util/text_helpers.h"
#include "updater/crt_numbers.h"
#include "winsim/files/file_system.h"
#include "winsim/installer/installer.h"
#include "winsim/messages/system_error.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/trust/trust.h"
#include "winsim/urlmon/url_download.h"

using voduzo::EscapeOutsideText;

namespace {

constexpr unsigned kRequestTimeoutSeconds = 180;
// The largest 64-bit number has 20 decimal digits, so it fits with two bytes to spare; anything
// further in a version file is not read.
constexpr std::size_t kVersionBytes = 22;
constexpr std::size_t kConfigReadSize = 4096;
// A PEM certificate is a few KiB; a larger file is not one.
constexpr std::size_t kMaxCertificateFileBytes = 1024 * 1024;

CLogManager& Log() { return CLogManager::GetInstance(); }

// A path that does not resolve and one whose conversion throws both give nullopt, so callers have
// a single failure to handle.
std::optional<std::string> HostPath(const std::wstring& path) {
  try {
    std::optional<std::filesystem::path> host = winsim::ResolveWindowsPath(WideToUtf8(path));
    if (host) return host->string();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Opens an existing file; the Win32 error of a failure.
std::uint32_t OpenExisting(const std::wstring& path, winsim::FileAccess access, winsim::UniqueFd* file) {
  const std::optional<std::string> host = HostPath(path);
  if (!host) return winsim::kErrorInvalidName;
  winsim::OpenOptions options;
  options.access = access;
  const int err = winsim::CurrentFileSystem().Open(*host, options, file);
  return err == 0 ? 0 : winsim::Win32ErrorFromErrno(err);
}

// The result is dropped on purpose: the file is often not there, and a failed delete must not
// change the outcome of the check.
void DeleteQuietly(const std::wstring& path) {
  if (const std::optional<std::string> host = HostPath(path)) (void)winsim::CurrentFileSystem().Unlink(*host);
}

// Up to `limit` bytes of the open file from its start.
std::optional<std::string> ReadUpTo(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[kConfigReadSize];
  // Reads may come back short, so the loop continues at the offset already reached. With a limit
  // of 22 and a 12-byte file, the first pass asks for 22 and gets 12, the second asks for 10, gets
  // 0 and stops. A longer file is cut at the limit without an error.
  while (bytes.size() < limit) {
    std::size_t done = 0;
    const std::size_t want = std::min(sizeof buffer, limit - bytes.size());
    if (winsim::CurrentFileSystem().ReadAt(fd, buffer, want, bytes.size(), &done) != 0) return std::nullopt;
    if (done == 0) break;
    bytes.append(buffer, done);
  }
  return bytes;
}

// Each byte one character, as the configuration reader takes its texts.
std::wstring BytesToWide(std::string_view bytes) {
  std::wstring text;
  // The step through unsigned char keeps bytes above 0x7F from being sign-extended: 0xE9 becomes
  // character 0xE9, not a negative value.
  for (char c : bytes) text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return text;
}

// The download's file through the file seam. Refuses every byte once more than the cap would have
// been written, or once a write failed, so the stream writing through it fails.
class DownloadBuffer : public std::streambuf {
 public:
  DownloadBuffer(int fd, std::uint64_t maxBytes) : fd_(fd), maxBytes_(maxBytes) {}
  bool failed() const { return failed_; }

 protected:
  // Returning fewer bytes than offered makes the ostream set its bad state, which is how the
  // body's reader learns that writing has stopped.
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    if (failed_ || count <= 0) return failed_ ? 0 : count;
    const auto size = static_cast<std::uint64_t>(count);
    // `written_` never exceeds `maxBytes_`, so the subtraction cannot wrap, whereas adding `size`
    // to `written_` could. With a cap of 10 and 8 written, a block of 3 is refused whole, while a
    // block of 2 still fits.
    if (size > maxBytes_ - written_ ||
        winsim::WriteAll(winsim::CurrentFileSystem(), fd_, data, static_cast<std::size_t>(count)) != 0) {
      failed_ = true;
      return 0;
    }
    written_ += size;
    return count;
  }
  // No put area is set up, so single characters arrive here and go through xsputn, under the same
  // cap and failure flag. An eof argument writes nothing and reports success.
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

 private:
  int fd_;
  std::uint64_t maxBytes_;
  std::uint64_t written_ = 0;
  bool failed_ = false;
};

// The DER form of the first certificate in a PEM file; empty when there is none.
std::string CertificateDerFromPem(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the string must outlive it. The
  // caller's size limit keeps the length within an int.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {};
  // A null pointer makes i2d_X509 allocate the output itself, which must then be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  if (length <= 0) return {};
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

std::wstring ChosenSourceText(bool fromUpdateUrl, const std::wstring& server, const std::wstring& updateUrl) {
  return EscapeOutsideText(fromUpdateUrl ? updateUrl : server);
}

}  // namespace

// _Exit runs no destructors or atexit handlers and need not flush stdio, so open streams are
// flushed first. Cleanup held by objects in the callers does not happen either.
void ExitProcessNow(int exitCode) {
  std::fflush(nullptr);
  // Nothing else of the process runs on: the service manager sees the process end, as after an
  // ExitProcess in the middle of the worker.
  std::_Exit(exitCode);
}

// The outputs are assigned as lines are read, so they may already hold values when false is
// returned; use them only on true. A repeated key takes its last value. A server key with an empty
// value still counts as found, and CheckForUpdate rejects that case itself.
bool ReadUpdaterConfig(const std::wstring& path, std::wstring& server, std::wstring& updateUrl) {
  winsim::UniqueFd file;
  if (const std::uint32_t err = OpenExisting(path, winsim::FileAccess::readWrite, &file)) {
    Log().LogError(kLogToFile, L"Error opening configuration file: %ls : %d \r\n", path, static_cast<int>(err));
    return false;
  }
  bool found = false;
  std::string pending;
  std::uint64_t offset = 0;
  char buffer[kConfigReadSize];
  auto takeLine = [&](std::string line) {
    TrimString(line);
    const std::size_t hash = line.find('#');
    // The comment is cut before the key and value are split, so no value can contain '#'. For
    // example, "UPDATE_URL = abc # x" becomes key "UPDATE_URL" and value "abc", stored as "abc/".
    if (hash != std::string::npos) line.erase(hash);
    if (line.starts_with('[')) return;
    TrimString(line);
    const std::size_t equals = line.find('=');
    if (line.empty() || equals == std::string::npos) return;
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    TrimString(key);
    TrimString(value);
    if (key == setting::kServer) {
      server = BytesToWide(value);
      found = true;
    } else if (key == setting::kLegacyLogging) {
      if (!Log().fileLog()) Log().EnableFileLog();
    } else if (key == "UPDATE_URL") {
      // File names are appended directly to this text later, so it has to end in a slash. An empty
      // value stays empty instead of turning into "/".
      if (!value.empty() && value.back() != '/') value.push_back('/');
      updateUrl = BytesToWide(value);
    }
  };
  for (;;) {
    std::size_t done = 0;
    if (const int error = winsim::CurrentFileSystem().ReadAt(file.get(), buffer, sizeof buffer, offset, &done)) {
      // A file read in part could give a cut SERVER line: an address that is not the appliance's.
      Log().LogError(kLogToFile, L"Error reading configuration file: %ls : %d \r\n", path,
                     static_cast<int>(winsim::Win32ErrorFromErrno(error)));
      return false;
    }
    if (done == 0) break;
    offset += done;
    // `pending` carries an unfinished line over to the next read, so a line crossing the 4096-byte
    // boundary is parsed whole.
    pending.append(buffer, done);
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      takeLine(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  // The last line may lack a newline and would otherwise be lost.
  if (!pending.empty()) takeLine(pending);
  if (!found) {
    Log().LogError(kLogToFile, L"Error finding server ip inside configuration file: %ls \r\n", path);
    return false;
  }
  return true;
}

// Nothing is written to `out` before the status is known to be 200, so an error page never ends up
// in the target file. A false result can still leave part of a body in `out`.
bool downloadFile(const std::string& url, std::ostream& out) {
  Log().LogVerbose(kLogToFile, L"downloadFile(): creating asio service.\r\n");
  // Declared before the requestor that uses it, so it is destroyed after it.
  boost::asio::io_context io;
  std::unique_ptr<HTTPRequestor> requestor = HTTPRequestor::Create(url, io);
  if (!requestor) return false;
  HttpRequest request;
  request.method = "GET";
  // HTTP/1.0 has no chunked transfer encoding, and "Connection: close" asks the server to end the
  // connection after the response.
  request.version = "HTTP/1.0";
  request.headers = {{"Accept", "*/*"}, {"Connection", "close"}};
  const std::optional<HttpResponse> response = requestor->Perform(request, kRequestTimeoutSeconds);
  if (!response) return false;
  if (!response->httpVersion.starts_with("HTTP/")) {
    Log().LogError(kLogToFile, L"downloadFile(): invalid response.\r\n");
    return false;
  }
  if (response->statusCode != 200) return false;
  return requestor->ReadBody(out);
}

bool DownloadFileLegacy(const std::wstring& url, const std::wstring& target, std::uint64_t maxBytes) {
  namespace urlmon = winsim::urlmon;
  // Dropping the cache entry and asking for the newest version both serve to get the server's
  // current file, since an old cached version file would hide an update.
  urlmon::DeleteUrlCacheEntry(url);
  const std::int32_t result = urlmon::URLDownloadToFile(url, target, urlmon::kBindGetNewestVersion,
                                                        [maxBytes](std::uint64_t received) { return received <= maxBytes; });
  if (result == urlmon::kSOk) return true;
  if (result == urlmon::kEOutOfMemory) {
    Log().LogInfo(kLogToFile,
                  L"Error while downloading file: The buffer length is invalid, or there is insufficient memory to "
                  L"complete the operation \r\n");
  } else if (result == urlmon::kInetEDownloadFailure) {
    Log().LogInfo(kLogToFile, L"Error while downloading file: The specified resource or callback interface was invalid \r\n");
  } else {
    Log().LogInfo(kLogToFile, L"Error while downloading file: Maybe Updater cannot reach %s \r\n", EscapeOutsideText(url));
  }
  return false;
}

bool DownloadFile(const std::wstring& url, const std::wstring& target, std::uint64_t maxBytes) {
  Log().LogInfo(kLogToFile, L"DownloadFile(): Downloading \"%ls\" to \"%ls\"\r\n", EscapeOutsideText(url), target);
  bool done = false;
  {
    // This scope closes the file before the fallback below writes to the same target.
    winsim::UniqueFd file;
    const std::optional<std::string> host = HostPath(target);
    winsim::OpenOptions options;
    options.access = winsim::FileAccess::write;
    options.create = true;
    options.truncate = true;
    if (host && winsim::CurrentFileSystem().Open(*host, options, &file) == 0) {
      DownloadBuffer buffer(file.get(), maxBytes);
      std::ostream out(&buffer);
      // The explicit close is part of success, because a write error may only show up there.
      // `release` hands the descriptor over so that UniqueFd does not close it a second time; if
      // an earlier condition fails, UniqueFd still closes it.
      done = downloadFile(LogBytes(url), out) && !buffer.failed() &&
             winsim::CurrentFileSystem().Close(file.release()) == 0;
    }
  }
  if (done) {
    Log().LogVerbose(kLogToFile, L"DownloadFile(): File downloaded.\r\n");
    return true;
  }
  Log().LogError(kLogToFile, L"DownloadFile(): Retry download using old method.\r\n");
  // The old method fetches the whole file again under the same cap, so a body that was too large
  // the first time is not accepted here either.
  return DownloadFileLegacy(url, target, maxBytes);
}

// `version` changes only on success. The file is opened for reading and writing, so one that
// cannot be written counts as a failure too.
bool ReadVersionFile(const std::wstring& path, std::uint64_t& version) {
  winsim::UniqueFd file;
  if (const std::uint32_t err = OpenExisting(path, winsim::FileAccess::readWrite, &file)) {
    Log().LogInfo(kLogToFile, L"Error getting version from file: %ls : %d \r\n", path, static_cast<int>(err));
    return false;
  }
  const std::optional<std::string> bytes = ReadUpTo(file.get(), kVersionBytes);
  if (!bytes) return false;
  const std::optional<std::uint64_t> number = ParseCrtUnsigned(*bytes, 64);
  if (!number) return false;
  version = *number;
  return true;
}

// A path in the registry replaces the default file beside the updater.
std::wstring PublisherCertificatePath(const std::wstring& updaterPath) {
  const std::wstring configured = ReadRegistryString(kAgentRegistryKey, L"UPDATE_PUBLISHER_CERT");
  return configured.empty() ? updaterPath + L"publisher.pem" : configured;
}

bool VerifyPackageSignature(const std::wstring& path, const std::wstring& publisherCertificate) {
  // The pin first: without it no package is acceptable, whoever signed it.
  std::string pinned;
  {
    winsim::UniqueFd file;
    if (OpenExisting(publisherCertificate, winsim::FileAccess::read, &file) == 0)
      if (std::optional<std::string> pem = ReadUpTo(file.get(), kMaxCertificateFileBytes)) pinned = CertificateDerFromPem(*pem);
  }
  if (pinned.empty()) {
    Log().LogError(kLogToFile, L"The publisher certificate %ls could not be read; no package is accepted \r\n",
                   publisherCertificate);
    return false;
  }
  std::string signer;
  const std::int32_t trust = winsim::trust::VerifyFileSignature(path, &signer);
  if (trust != winsim::trust::kTrustSuccess) {
    Log().LogError(kLogToFile, L"The package's signature does not verify: (0x%08lx) \r\n", static_cast<std::uint32_t>(trust));
    return false;
  }
  // A valid chain only shows that some trusted CA issued the signer. Comparing the whole DER form
  // narrows this to one certificate: another from the same CA with the same common name is
  // refused, and so is a renewed one until the pinned file is replaced.
  if (signer != pinned) {
    Log().LogError(kLogToFile, L"The package is not signed by the publisher certificate %ls \r\n", publisherCertificate);
    return false;
  }
  return true;
}

// `stamp` is written only on success. The value comes from inside the package, so it means
// something only after VerifyPackageSignature has accepted the same file.
bool ReadPackageBuildStamp(const std::wstring& path, std::uint64_t& stamp) {
  std::string text;
  const winsim::WinError err = winsim::installer::GetPackageProperty(path, "BUILD_STAMP", &text);
  if (err != 0) {
    Log().LogError(kLogToFile, L"The package's build stamp cannot be read: (0x%08lx) \r\n", err);
    return false;
  }
  const std::optional<std::uint64_t> number = ParseCrtUnsigned(text, 64);
  if (!number) {
    Log().LogError(kLogToFile, L"The package's build stamp is not a number: %S \r\n", EscapeOutsideText(text));
    return false;
  }
  stamp = *number;
  return true;
}

int RunInstallerCommand(RunCommand& runner, const std::wstring& program, const std::wstring& arguments) {
  return runner.Run(kRunAllPipes, program, arguments);
}

// Returns 1 only when the configuration gives no usable server. Other endings return 0, including
// failed downloads and refused packages, so the log has to tell them apart. `exitProcess` is
// called only after the installer has been run.
int CheckForUpdate(const std::wstring& updaterPath, const std::wstring& agentPath, const ExitProcessFunction& exitProcess) {
  CLogManager& log = Log();
  RunCommand runner;
  const std::wstring installer = updaterPath + L"agentInstaller.msi";
  const std::wstring remoteFile = updaterPath + L"agentUpdateInfov3_remote.txt";
  const std::wstring localFile = updaterPath + L"agentUpdateInfov3_local.txt";
  // Done before the configuration is read, because the returns just below come before the cleanup
  // object exists and would leave an old package in place.
  DeleteQuietly(installer);
  const std::wstring windowsFolder = GetWindowsDirectoryText().second;

  std::wstring server, updateUrl;
  if (!ReadUpdaterConfig(agentPath + L"rezeze.cfg", server, updateUrl)) return 1;
  if (server.empty()) return 1;

  // Every way out below that installs nothing leaves none of the four files behind.
  struct CleanUp {
    std::wstring files[4];
    // Runs on each return from here on. An empty name marks a file to keep.
    ~CleanUp() {
      for (const std::wstring& f : files)
        if (!f.empty()) DeleteQuietly(f);
    }
  } cleanUp{{remoteFile, localFile, installer, updaterPath + L"agentUpdateInfov3.txt"}};

  const std::wstring applianceBase = L"http://" + server + L"/agent/";
  // Both sources are asked regardless of the other's result, because the choice needs both numbers
  // and one source is enough to go on.
  const bool remoteFetched = DownloadFile(updateUrl + L"agentUpdateInfov3.txt", remoteFile, kVersionFileMaxBytes);
  const bool localFetched = DownloadFile(applianceBase + L"agentUpdateInfov3.txt", localFile, kVersionFileMaxBytes);
  if (!remoteFetched && !localFetched) return 0;

  std::uint64_t remote = 0, local = 0;
  // A source whose file did not come, or does not read, drops out as version 0.
  const bool remoteRead = remoteFetched && ReadVersionFile(remoteFile, remote);
  if (remoteFetched && !remoteRead) {
    remote = 0;
    log.LogInfo(kLogToFile, L"Failed to get remote version from file %s\r\n", remoteFile);
  }
  const bool localRead = localFetched && ReadVersionFile(localFile, local);
  if (localFetched && !localRead) {
    local = 0;
    log.LogInfo(kLogToFile, L"Failed to get local version from file %s\r\n", localFile);
  }
  if (!remoteRead && !localRead) return 0;

  const std::wstring installedText = ReadRegistryString(kAgentRegistryKey, L"AGENT_VERSION");
  if (installedText.empty()) {
    log.LogError(kLogToFile, L"Couldn't get current agent version from registry \r\n");
    return 0;
  }
  const std::optional<std::uint64_t> installed = ParseCrtUnsigned(LogBytes(installedText), 64);
  if (!installed) {
    log.LogInfo(kLogToFile, L"An error occurred while trying to convert local agent version string to an int: %S\r\n",
                EscapeOutsideText(LogBytes(installedText)));
    return 0;
  }

  // On a tie the appliance wins: remote 7 and local 7 give false, so the package comes from the
  // server. Remote 9 with an unread local file compares 9 with 0 and picks the update URL.
  const bool fromUpdateUrl = remote > local;
  const std::uint64_t newest = fromUpdateUrl ? remote : local;
  const std::wstring source = ChosenSourceText(fromUpdateUrl, server, updateUrl);
  // An equal number is no update, so the installed build is not installed again.
  if (newest <= *installed) {
    log.LogInfo(kLogToFile, L"No need to update. Newest version: %llu from %s, our version: %llu \r\n", newest, source,
                *installed);
    return 0;
  }
  log.LogInfo(kLogToFile, L"Needs update. Newest version: %llu from %s, our version: %llu \r\n", newest, source,
              *installed);
  // The package is taken from the source that announced the chosen version, with no second try at
  // the other one.
  const std::wstring installerUrl = (fromUpdateUrl ? updateUrl : applianceBase) + L"agentInstaller.msi";
  if (!DownloadFile(installerUrl, installer)) return 0;

  // The version files are not signed: the package's own stamp, under the verified signature, must
  // be newer, so a forged number cannot bring back an older build.
  std::uint64_t stamp = 0;
  // The && order matters: the stamp is read only from a package whose signature has passed.
  bool acceptable = VerifyPackageSignature(installer, PublisherCertificatePath(updaterPath)) &&
                    ReadPackageBuildStamp(installer, stamp);
  // The comparison is with the installed version, not the announced one. With 100 installed and
  // 105 announced, a package stamped 103 is accepted and one stamped 100 is refused.
  if (acceptable && stamp <= *installed) {
    log.LogError(kLogToFile, L"The package's build stamp %llu is not above our version %llu \r\n", stamp, *installed);
    acceptable = false;
  }
  if (!acceptable) {
    log.LogError(kLogToFile, L"Invalid upgrade package received from server!!\r\n");
    return 0;
  }

  // The full path avoids a search for msiexec.exe through the PATH.
  const std::wstring program = windowsFolder + L"\\system32\\msiexec.exe";
  // The quotes keep a folder name with spaces in one argument. /qn shows no interface and
  // /norestart suppresses a reboot. The log name has no folder, so it is relative to the
  // installer's working directory.
  const std::wstring arguments = L"/i \"" + installer + L"\" /qn /norestart /lv last_update.log";
  const int result = RunInstallerCommand(runner, program, arguments);
  log.LogInfo(kLogToFile, L"Installer output: %S \r\n", EscapeOutsideText(runner.output));
  if (result == 0) log.LogInfo(kLogToFile, L"Installer exited with code %d \r\n", result);
  else log.LogError(kLogToFile, L"Installer exited with code %d \r\n", result);
  for (std::wstring& f : cleanUp.files) f.clear();  // the installer's files stay for its log's sake
  // The exit code is 0 even if the installer failed; its own result is only logged. The return
  // below matters when the supplied function comes back.
  exitProcess(0);
  return 0;
}
