/*
 * Downloads one http resource into a file over a non-blocking socket. URLDownloadToFile first
 * hands out a scripted result if one is queued; otherwise it parses the URL, opens the target, and
 * lets Fetch connect, send the request, read the head and copy the body. The helpers pair socket
 * calls with a poll, so a silent peer ends in a timeout. The only state shared between calls is
 * the scripted queue and its mutex.
 */
#include "winsim/urlmon/url_download.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "winsim/files/file_system.h"
#include "winsim/files/unique_fd.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/text/utf.h"

namespace winsim::urlmon {

namespace {

// Applies to each address tried, so a host with several unresponsive addresses can take a multiple
// of this.
constexpr int kConnectTimeoutMs = 30000;
// Limits one wait for the socket, not the whole transfer: a slow download goes on as long as bytes
// keep arriving.
constexpr int kIdleTimeoutMs = 60000;
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// Guards scripted.
std::mutex scriptLock;
std::deque<std::int32_t> scripted;

// The defaults stand when the URL leaves a part out. An IPv6 host is held without its brackets.
struct HttpUrl {
  std::string host;
  std::string port = "80";
  std::string path = "/";
};

std::optional<HttpUrl> ParseHttpUrl(std::string_view url, std::int32_t* failure) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || url.find("://") == std::string_view::npos) {
    *failure = kInetEInvalidUrl;
    return std::nullopt;
  }
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) {
      *failure = kInetEUnknownProtocol;
      return std::nullopt;
    }
  }
  url.remove_prefix(scheme.size());
  HttpUrl parts;
  const std::size_t slash = url.find('/');
  // Without a slash the count is npos, so the whole rest is the authority and the path stays "/".
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) parts.path = std::string(url.substr(slash));
  // A bracketed IPv6 literal contains colons itself, so the port is looked for only after the
  // bracket: "[::1]:8080" gives host "::1" and leaves ":8080".
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      *failure = kInetEInvalidUrl;
      return std::nullopt;
    }
    parts.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') {
      *failure = kInetEInvalidUrl;
      return std::nullopt;
    }
  } else {
    parts.host = std::string(authority.substr(0, authority.find(':')));
    authority.remove_prefix(parts.host.size());
  }
  if (!authority.empty()) {
    parts.port = std::string(authority.substr(1));
    if (parts.port.empty() || parts.port.find_first_not_of("0123456789") != std::string::npos) {
      *failure = kInetEInvalidUrl;
      return std::nullopt;
    }
  }
  // Host and path are pasted into the request text, where a space would split the request line and
  // a line break would start a new header.
  if (parts.host.empty() || parts.path.find_first_of("\r\n ") != std::string::npos ||
      parts.host.find_first_of("\r\n /") != std::string::npos) {
    *failure = kInetEInvalidUrl;
    return std::nullopt;
  }
  return parts;
}

// True also when poll reports an error or hang-up, so the caller's next socket call has to tell
// success from failure. A signal restarts the wait with the full timeout.
bool WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

UniqueFd Connect(const HttpUrl& url) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0) return UniqueFd();
  UniqueFd socket;
  // Tries the resolved addresses in the resolver's order and stops at the first that connects.
  for (addrinfo* a = found; a != nullptr && !socket.valid(); a = a->ai_next) {
    UniqueFd candidate(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!candidate.valid()) continue;
    if (::connect(candidate.get(), a->ai_addr, a->ai_addrlen) != 0) {
      // A non-blocking connect normally returns EINPROGRESS; the socket turns writable once the
      // attempt is decided.
      if (errno != EINPROGRESS || !WaitFor(candidate.get(), POLLOUT, kConnectTimeoutMs)) continue;
      int error = 0;
      socklen_t length = sizeof error;
      // Writable does not mean connected: a refused attempt also wakes the poll, and SO_ERROR
      // holds its outcome.
      if (::getsockopt(candidate.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) continue;
    }
    socket = std::move(candidate);
  }
  ::freeaddrinfo(found);
  return socket;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!WaitFor(fd, POLLOUT, kIdleTimeoutMs)) return false;
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it SIGPIPE
    // could end the process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// One read: the bytes got, 0 at the end of the stream, -1 on failure or a stall.
ssize_t ReceiveSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    if (!WaitFor(fd, POLLIN, kIdleTimeoutMs)) return -1;
    const ssize_t got = ::recv(fd, buffer, size, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got;
  }
}

std::string LowerCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An absent contentLength means that the end of the stream marks the end of the body.
struct Head {
  int status = 0;
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
};

std::optional<Head> ParseHead(std::string_view head) {
  Head parsed;
  std::size_t end = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, end);
  if (statusLine.substr(0, 5) != "HTTP/") return std::nullopt;
  const std::size_t blank = statusLine.find(' ');
  // Three characters must follow the blank: "HTTP/1.0 200" has the blank at 8 and a size of 12,
  // just enough.
  if (blank == std::string_view::npos || statusLine.size() < blank + 4) return std::nullopt;
  const std::string code(statusLine.substr(blank + 1, 3));
  if (code.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  parsed.status = std::atoi(code.c_str());
  // The caller cuts off the closing blank line, so the last header has no CRLF; it is still
  // handled, with end at npos, before the loop stops.
  while (end != std::string_view::npos) {
    head.remove_prefix(end + 2);
    end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = LowerCopy(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "content-length") {
      // Nineteen digits at most always fit in 64 bits, so the conversion cannot overflow.
      if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
      parsed.contentLength = std::strtoull(std::string(value).c_str(), nullptr, 10);
    } else if (name == "transfer-encoding" && LowerCopy(value) != "identity") {
      // Set for any coding but identity, not just chunked; Fetch refuses such answers because it
      // writes the body as received.
      parsed.chunked = true;
    }
  }
  return parsed;
}

// The download proper, into the open file.
std::int32_t Fetch(const HttpUrl& url, int file, const DownloadProgress& progress) {
  UniqueFd socket = Connect(url);
  if (!socket.valid()) return kInetECannotConnect;
  const std::string hostHeader = url.port == "80" ? url.host : url.host + ":" + url.port;
  // HTTP/1.0 with Connection: close lets a server without a Content-Length mark the end of the
  // body by closing.
  const std::string request = "GET " + url.path + " HTTP/1.0\r\nHost: " + hostHeader +
                              "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  if (!SendAll(socket.get(), request)) return kInetECannotConnect;

  std::string received;
  std::size_t headEnd = std::string::npos;
  char buffer[16384];
  // Searches all the bytes so far, so a terminator split between two reads is found.
  while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
    if (received.size() > kMaxHeadBytes) return kInetEDownloadFailure;
    const ssize_t got = ReceiveSome(socket.get(), buffer, sizeof buffer);
    if (got <= 0) return kInetEDownloadFailure;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  const std::optional<Head> head = ParseHead(std::string_view(received).substr(0, headEnd));
  if (!head || head->chunked) return kInetEDownloadFailure;
  if (head->status == 404 || head->status == 410) return kInetEResourceNotFound;
  // Redirects are not followed; a 302 ends here as a failure.
  if (head->status != 200) return kInetEDownloadFailure;

  FileSystem& files = CurrentFileSystem();
  // The last read of the head may already have brought part of the body. The view points into
  // received, later into buffer, so it must be written out before the next read.
  std::string_view pending = std::string_view(received).substr(headEnd + 4);
  std::uint64_t total = 0;
  for (;;) {
    // Drops bytes beyond the announced length: with length 10, total 8 and 5 pending, 2 are kept.
    // Thus total never passes the length and the subtraction cannot wrap.
    if (head->contentLength && total + pending.size() > *head->contentLength)
      pending = pending.substr(0, static_cast<std::size_t>(*head->contentLength - total));
    if (!pending.empty()) {
      if (WriteAll(files, file, pending.data(), pending.size()) != 0) return kInetEDownloadFailure;
      total += pending.size();
      // Asked after the write, and before the completion check, so a refusal on the last piece
      // still aborts.
      if (progress && !progress(total)) return kEAbort;
    }
    // Checked before reading, so a length of 0 finishes at once and a complete body does not wait
    // for the server to close.
    if (head->contentLength && total == *head->contentLength) return kSOk;
    const ssize_t got = ReceiveSome(socket.get(), buffer, sizeof buffer);
    if (got < 0) return kInetEDownloadFailure;
    // With an announced length, an early end means a truncated body; without one it is the normal
    // finish.
    if (got == 0) return head->contentLength ? kInetEDownloadFailure : kSOk;
    pending = std::string_view(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::int32_t URLDownloadToFile(std::wstring_view url, std::wstring_view file, std::uint32_t, const DownloadProgress& progress) {
  {
    // The lock covers only this block, so real downloads do not hold each other up. A scripted
    // result leaves the target file untouched and progress uncalled.
    std::lock_guard<std::mutex> lock(scriptLock);
    if (!scripted.empty()) {
      const std::int32_t result = scripted.front();
      scripted.pop_front();
      return result;
    }
  }
  std::string narrowUrl;
  std::optional<std::filesystem::path> target;
  try {
    narrowUrl = WideToUtf8(url);
    target = ResolveWindowsPath(WideToUtf8(file));
  } catch (const TextCodecError&) {
    return kInetEInvalidUrl;
  }
  std::int32_t failure = kInetEInvalidUrl;
  const std::optional<HttpUrl> parts = ParseHttpUrl(narrowUrl, &failure);
  if (!parts) return failure;
  if (!target) return kInetEDownloadFailure;

  FileSystem& files = CurrentFileSystem();
  UniqueFd out;
  OpenOptions options;
  options.access = FileAccess::write;
  options.create = true;
  options.truncate = true;
  // Truncates before connecting, so an existing file's contents are lost even if the connection
  // then fails.
  if (files.Open(target->string(), options, &out) != 0) return kInetEDownloadFailure;
  const std::int32_t result = Fetch(*parts, out.get(), progress);
  // Closed by hand because a failing close must count as a failed download; release keeps out from
  // closing the descriptor again.
  const int closed = files.Close(out.release());
  if (result == kSOk && closed == 0) return kSOk;
  files.Unlink(target->string());
  return result == kSOk ? kInetEDownloadFailure : result;
}

bool DeleteUrlCacheEntry(std::wstring_view) { return true; }

void ScriptDownloadResults(std::vector<std::int32_t> results) {
  std::lock_guard<std::mutex> lock(scriptLock);
  // Replaces results still queued from an earlier call; an empty vector brings back real
  // downloads.
  scripted.assign(results.begin(), results.end());
}

}  // namespace winsim::urlmon
