/*
 * Keeps provider registrations in process memory and session state in files. Registering and
 * writing reread those files and, where the state differs from what a provider was last told, run
 * its callback first. EventWrite and TraceEvent then turn an enabled provider's event into a JSON
 * record, which Append adds to that provider's log. EnableProvider and DisableProvider replace the
 * session file and then deliver the change to the providers of this process. One lock guards the
 * registrations and the logger table.
 */
#include "winsim/etw/etw.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "winsim/json/json_parse.h"
#include "winsim/paths/machine_root.h"
#include "winsim/paths/state_file.h"
#include "winsim/profile/profile.h"
#include "winsim/text/utf.h"

namespace winsim::etw {
namespace {

using nlohmann::json;

// The defaults mean no session. Deliver compares whole objects, so a change of level or mask alone
// also causes a callback.
struct Session {
  bool enabled = false;
  std::uint8_t level = 0;
  std::uint64_t matchAny = 0;
  std::uint64_t matchAll = 0;
  bool operator==(const Session&) const = default;
};

// Serves both interfaces: legacy selects which callback is used. The write calls decide by
// delivered, the state last handed to the provider.
struct Registration {
  Guid guid;
  bool legacy = false;
  EnableCallback enable = nullptr;
  ControlCallback control = nullptr;
  void* context = nullptr;
  Session delivered;
};

// A legacy control callback receives this in place of the system's WNODE header.
struct LoggerContext {
  // Lives on Deliver's stack, so the buffer a control callback receives is valid only until that
  // callback returns.
  TraceHandle loggerHandle;
};

// Recursive because callbacks run with the lock held and may call back in, for example to
// GetTraceEnableLevel.
std::recursive_mutex g_lock;
std::map<std::uint64_t, Registration> g_registrations;
std::map<TraceHandle, Session> g_loggers;  // legacy logger handle -> its session
// Shared by both interfaces, so a handle belongs to one registration only; starting at 1 leaves 0
// unused.
std::uint64_t g_next = 1;

std::filesystem::path EtwDir() { return StateDir("etw"); }
std::filesystem::path SessionPath(const Guid& g) { return EtwDir() / (GuidText(g) + ".session"); }

// A session file holds one small object; anything unreadable or of the wrong shape is no session.
Session ReadSession(const Guid& g) {
  auto text = ReadWholeFile(SessionPath(g));
  if (!text || !winsim::json::CheckBounds(*text, {.maxBytes = 64 * 1024}).empty()) return {};
  // With exceptions off, malformed text yields a discarded value, which the object test below
  // turns away.
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return {};
  try {
    Session s;
    s.enabled = j.value("enabled", false);
    s.level = j.value("level", 0);
    // Base 0 follows the prefix: "0x10" is 16 and "10" is ten.
    s.matchAny = std::stoull(j.value("match_any", std::string("0")), nullptr, 0);
    s.matchAll = std::stoull(j.value("match_all", std::string("0")), nullptr, 0);
    return s;
  } catch (const std::exception&) {  // a member of another type, a keyword that is not a number
    return {};
  }
}

TraceHandle LoggerHandleFor(const Guid& g) {
  // Computed from the GUID alone, so it needs no table: data1 0xA26009A6 gives 0x6009A6 + 0x10000
  // = 0x6109A6. It is never 0, which GetTraceLoggerHandle returns for a null buffer.
  return 0x10000ull + (static_cast<std::uint64_t>(g.data1) & 0xFFFFFF);
}

// Brings one registration up to the session's current state through its callback.
void Deliver(Registration& r) {
  Session now = ReadSession(r.guid);
  if (now == r.delivered) return;
  // Recorded before the callback runs, so a write made inside it sees the new state and does not
  // trigger the same callback again.
  r.delivered = now;
  if (!r.legacy) {
    if (r.enable)
      r.enable(&r.guid, now.enabled ? kControlEnable : kControlDisable, now.level, now.matchAny, now.matchAll, nullptr,
               r.context);
    return;
  }
  TraceHandle logger = LoggerHandleFor(r.guid);
  // Stored first so that the callback can already query the level and flags of this logger.
  g_loggers[logger] = now;
  LoggerContext ctx{logger};
  if (r.control) r.control(now.enabled ? kWmiEnableEvents : kWmiDisableEvents, r.context, nullptr, &ctx);
}

// Covers every registration, not just the writer's, so one provider's write also brings the others
// up to date.
void DeliverAll() {
  for (auto& [handle, r] : g_registrations) Deliver(r);
}

std::string HexKeyword(std::uint64_t k) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(k));
  return buf;
}

// The size is in bytes. One trailing NUL is dropped: "hi" with its terminator is 6 bytes and gives
// "hi". Invalid text becomes a marker so the event is still recorded.
std::string DecodeUtf16(const void* data, std::uint32_t size) {
  if (data == nullptr) return {};
  std::wstring text;
  try {
    text = Utf16LeBytesToWide(data, size);
  } catch (const TextCodecError&) {
    return "<invalid UTF-16>";
  }
  if (!text.empty() && text.back() == L'\0') text.pop_back();
  return WideToUtf8(text);
}

void Append(const Guid& provider, json record) {
  record["provider"] = GuidText(provider);
  record["pid"] = ::getpid();
  record["tid"] = static_cast<long>(::syscall(SYS_gettid));
  record["time"] = static_cast<long long>(std::time(nullptr));
  std::string line = record.dump() + "\n";
  int fd = ::open(EventLogPath(provider).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  // The record and its newline go out in a single call under the file lock, which keeps lines from
  // several processes apart.
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace

std::string GuidText(const Guid& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

std::optional<Guid> ParseGuid(const std::string& text) {
  Guid g;
  unsigned d2, d3, b[8];
  char close = 0;
  // Eleven hexadecimal fields and the closing character make 12 conversions, so a text without its
  // brace is rejected. The short fields go through unsigned variables because %x writes a full
  // unsigned int.
  if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &g.data1, &d2, &d3, &b[0], &b[1], &b[2],
                  &b[3], &b[4], &b[5], &b[6], &b[7], &close) != 12 ||
      close != '}')
    return std::nullopt;
  g.data2 = static_cast<std::uint16_t>(d2);
  g.data3 = static_cast<std::uint16_t>(d3);
  for (int i = 0; i < 8; ++i) g.data4[i] = static_cast<std::uint8_t>(b[i]);
  return g;
}

std::string EventLogPath(const Guid& provider) { return (EtwDir() / (GuidText(provider) + ".jsonl")).string(); }

std::uint32_t EventRegister(const Guid& providerId, EnableCallback callback, void* context, RegHandle* handle) {
  if (handle == nullptr) return 87;
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  std::uint64_t h = g_next++;
  Registration& r = g_registrations[h];
  r.guid = providerId;
  r.enable = callback;
  r.context = context;
  *handle = h;
  // A session enabled before the provider started is delivered here. The handle is stored first
  // because the callback can run inside this call.
  Deliver(r);
  return 0;
}

std::uint32_t EventWrite(RegHandle handle, const EventDescriptor* d, std::uint32_t count,
                         const EventDataDescriptor* data) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  auto it = g_registrations.find(handle);
  // Both interfaces share one map, so a legacy handle can be found here and has to be refused.
  if (it == g_registrations.end() || it->second.legacy || d == nullptr) return 6;  // ERROR_INVALID_HANDLE
  // Must come before the enabled test, which would otherwise use the state from the previous
  // delivery.
  DeliverAll();
  if (!it->second.delivered.enabled) return 0;  // no session: the event goes nowhere
  json strings = json::array(), sizes = json::array();
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each field is read as UTF-16 text; the sizes array keeps its byte count, terminator
    // included.
    strings.push_back(DecodeUtf16(reinterpret_cast<const void*>(data[i].Ptr), data[i].Size));
    sizes.push_back(data[i].Size);
  }
  Append(it->second.guid, {{"api", "modern"},   {"id", d->Id},         {"version", d->Version},
                           {"channel", d->Channel}, {"level", d->Level}, {"opcode", d->Opcode},
                           {"task", d->Task},   {"keyword", HexKeyword(d->Keyword)}, {"strings", strings},
                           {"sizes", sizes}});
  return 0;
}

std::uint32_t EventUnregister(RegHandle handle) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return g_registrations.erase(handle) ? 0 : 6;
}

std::optional<ModernApi> LookupModernApi() {
  // A profile without this setting counts as having the modern calls.
  if (!profile::Boolean({"modern_event_api"}).value_or(true)) return std::nullopt;
  return ModernApi{&EventRegister, &EventWrite, &EventUnregister};
}

std::uint32_t OsMajorVersion() {
  const std::optional<std::int64_t> major = profile::Integer({"os_major_version"});
  if (major && *major >= 0 && *major <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(*major);
  return 10;
}

std::uint32_t RegisterTraceGuidsW(ControlCallback callback, void* context, const Guid& controlGuid,
                                  std::uint32_t guidCount, TraceGuidRegistration* registrations, const wchar_t*,
                                  const wchar_t*, TraceHandle* registrationHandle) {
  // The callback is required here, unlike in EventRegister: it is how a legacy provider receives
  // its logger handle.
  if (registrationHandle == nullptr || callback == nullptr || (guidCount > 0 && registrations == nullptr)) return 87;
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  std::uint64_t h = g_next++;
  Registration& r = g_registrations[h];
  r.guid = controlGuid;
  r.legacy = true;
  r.control = callback;
  r.context = context;
  *registrationHandle = h;
  Deliver(r);
  return 0;
}

std::uint32_t TraceEvent(TraceHandle loggerHandle, const EventTraceHeader* header) {
  // A smaller Size would make the unsigned subtraction for the field count wrap around.
  if (header == nullptr || header->Size < sizeof(EventTraceHeader)) return 87;
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  DeliverAll();
  const Registration* owner = nullptr;
  // The caller passes a logger handle, not a registration handle, so the owner is found by
  // recomputing each legacy provider's.
  for (const auto& [h, r] : g_registrations)
    if (r.legacy && LoggerHandleFor(r.guid) == loggerHandle) owner = &r;
  // A disabled session is an error here, while EventWrite reports success.
  if (owner == nullptr || !owner->delivered.enabled) return 6;
  Guid eventClass = header->GuidValue;
  // The pointer shares a union with the GUID itself, so the flag decides which of the two is read.
  if (header->Flags & kWnodeFlagUseGuidPtr) eventClass = *reinterpret_cast<const Guid*>(header->GuidPtr);
  json strings = json::array(), sizes = json::array();
  if (header->Flags & kWnodeFlagUseMofPtr) {
    const auto* mof = reinterpret_cast<const MofField*>(header + 1);
    // Size 80 gives (80 - 48) / 16 = 2 fields; a remainder too small for a field is ignored.
    std::size_t n = (header->Size - sizeof(EventTraceHeader)) / sizeof(MofField);
    for (std::size_t i = 0; i < n; ++i) {
      strings.push_back(DecodeUtf16(reinterpret_cast<const void*>(mof[i].DataPtr), mof[i].Length));
      sizes.push_back(mof[i].Length);
    }
  }
  Append(owner->guid, {{"api", "legacy"},
                       {"header_size", header->Size},
                       {"flags", header->Flags},
                       {"class_guid", GuidText(eventClass)},
                       {"class_type", header->ClassType},
                       {"class_level", header->ClassLevel},
                       {"class_version", header->ClassVersion},
                       {"strings", strings},
                       {"sizes", sizes}});
  return 0;
}

std::uint32_t UnregisterTraceGuids(TraceHandle registrationHandle) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return g_registrations.erase(registrationHandle) ? 0 : 6;
}

TraceHandle GetTraceLoggerHandle(void* buffer) {
  return buffer ? static_cast<LoggerContext*>(buffer)->loggerHandle : 0;
}

std::uint8_t GetTraceEnableLevel(TraceHandle loggerHandle) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  auto it = g_loggers.find(loggerHandle);
  return it == g_loggers.end() ? 0 : it->second.level;
}

std::uint32_t GetTraceEnableFlags(TraceHandle loggerHandle) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  auto it = g_loggers.find(loggerHandle);
  // Legacy flags have 32 bits, so the upper half of the mask is dropped: 0x100000001 becomes 1.
  return it == g_loggers.end() ? 0 : static_cast<std::uint32_t>(it->second.matchAny);
}

WinError EnableProvider(const Guid& provider, std::uint8_t level, std::uint64_t matchAny, std::uint64_t matchAll) {
  json j = {{"enabled", true}, {"level", level}, {"match_any", HexKeyword(matchAny)}, {"match_all", HexKeyword(matchAll)}};
  const WinError written = ReplaceFileAtomically(SessionPath(provider), j.dump() + "\n");
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  // Rereads the session files rather than passing the new values on, so providers here see what is
  // stored even when the write failed.
  DeliverAll();
  return written;
}

WinError DisableProvider(const Guid& provider) {
  std::error_code error;
  if (!std::filesystem::exists(SessionPath(provider), error)) return kErrorFileNotFound;
  // Without level and masks this reads back equal to a default Session, so a provider registering
  // later gets no callback, while an enabled one is told to disable.
  json j = {{"enabled", false}};
  const WinError written = ReplaceFileAtomically(SessionPath(provider), j.dump() + "\n");
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  DeliverAll();
  return written;
}

}  // namespace winsim::etw
