// drevik-standin: the snapshot tool of the simulated machine (WINSIM_ROOT), installed into the agent
// folder under the tool's eight names. Shadow copies are the storage layer's; this program keeps the
// sets it made (ids, provider, attributes, creation time) in StateDir("drevik")/sets.json under a lock
// and appends every run's argument vector as one JSON line to StateDir("drevik")/calls.log.
//
// Settings come from the machine profile: "vss_writers" (the writers) and "snapshot_tool" (answers and
// fault switches), whose members the environment variable DREVIK_STANDIN_FAULTS (a JSON object) may
// override one by one. See testbed/snapshot_tool/README.md.
#include <picojson.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "winsim/clock/clock.h"
#include "winsim/json/json_parse.h"
#include "winsim/machine/system_facts.h"
#include "winsim/paths/machine_root.h"
#include "winsim/paths/state_file.h"
#include "winsim/process/child_process.h"
#include "winsim/profile/profile.h"
#include "winsim/storage/object_namespace.h"
#include "winsim/storage/shadow_copies.h"
#include "winsim/text/utf.h"

namespace {

// These codes serve twice: PrintError shows them in the output and Exit passes them on as the
// process's exit code.
constexpr std::uint32_t kWriterErrorRetryable = 0x800423F3;
constexpr std::uint32_t kProviderVeto = 0x80042306;
constexpr std::uint32_t kObjectNotFound = 0x80042308;
constexpr std::uint32_t kVolumeNotSupported = 0x8004230C;
constexpr char kSoftwareProvider[] = "{b5946137-7b9f-4925-af80-51abd60b20d5}";

using Object = picojson::object;

// The cast to unsigned char matters: a UTF-8 byte above 0x7F would otherwise reach tolower as a
// negative value, which is undefined. Conversion goes byte by byte, so it suits ids, drive letters
// and ASCII names.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A text shorter than the prefix compares unequal, so no length check is needed before the call.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The profile's "snapshot_tool" object with DREVIK_STANDIN_FAULTS laid over it, and "vss_writers".
struct Settings {
  Object tool;
  // Taken from the profile alone; the environment variable is laid over `tool` and does not reach
  // the writers.
  picojson::array writers;

  // Returns a pointer into `tool`, or null when the member is absent. It stays valid while this
  // object lives and the member is not replaced.
  const picojson::value* Get(const std::string& name) const {
    auto it = tool.find(name);
    return it == tool.end() ? nullptr : &it->second;
  }
  // A member of another type counts as absent and gives the fallback. A fraction is cut off, so
  // 2.9 reads as 2.
  std::int64_t Integer(const std::string& name, std::int64_t fallback) const {
    const picojson::value* v = Get(name);
    return v != nullptr && v->is<double>() ? static_cast<std::int64_t>(v->get<double>()) : fallback;
  }
  // Only a JSON true switches a flag on; 1 and "true" leave it off.
  bool Flag(const std::string& name) const {
    const picojson::value* v = Get(name);
    return v != nullptr && v->is<bool>() && v->get<bool>();
  }
  // "exit_codes": {"q": code, "dx": code, "wsmp": code, "wm": code, "create": code}.
  std::optional<std::uint32_t> ExitOverride(const std::string& mode) const {
    // The key is whatever mode string the caller gives to Exit, so "isup" and "unlimstor" can be
    // overridden here as well. An empty result means that the run keeps its own code.
    const picojson::value* codes = Get("exit_codes");
    if (codes == nullptr || !codes->is<Object>()) return std::nullopt;
    auto it = codes->get<Object>().find(mode);
    if (it == codes->get<Object>().end() || !it->second.is<double>()) return std::nullopt;
    // JSON has no hexadecimal numbers, so a profile writes an HRESULT in decimal: 2147754758 is
    // 0x80042306. A double holds 32-bit values exactly.
    return static_cast<std::uint32_t>(it->second.get<double>());
  }
};

// Does not fail: a profile that is missing, does not parse or has the wrong shape leaves the
// settings empty, and the tool then runs with its defaults. Parse reports success with an empty
// string.
Settings LoadSettings() {
  Settings settings;
  if (std::optional<std::string> text = winsim::ReadWholeFile(winsim::profile::ProfilePath())) {
    picojson::value root;
    if (winsim::json::Parse(*text, root).empty() && root.is<Object>()) {
      const Object& o = root.get<Object>();
      if (auto it = o.find("snapshot_tool"); it != o.end() && it->second.is<Object>()) settings.tool = it->second.get<Object>();
      if (auto it = o.find("vss_writers"); it != o.end() && it->second.is<picojson::array>())
        settings.writers = it->second.get<picojson::array>();
    }
  }
  // Applied after the profile so that it wins. A member is replaced whole, not merged: an
  // "exit_codes" object given here hides every code in the profile's one.
  if (const char* faults = std::getenv("DREVIK_STANDIN_FAULTS")) {
    picojson::value extra;
    if (winsim::json::Parse(faults, extra).empty() && extra.is<Object>())
      for (const auto& [name, value] : extra.get<Object>()) settings.tool[name] = value;
  }
  return settings;
}

// The fallback covers a missing member and one that is not a string. An empty string that is
// present is returned as it is.
std::string Member(const Object& o, const std::string& name, const std::string& fallback = "") {
  auto it = o.find(name);
  return it != o.end() && it->second.is<std::string>() ? it->second.get<std::string>() : fallback;
}

// One writer of the profile: {"name", "id", "instance", "state", "code", "text", "files": [{"path",
// "filespec", "recursive"}]}; ids without braces.
struct Writer {
  std::string name, id, instance, state, text;
  std::uint32_t code = 0;
  std::vector<Object> files;
  // Both conditions count: a stable writer with a non-zero code is still a failed one to Create.
  bool Healthy() const { return state == "VSS_WS_STABLE" && code == 0; }
};

// Turns the raw profile array into typed writers in profile order, which is also the order of the
// status lines and of the metadata file numbers. Entries that are not objects are skipped, so they
// take up no number.
std::vector<Writer> Writers(const Settings& settings) {
  std::vector<Writer> writers;
  for (const picojson::value& item : settings.writers) {
    if (!item.is<Object>()) continue;
    const Object& o = item.get<Object>();
    Writer w;
    w.name = Member(o, "name");
    w.id = Member(o, "id");
    w.instance = Member(o, "instance");
    w.state = Member(o, "state", "VSS_WS_STABLE");
    if (auto it = o.find("code"); it != o.end() && it->second.is<double>()) w.code = static_cast<std::uint32_t>(it->second.get<double>());
    // The default text depends on the code, so the code has to be read first. A writer with just a
    // name and ids therefore comes out as stable, 0 and "S_OK".
    w.text = Member(o, "text", w.code == 0 ? "S_OK" : "VSS_E_WRITERERROR_RETRYABLE");
    if (auto it = o.find("files"); it != o.end() && it->second.is<picojson::array>())
      for (const picojson::value& f : it->second.get<picojson::array>())
        if (f.is<Object>()) w.files.push_back(f.get<Object>());
    writers.push_back(std::move(w));
  }
  return writers;
}

// The sets this tool made, in creation order.
struct Snapshot {
  // LoadState fills these strings by position, so their order here must match its initialiser.
  // `id` and `set` carry braces, `mounts` is the comma-separated text of MountList, and `device`
  // is the full path shown to callers.
  std::string id, set, volume, mounts, provider, attributes, device;
  // `count` is the size of the set when it was made, `created` is in UTC seconds, and `number` is
  // the storage layer's handle for the copy, which DeleteSet needs to remove it.
  std::int64_t count = 0, created = 0, number = 0;
};

struct ToolState {
  // Counts create runs that got as far as the lock, failed ones included; "veto_runs" is measured
  // against it.
  std::int64_t creates = 0;
  std::vector<Snapshot> snapshots;
};

std::filesystem::path StatePath() { return winsim::StateDir("drevik") / "sets.json"; }
std::filesystem::path LockPath() { return winsim::StateDir("drevik") / "sets.lock"; }

// The caller holds the sets lock. A file that is absent, as on the first run, or that does not
// parse gives an empty state and not an error.
ToolState LoadState() {
  ToolState state;
  std::optional<std::string> text = winsim::ReadWholeFile(StatePath());
  picojson::value root;
  if (!text || !winsim::json::Parse(*text, root).empty() || !root.is<Object>()) return state;
  const Object& o = root.get<Object>();
  if (auto it = o.find("creates"); it != o.end() && it->second.is<double>()) state.creates = static_cast<std::int64_t>(it->second.get<double>());
  auto list = o.find("snapshots");
  if (list == o.end() || !list->second.is<picojson::array>()) return state;
  for (const picojson::value& item : list->second.get<picojson::array>()) {
    if (!item.is<Object>()) continue;
    const Object& s = item.get<Object>();
    Snapshot snap{Member(s, "id"), Member(s, "set"), Member(s, "volume"), Member(s, "mounts"),
                  Member(s, "provider"), Member(s, "attributes"), Member(s, "device")};
    auto number = [&](const char* name) {
      auto it = s.find(name);
      return it != s.end() && it->second.is<double>() ? static_cast<std::int64_t>(it->second.get<double>()) : 0;
    };
    snap.count = number("count");
    snap.created = number("created");
    snap.number = number("number");
    state.snapshots.push_back(std::move(snap));
  }
  return state;
}

// Callers hold the exclusive lock from LoadState up to here, otherwise a set recorded by another
// process in between would be overwritten. The file is replaced as a whole, and false means that
// the replacement failed.
bool SaveState(const ToolState& state) {
  picojson::array list;
  for (const Snapshot& s : state.snapshots) {
    Object o;
    o["id"] = picojson::value(s.id);
    o["set"] = picojson::value(s.set);
    o["volume"] = picojson::value(s.volume);
    o["mounts"] = picojson::value(s.mounts);
    o["provider"] = picojson::value(s.provider);
    o["attributes"] = picojson::value(s.attributes);
    o["device"] = picojson::value(s.device);
    o["count"] = picojson::value(static_cast<double>(s.count));
    o["created"] = picojson::value(static_cast<double>(s.created));
    o["number"] = picojson::value(static_cast<double>(s.number));
    list.emplace_back(std::move(o));
  }
  Object root;
  root["creates"] = picojson::value(static_cast<double>(state.creates));
  root["snapshots"] = picojson::value(std::move(list));
  return winsim::ReplaceFileAtomically(StatePath(), picojson::value(std::move(root)).serialize(true)) == 0;
}

std::string NewGuid() {
  unsigned char b[16] = {};
  std::ifstream random("/dev/urandom", std::ios::binary);
  random.read(reinterpret_cast<char*>(b), sizeof b);
  // Marks the random bytes as a version 4 GUID with the standard variant: 0xAB in byte 6 becomes
  // 0x4B, and 0xFF in byte 8 becomes 0xBF. The text is 38 characters with its braces, which fits
  // the buffer.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[40];
  std::snprintf(text, sizeof text, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// "M/D/YYYY h:mm:ss AM/PM" in the machine's local time (UTC - bias, daylight not counted).
std::string LocalTimeText(std::int64_t utcSeconds) {
  // If the bias cannot be read, the time is shown in UTC.
  std::int32_t bias = 0;
  winsim::WinError error = 0;
  if (!winsim::GetTimeZoneBias(&bias, &error)) bias = 0;
  // The bias is in minutes and is subtracted: with 300, 17:05:00 UTC becomes 12:05:00. The shift
  // is complete here, so gmtime_r must do the split; localtime_r would add the host's own zone.
  const std::time_t local = static_cast<std::time_t>(utcSeconds - static_cast<std::int64_t>(bias) * 60);
  std::tm t{};
  gmtime_r(&local, &t);
  // Midnight and noon both show as 12: hour 0 gives 12 AM, 12 gives 12 PM and 13 gives 1 PM.
  const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  char text[64];
  std::snprintf(text, sizeof text, "%d/%d/%d %d:%02d:%02d %s", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900, hour12, t.tm_min,
                t.tm_sec, t.tm_hour < 12 ? "AM" : "PM");
  return text;
}

std::string ComputerName() {
  std::wstring name;
  winsim::WinError error = 0;
  if (!winsim::GetComputerNameDnsFullyQualified(&name, &error)) return "localhost";
  return winsim::WideToUtf8(name);
}

// Logs the whole vector with argv[0], which tells under which of its names the tool was started.
// Serialising escapes line breaks inside arguments, so a run stays on one line.
void AppendCallLog(int argc, char** argv) {
  picojson::array args;
  for (int i = 0; i < argc; ++i) args.emplace_back(std::string(argv[i]));
  const std::string line = picojson::value(std::move(args)).serialize() + "\n";
  // Declared before the stream, so the stream is destroyed first and its text is written out while
  // the lock is still held. It is a different lock from the one for the sets, so logging does not
  // wait for a create in progress.
  winsim::FileLock lock(winsim::StateDir("drevik") / "calls.lock", winsim::FileLock::Mode::kExclusive);
  std::ofstream log(winsim::StateDir("drevik") / "calls.log", std::ios::app | std::ios::binary);
  log << line;
}

void Print(const std::string& line) { std::fputs((line + "\r\n").c_str(), stdout); }

// The last step of each mode. It does not return, which is why the int functions end without a
// return statement, and why file streams must be flushed or closed before it is called. An
// override changes the code alone: the output already printed stays, so a run can report success
// in words and failure in its code.
[[noreturn]] void Exit(const Settings& settings, const std::string& mode, std::uint32_t code) {
  if (std::optional<std::uint32_t> forced = settings.ExitOverride(mode)) code = *forced;
  std::fflush(stdout);
  winsim::ExitWithCode(code);
}

// Writes to standard output like the normal results. The HRESULT is in lower-case hex here,
// 0x800423f3, while WriterStatus prints the same value as 0x800423F3.
void PrintError(std::uint32_t hresult, const std::string& what, const std::string& errorText) {
  char line[64];
  Print("ERROR: " + what);
  std::snprintf(line, sizeof line, "Returned HRESULT = 0x%08x", hresult);
  Print(line);
  Print("Error text: " + errorText);
}

// The mount paths of the volume, as the listing shows them ("C:\" or "C:\,D:\Data\").
std::string MountList(const winsim::storage::VolumeEntry& entry) {
  // A volume without mount paths gives an empty text, which the listing shows as "[]".
  std::string text;
  for (const std::wstring& mount : entry.mounts) text += (text.empty() ? "" : ",") + winsim::WideToUtf8(mount);
  return text;
}

// Parses the options, then under the lock counts the run, plays the configured failures, makes the
// copies, records them and writes the script. Each failure after the count saves the state first,
// so the run is still counted; an unknown option exits before the lock and is not.
int Create(const Settings& settings, const std::vector<std::string>& args) {
  bool persistent = false, noWriters = false, ignoreWriterFailures = false;
  std::string provider = kSoftwareProvider, script, level;
  std::vector<std::string> excluded, volumes;
  for (const std::string& arg : args) {
    // Options are matched in this order, and what does not begin with "-" is a volume. A repeated
    // -wx= adds to the list, while for the other options with a value the last one wins. -bt= is
    // accepted and ignored.
    if (StartsWith(arg, "-snaplevel=")) level = arg.substr(11);
    else if (arg == "-p") persistent = true;
    else if (arg == "-nw") noWriters = true;
    else if (arg == "-iwgf") ignoreWriterFailures = true;
    else if (StartsWith(arg, "-pi=")) provider = arg.substr(4);
    else if (StartsWith(arg, "-script=")) script = arg.substr(8);
    else if (StartsWith(arg, "-wx=")) excluded.push_back(Lower(arg.substr(4)));
    else if (StartsWith(arg, "-bt=")) continue;
    else if (StartsWith(arg, "-")) {
      PrintError(0x80070057, "unknown option " + arg, "E_INVALIDARG");
      Exit(settings, "create", 0x80070057);
    } else volumes.push_back(arg);
  }
  // Overrides even a -pi= option. The provider is only text in the record: it is not passed to the
  // storage layer when the copies are made.
  if (settings.Flag("foreign_provider")) provider = "{00000000-1111-2222-3333-444444444444}";
  if (settings.Flag("upper_case_provider"))
    for (char& c : provider) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Held through load, copy creation and save, so that two creates running at once cannot lose
  // each other's sets.
  winsim::FileLock lock(LockPath(), winsim::FileLock::Mode::kExclusive);
  ToolState state = LoadState();
  ++state.creates;
  // With "veto_runs" at 2, the first and second creates on this state file are vetoed and the
  // third goes through.
  if (state.creates <= settings.Integer("veto_runs", 0)) {
    SaveState(state);
    PrintError(kProviderVeto, "the provider vetoed the shadow copy", "VSS_E_PROVIDER_VETO");
    Exit(settings, "create", kProviderVeto);
  }
  // "fail_levels": {"2": {"code": hresult, "lines": ["..."]}}: a create at that level fails so.
  if (const picojson::value* fails = settings.Get("fail_levels"); fails != nullptr && fails->is<Object>()) {
    // The level is compared as text, and without -snaplevel= it is empty, so a level key such as
    // "2" does not match then.
    auto it = fails->get<Object>().find(level);
    if (it != fails->get<Object>().end() && it->second.is<Object>()) {
      SaveState(state);
      const Object& f = it->second.get<Object>();
      if (auto lines = f.find("lines"); lines != f.end() && lines->second.is<picojson::array>())
        for (const picojson::value& l : lines->second.get<picojson::array>())
          if (l.is<std::string>()) Print(l.get<std::string>());
      auto code = f.find("code");
      Exit(settings, "create", code != f.end() && code->second.is<double>() ? static_cast<std::uint32_t>(code->second.get<double>()) : 0x80004005);
    }
  }
  // The first unhealthy writer that is not excluded ends the run, before any copy exists. Both -nw
  // and -iwgf skip the check.
  if (!noWriters && !ignoreWriterFailures) {
    for (const Writer& w : Writers(settings)) {
      if (w.Healthy()) continue;
      if (std::find_if(excluded.begin(), excluded.end(), [&](const std::string& x) {
            std::string bare = x;
            // Profile ids have no braces but an option may, so "{abc}" is compared as "abc" with
            // the id and the instance. The name is compared with the text as given. The size test
            // comes first because front() on an empty string, as a bare -wx= leaves, is undefined.
            if (bare.size() > 1 && bare.front() == '{' && bare.back() == '}') bare = bare.substr(1, bare.size() - 2);
            return bare == Lower(w.id) || bare == Lower(w.instance) || x == Lower(w.name);
          }) != excluded.end())
        continue;
      SaveState(state);
      Print("Writer \"" + w.name + "\" is in state " + w.state);
      PrintError(kWriterErrorRetryable, "a writer failed: " + w.name, "VSS_E_WRITERERROR_RETRYABLE");
      Exit(settings, "create", kWriterErrorRetryable);
    }
  }

  // "one_snapshot_short": the set leaves out its last volume; its listing and details agree with it.
  if (settings.Flag("one_snapshot_short") && !volumes.empty()) volumes.pop_back();
  // One id joins the copies of this run. Without volumes the loop below does nothing, and the run
  // still succeeds, reporting 0 shadow copies and adding no record.
  const std::string set = NewGuid();
  std::string attributes = persistent ? "Persistent No_Auto_Release Differential" : "Differential";
  if (noWriters) attributes += " No_Writers";
  // Taken once from the simulated clock, so the copies of a set share one creation time.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(winsim::CalendarNow().time_since_epoch()).count();
  std::vector<Snapshot> made;
  for (const std::string& volume : volumes) {
    std::wstring name;
    try {
      // A name that is not valid UTF-8 leaves `name` empty and is then refused as an unsupported
      // volume.
      name = winsim::Utf8ToWide(volume);
    } catch (const winsim::TextCodecError&) {
    }
    std::shared_ptr<const winsim::storage::Machine> machine;
    const winsim::storage::VolumeModel* model = nullptr;
    winsim::storage::ShadowCopy copy;
    if (name.empty() || winsim::storage::ResolveVolumeDevice(name, &machine, &model) != 0 ||
        winsim::storage::CreateShadowCopy(name, &copy) != 0) {
      // A set is made whole or not at all: if the third of three volumes fails, the two copies
      // already made are deleted. The state saved next has the new run count but none of these
      // records.
      for (const Snapshot& s : made) winsim::storage::DeleteShadowCopy(static_cast<std::uint32_t>(s.number));
      SaveState(state);
      PrintError(kVolumeNotSupported, "volume " + volume + " is not supported", "VSS_E_VOLUME_NOT_SUPPORTED");
      Exit(settings, "create", kVolumeNotSupported);
    }
    Snapshot s;
    s.id = NewGuid();
    s.set = set;
    s.volume = winsim::WideToUtf8(model->entry->VolumeName());
    s.mounts = MountList(*model->entry);
    s.provider = provider;
    s.attributes = attributes;
    s.number = copy.number;
    // The prefix lets a Win32 path reach a device by its name in the object namespace.
    s.device = "\\\\?\\GLOBALROOT" + winsim::WideToUtf8(copy.DevicePath());
    s.created = now;
    made.push_back(std::move(s));
  }
  // The size is known only after the loop, so it is filled in here: with three volumes each record
  // gets 3, or 2 under "one_snapshot_short".
  for (Snapshot& s : made) s.count = static_cast<std::int64_t>(made.size());
  state.snapshots.insert(state.snapshots.end(), made.begin(), made.end());
  if (!SaveState(state)) {
    PrintError(0x80004005, "cannot record the set", "E_FAIL");
    Exit(settings, "create", 0x80004005);
  }
  Print("Snapshot set " + set + " created with " + std::to_string(made.size()) + " shadow copies");
  if (!script.empty() && !settings.Flag("skip_script")) {
    // A batch file that sets the ids and devices as variables, for the caller to run. Numbers
    // start at 1 in the order of the volume arguments, so made[0] becomes SHADOW_ID_1 and
    // SHADOW_DEVICE_1.
    std::string text = "@echo.\r\nSET SHADOW_SET_ID=" + set + "\r\n";
    for (std::size_t k = 0; k < made.size(); ++k) {
      text += "SET SHADOW_ID_" + std::to_string(k + 1) + "=" + made[k].id + "\r\n";
      text += "SET SHADOW_DEVICE_" + std::to_string(k + 1) + "=" + made[k].device + "\r\n";
    }
    if (!level.empty()) text += "SET SNAPSHOT_LEVEL=" + level + "\r\n";
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << text;
    // The explicit flush brings a write error to light before the exit code is chosen.
    if (!out.flush()) {
      PrintError(0x80004005, "cannot write " + script, "E_FAIL");
      Exit(settings, "create", 0x80004005);
    }
  }
  Exit(settings, "create", 0);
}

int List(const Settings& settings) {
  // "listing": the whole output, verbatim, in place of the sets' records.
  if (const picojson::value* verbatim = settings.Get("listing"); verbatim != nullptr && verbatim->is<std::string>()) {
    std::fputs(verbatim->get<std::string>().c_str(), stdout);
    Exit(settings, "q", 0);
  }
  ToolState state;
  {
    // Shared, so that listings can run side by side, and limited to this block: the records are
    // printed from the copy, and a slow reader of the output does not hold up a create.
    winsim::FileLock lock(LockPath(), winsim::FileLock::Mode::kShared);
    state = LoadState();
  }
  const std::string machine = ComputerName();
  const bool dropFirst = settings.Flag("drop_from_listing");
  bool dropped = false;
  for (const Snapshot& s : state.snapshots) {
    // Leaves out just the first record, which is the oldest one. The state file keeps it, so the
    // set can still be deleted by its id.
    if (dropFirst && !dropped) {
      dropped = true;
      continue;
    }
    Print("* SNAPSHOT ID = " + s.id + " ...");
    Print("   - Shadow copy Set: " + s.set);
    Print("   - Original count of shadow copies = " + std::to_string(s.count));
    Print("   - Original Volume name: " + s.volume + " [" + s.mounts + "]");
    Print("   - Creation Time: " + LocalTimeText(s.created));
    Print("   - Shadow copy device name: " + s.device);
    Print("   - Originating machine: " + machine);
    Print("   - Service machine: " + machine);
    Print("   - Not Exposed");
    Print("   - Provider id: " + s.provider);
    Print("   - Attributes:  " + s.attributes);
    Print("");
  }
  Exit(settings, "q", 0);
}

// Ids are compared without case. Removes each copy of the set from the storage layer and rewrites
// the state with the records of the other sets, in their old order.
int DeleteSet(const Settings& settings, const std::string& set) {
  winsim::FileLock lock(LockPath(), winsim::FileLock::Mode::kExclusive);
  ToolState state = LoadState();
  std::vector<Snapshot> kept;
  bool found = false;
  for (Snapshot& s : state.snapshots) {
    if (Lower(s.set) == Lower(set)) {
      found = true;
      winsim::storage::DeleteShadowCopy(static_cast<std::uint32_t>(s.number));
    } else {
      kept.push_back(std::move(s));
    }
  }
  // By now the other records have been moved into `kept`, so the state must not be saved on this
  // path.
  if (!found) {
    PrintError(kObjectNotFound, "snapshot set " + set + " not found", "VSS_E_OBJECT_NOT_FOUND");
    Exit(settings, "dx", kObjectNotFound);
  }
  state.snapshots = std::move(kept);
  if (!SaveState(state)) Exit(settings, "dx", 0x80004005);
  Print("Snapshot set " + set + " deleted");
  Exit(settings, "dx", 0);
}

// The volume whose mount path is the longest prefix of `path` (compared without case).
const winsim::storage::VolumeEntry* VolumeHolding(const winsim::storage::Machine& machine, const std::string& path) {
  const winsim::storage::VolumeEntry* best = nullptr;
  std::size_t bestLength = 0;
  std::string wanted = Lower(path);
  // The closing backslash makes the prefix end at a folder boundary: "D:\Data" matches the mount
  // "D:\Data\", while "D:\Database" does not. An empty path stays empty and finds no volume.
  if (!wanted.empty() && wanted.back() != '\\') wanted += '\\';
  for (const winsim::storage::VolumeModel& volume : machine.volumes)
    for (const std::wstring& mount : volume.entry->mounts) {
      const std::string m = Lower(winsim::WideToUtf8(mount));
      // With mounts "D:\" and "D:\Data\", the path "D:\Data\x" fits both, and the longer one, 8
      // characters against 3, wins.
      if (StartsWith(wanted, m) && m.size() > bestLength) {
        best = volume.entry;
        bestLength = m.size();
      }
    }
  return best;
}

// "isup": {"C:\\": hresult} answers, by mount path of the volume; 0 otherwise.
int IsSupported(const Settings& settings, const std::string& path) {
  winsim::storage::MachineRead read = winsim::storage::ReadMachine();
  const winsim::storage::VolumeEntry* volume = read.machine ? VolumeHolding(*read.machine, path) : nullptr;
  // Nothing is printed in this mode; the exit code is the whole answer. An unreadable machine and
  // a path on no volume end the same way.
  if (volume == nullptr) Exit(settings, "isup", kVolumeNotSupported);
  std::uint32_t code = 0;
  if (const picojson::value* answers = settings.Get("isup"); answers != nullptr && answers->is<Object>())
    for (const std::wstring& mount : volume->mounts)
      for (const auto& [name, value] : answers->get<Object>())
        if (Lower(name) == Lower(winsim::WideToUtf8(mount)) && value.is<double>()) code = static_cast<std::uint32_t>(value.get<double>());
  Exit(settings, "isup", code);
}

// Changes no storage limit: it resolves the volume and appends its GUID to unlimited.txt, where a
// caller can see that the request was made.
int Unlimit(const Settings& settings, const std::string& name) {
  std::wstring wide;
  try {
    wide = winsim::Utf8ToWide(name);
  } catch (const winsim::TextCodecError&) {
  }
  std::shared_ptr<const winsim::storage::Machine> machine;
  const winsim::storage::VolumeModel* volume = nullptr;
  if (wide.empty() || winsim::storage::ResolveVolumeDevice(wide, &machine, &volume) != 0) {
    PrintError(kVolumeNotSupported, "volume " + name + " not found", "VSS_E_VOLUME_NOT_SUPPORTED");
    Exit(settings, "unlimstor", kVolumeNotSupported);
  }
  winsim::FileLock lock(winsim::StateDir("drevik") / "calls.lock", winsim::FileLock::Mode::kExclusive);
  // The stream is a temporary, closed at the end of this statement, so the line is written before
  // Exit.
  std::ofstream(winsim::StateDir("drevik") / "unlimited.txt", std::ios::app) << winsim::WideToUtf8(volume->entry->guid) << "\n";
  Exit(settings, "unlimstor", 0);
}

// Prints one line per writer, failed ones included, with fields parted by "|" and numbered from 1.
// A failed writer shows in its line and not in the exit code, which stays 0 unless overridden.
int WriterStatus(const Settings& settings) {
  int seq = 0;
  for (const Writer& w : Writers(settings)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", w.code);
    Print("WRITER|" + std::to_string(++seq) + "|" + w.state + "|" + code + "|" + w.text + "|{" + w.id + "}|{" + w.instance +
          "}|" + w.name);
  }
  Exit(settings, "wsmp", 0);
}

// Escapes in a single pass, so the ampersands it adds are not escaped again. Apostrophes can stay
// because the attributes are written in double quotes.
std::string XmlAttribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// " -tf -wm2": writer001.txt... (UTF-16LE, no byte-order mark); " -tf -wm3": writer001.xml....
int WriterMetadata(const Settings& settings, const std::vector<std::string>& args) {
  const bool xml = std::find(args.begin(), args.end(), "-wm3") != args.end();
  int index = 0;
  for (const Writer& w : Writers(settings)) {
    // Writes at most writer001 to writer100; the 101st writer ends the loop, and the run still
    // succeeds.
    if (++index > 100) break;
    char name[32];
    std::snprintf(name, sizeof name, "writer%03d.%s", index, xml ? "xml" : "txt");
    std::string bytes;
    if (xml) {
      bytes = "<WRITER_METADATA><IDENTIFICATION writerId=\"" + XmlAttribute(Lower(w.id)) + "\" friendlyName=\"" +
              XmlAttribute(w.name) + "\"/><BACKUP_LOCATIONS><FILE_GROUP>";
      for (const Object& f : w.files) {
        auto recursive = f.find("recursive");
        // A "recursive" member that is missing or not a boolean counts as no.
        const bool yes = recursive != f.end() && recursive->second.is<bool>() && recursive->second.get<bool>();
        bytes += "<FILE_LIST path=\"" + XmlAttribute(Member(f, "path")) + "\" filespec=\"" +
                 XmlAttribute(Member(f, "filespec")) + "\" recursive=\"" + (yes ? "yes" : "no") + "\"/>";
      }
      bytes += "</FILE_GROUP></BACKUP_LOCATIONS></WRITER_METADATA>\r\n";
    } else {
      std::string text = "* WRITER \"" + w.name + "\"\r\n    - WriterId   = {" + w.id + "}\r\n    - InstanceId = {" +
                         w.instance + "}\r\n";
      for (const Object& f : w.files) {
        auto recursive = f.find("recursive");
        const bool yes = recursive != f.end() && recursive->second.is<bool>() && recursive->second.get<bool>();
        text += "       - File List: Path = " + Member(f, "path") + ", Filespec = " + Member(f, "filespec") +
                (yes ? ", Recursive" : "") + "\r\n";
      }
      try {
        // The text form is converted from UTF-8 to UTF-16LE, whereas the XML form keeps the
        // profile's bytes. If a text does not decode, the run fails, and the files of earlier
        // writers remain.
        bytes = winsim::WideToUtf16LeBytes(winsim::Utf8ToWide(text));
      } catch (const winsim::TextCodecError&) {
        Exit(settings, "wm", 0x80004005);
      }
    }
    // The name has no folder, so the files land in the current directory and replace those of an
    // earlier run.
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) Exit(settings, "wm", 0x80004005);
  }
  Exit(settings, "wm", 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the settings and the fault switches, so a run that hangs or is killed later is
  // still in the log.
  AppendCallLog(argc, argv);
  const Settings settings = LoadSettings();
  if (std::int64_t hang = settings.Integer("hang_seconds", 0); hang > 0) ::sleep(static_cast<unsigned>(hang));
  // "read_stdin": standard input is read to its end first; "stderr_line": one line on standard error.
  if (settings.Flag("read_stdin")) {
    char buffer[4096];
    // The input is thrown away. This waits until the writing end is closed, so a caller that keeps
    // the pipe open blocks the tool here.
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
  }
  if (const picojson::value* line = settings.Get("stderr_line"); line != nullptr && line->is<std::string>())
    std::fprintf(stderr, "%s\r\n", line->get<std::string>().c_str());
  std::vector<std::string> args(argv + 1, argv + argc);
  // Only the first argument picks a mode. Anything else, an empty command line included, goes to
  // Create with its arguments complete, so in "-p -q" the -q is an unknown option there and not a
  // listing.
  if (!args.empty()) {
    if (args[0] == "-q") return List(settings);
    if (StartsWith(args[0], "-dx=")) return DeleteSet(settings, args[0].substr(4));
    if (args[0] == "-isup") return IsSupported(settings, args.size() > 1 ? args[1] : "");
    if (args[0] == "-unlimstor") return Unlimit(settings, args.size() > 1 ? args[1] : "");
    if (args[0] == "-wsmp") return WriterStatus(settings);
    if (args[0] == "-tf") return WriterMetadata(settings, args);
  }
  return Create(settings, args);
}
