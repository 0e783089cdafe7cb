/*
 * Sends log lines and numbered notifications to ETW, through the modern event API or the legacy
 * trace API, whichever the first registration settles on. Registration comes first; a trace
 * session then switches events on through a callback, which stores its level and keyword masks in
 * one process-wide Provider. The two public writers find the event's id and level from the tables
 * and pass their texts to Write, which drops the event unless EventEnabled lets it through. The
 * mutex covers registration only; callbacks and writers share the enable state through atomics.
 */
#include "common/logging/etw_provider.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "common/logging/etw_tables.h"
#include "common/logging/new_logger.h"
#include "winsim/etw/etw.h"
#include "winsim/text/utf.h"

namespace {

namespace etw = winsim::etw;

// Process-wide provider context.
struct Provider {
  std::mutex lock;          // registration and its count
  int registrations = 0;
  std::atomic<std::uint64_t> handle{0};  // 0 = not registered
  // `legacy` and `api` are plain fields: they are set once under the lock before `handle` becomes
  // non-zero, and the write path reads them only after seeing a non-zero handle.
  bool chosen = false;
  bool legacy = false;
  std::optional<etw::ModernApi> api;
  // Enable state, written by the callbacks and read before every event.
  std::atomic<bool> enabled{false};
  // Highest level number the session wants; 0 asks for all levels.
  std::atomic<std::uint8_t> level{0};
  std::atomic<std::uint64_t> matchAny{0};
  std::atomic<std::uint64_t> matchAll{0};
  std::atomic<std::uint64_t> logger{0};  // legacy logger handle
};

// Allocated and never freed, so events can still be written while static objects are being
// destroyed.
Provider& TheProvider() {
  static Provider* p = new Provider();
  return *p;
}

const etw::Guid& ProviderGuid() {
  static const etw::Guid g = *etw::ParseGuid(etw_tables::kProviderGuid);
  return g;
}

// Parses the task GUIDs once, on first use. The legacy header carries a pointer to the returned
// element, so it must refer to this lasting vector and not to a temporary.
const etw::Guid& TaskGuid(int channelIndex) {
  static const std::vector<etw::Guid> guids = [] {
    std::vector<etw::Guid> v;
    for (const auto& c : etw_tables::kChannels) v.push_back(*etw::ParseGuid(c.taskGuid));
    return v;
  }();
  return guids[static_cast<std::size_t>(channelIndex)];
}

// The modern API's enable callback. It takes no lock, because ETW may call it from inside
// eventRegister while RegisterEtwProvider holds the mutex. On enabling, `enabled` is set last, so
// a writer that sees it turn true also sees the new filter.
void EnableCallback(const etw::Guid*, std::uint32_t isEnabled, std::uint8_t level, std::uint64_t matchAny,
                    std::uint64_t matchAll, const void*, void*) {
  Provider& p = TheProvider();
  if (isEnabled == etw::kControlEnable) {
    p.level = level;
    p.matchAny = matchAny;
    p.matchAll = matchAll;
    p.enabled = true;
  } else {
    p.enabled = false;
    p.level = 0;
    p.matchAny = 0;
    p.matchAll = 0;
  }
}

// Legacy counterpart of EnableCallback. The session's handle, level and flags are not arguments
// here but are read out of the request buffer; the logger handle is kept because TraceEvent needs
// it.
std::uint32_t ControlCallback(int requestCode, void*, std::uint32_t*, void* buffer) {
  Provider& p = TheProvider();
  if (requestCode == etw::kWmiEnableEvents) {
    etw::TraceHandle logger = etw::GetTraceLoggerHandle(buffer);
    p.logger = logger;
    p.level = etw::GetTraceEnableLevel(logger);
    std::uint32_t flags = etw::GetTraceEnableFlags(logger);
    p.matchAny = flags == 0 ? ~0ull : flags;  // flags 0 mean every keyword
    p.enabled = true;
    return 0;
  }
  if (requestCode == etw::kWmiDisableEvents) {
    p.enabled = false;
    p.logger = 0;
    p.level = 0;
    p.matchAny = 0;
    return 0;
  }
  return 87;  // ERROR_INVALID_PARAMETER
}

// A requested level of 3 passes levels 1 to 3 and drops 4. Legacy sessions are filtered by level
// alone. For modern ones the keyword must share a bit with matchAny, unless that is 0, and contain
// all bits of matchAll: matchAny 1ull << 62 drops the Agent channel, whose keyword is 1ull << 63.
bool EventEnabled(std::uint8_t level, std::uint64_t keyword) {
  Provider& p = TheProvider();
  if (!p.enabled.load() || p.handle.load() == 0) return false;
  std::uint8_t requested = p.level.load();
  if (requested != 0 && level > requested) return false;
  if (p.legacy) return true;
  std::uint64_t any = p.matchAny.load(), all = p.matchAll.load();
  if (any != 0 && (keyword & any) == 0) return false;
  return (keyword & all) == all;
}

void Write(std::uint16_t id, int channelIndex, std::uint8_t level, const std::vector<const wchar_t*>& texts) {
  const auto& channel = etw_tables::kChannels[channelIndex];
  if (!EventEnabled(level, channel.keyword)) return;
  // Unicode strings travel as UTF-16 with their NUL; a missing one as "NULL".
  std::vector<std::u16string> units;
  // All strings are converted before any pointer is taken below, as a growing vector may move its
  // strings and their short inline buffers. Text that cannot be converted is sent as a single "?".
  for (const wchar_t* t : texts) {
    try {
      units.push_back(winsim::WideToUtf16(t ? t : L"NULL"));
    } catch (const winsim::TextCodecError&) {
      units.push_back(u"?");
    }
  }
  Provider& p = TheProvider();
  if (!p.legacy) {
    etw::EventDescriptor d{id, 0, channel.value, level, 0, channel.task, channel.keyword};
    // Sizes are in bytes and include the NUL: "abc" counts (3 + 1) * 2 = 8.
    std::vector<etw::EventDataDescriptor> data;
    for (const auto& u : units)
      data.push_back({reinterpret_cast<std::uint64_t>(u.c_str()), static_cast<std::uint32_t>((u.size() + 1) * 2), 0});
    p.api->eventWrite(p.handle.load(), &d, static_cast<std::uint32_t>(data.size()), data.data());
    return;
  }
  struct {
    etw::EventTraceHeader header;
    etw::MofField mof[2];
  } event{};
  // The size covers only the MOF fields in use, so a one-text log event does not send the empty
  // second slot.
  event.header.Size = static_cast<std::uint16_t>(sizeof(etw::EventTraceHeader) + units.size() * sizeof(etw::MofField));
  event.header.Flags = etw::kWnodeFlagTracedGuid | etw::kWnodeFlagUseGuidPtr | etw::kWnodeFlagUseMofPtr;
  event.header.GuidPtr = reinterpret_cast<std::uint64_t>(&TaskGuid(channelIndex));
  event.header.ClassType = 0;
  event.header.ClassLevel = level;
  event.header.ClassVersion = 0;
  for (std::size_t i = 0; i < units.size() && i < 2; ++i)
    event.mof[i] = {reinterpret_cast<std::uint64_t>(units[i].c_str()),
                    static_cast<std::uint32_t>((units[i].size() + 1) * 2), 0};
  etw::TraceEvent(p.logger.load(), &event.header);
}

}  // namespace

bool RegisterEtwProvider() {
  Provider& p = TheProvider();
  std::lock_guard<std::mutex> guard(p.lock);
  // Already registered: only the count grows, and each such call needs its own
  // UnregisterEtwProvider.
  if (p.handle.load() != 0) {
    ++p.registrations;
    return true;
  }
  if (!p.chosen) {
    p.chosen = true;
    p.legacy = etw::OsMajorVersion() < 6;
    // The legacy API is also the fallback when the modern functions cannot be found.
    if (!p.legacy) {
      p.api = etw::LookupModernApi();
      p.legacy = !p.api.has_value();
    }
  }
  std::uint64_t handle = 0;
  std::uint32_t rc;
  if (p.legacy) {
    etw::TraceGuidRegistration reg{&ProviderGuid(), nullptr};
    rc = etw::RegisterTraceGuidsW(&ControlCallback, nullptr, ProviderGuid(), 1, &reg, nullptr, nullptr, &handle);
  } else {
    rc = p.api->eventRegister(ProviderGuid(), &EnableCallback, nullptr, &handle);
  }
  // A failure leaves the handle and the count at 0, so a later call tries again with the API
  // already chosen.
  if (rc != 0) return false;
  p.handle = handle;
  p.registrations = 1;
  return true;
}

void UnregisterEtwProvider() {
  Provider& p = TheProvider();
  std::lock_guard<std::mutex> guard(p.lock);
  // With a count of 3 this drops to 2 and returns; only the step from 1 to 0 goes on. A call
  // without a registration does nothing.
  if (p.registrations == 0 || --p.registrations > 0 || !p.chosen) return;
  if (p.legacy) {
    etw::UnregisterTraceGuids(p.handle.load());
    p.enabled = false;
    p.logger = 0;
    p.level = 0;
    p.matchAny = 0;
  } else {
    p.api->eventUnregister(p.handle.load());
  }
  p.handle = 0;
}

std::optional<unsigned> EtwLogEventId(int channel, int level) {
  if (channel < 1 || channel > 3 || level <= kLogVerbose || level > kLogCritical) return std::nullopt;
  // Errors and critical lines share offset 2. Channel 2 at WARNING gives (2 - 1) * 3 + 1 = 4,
  // which is both the event id and its index in kLogEvents, so that table's order must be kept.
  int offset = level == kLogInfo ? 0 : level == kLogWarning ? 1 : 2;
  return static_cast<unsigned>((channel - 1) * 3 + offset);
}

std::optional<unsigned char> EtwNotificationLevel(unsigned eventId) {
  for (auto id : etw_tables::kInformationalIds)
    if (id == eventId) return 4;
  for (auto id : etw_tables::kWarningIds)
    if (id == eventId) return 3;
  for (auto id : etw_tables::kErrorIds)
    if (id == eventId) return 2;
  return std::nullopt;
}

void WriteEtwLogEvent(int channel, int level, const std::wstring& text) {
  auto id = EtwLogEventId(channel, level);
  if (!id) return;
  const auto& e = etw_tables::kLogEvents[*id];
  Write(e.id, e.channelIndex, e.level, {text.c_str()});
}

void WriteEtwNotificationEvent(unsigned eventId, const wchar_t* title, const std::wstring& text) {
  auto level = EtwNotificationLevel(eventId);
  if (!level) return;
  // The cast loses nothing, since an id that got this far matched a 16-bit table entry.
  Write(static_cast<std::uint16_t>(eventId), 0, *level, {title, text.c_str()});
}
