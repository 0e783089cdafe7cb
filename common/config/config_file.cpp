/*
 * Parses a key=value text file into a sorted map, answers typed lookups from it, and writes the
 * map back as a new file that replaces the old one. Callers get an object through the registry,
 * which constructs it once per name; construction opens the file and loads it. Readers share
 * values_ under valuesLock_, while Load and the setters publish a whole new map and leave the
 * current one unedited. Edits stay in memory until Sync, and a later Load drops those not yet
 * synced.
 */
#include "common/config/config_file.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/config/setting_names.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "winsim/files/file_system.h"
#include "winsim/messages/system_error.h"
#include "winsim/paths/state_file.h"

namespace {

using ValueMap = std::map<std::string, std::string>;

constexpr char kWhiteSpace[] = " \t\n\v\f\r";

std::string Trim(const std::string& s) {
  auto first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return {};
  auto last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

// The instance's own handle: read and write, made when missing.
constexpr winsim::OpenOptions kOpenSettings{
    .access = winsim::FileAccess::readWrite, .create = true, .mode = 0644};

// Instances whose every value is a secret: the registration file and the local cache credentials.
bool MasksAllValues(const std::string& instance) { return instance == "permid" || instance == "creds"; }

struct Registry {
  std::shared_mutex lock;
  std::mutex createLock;  // one creation at a time, readers meanwhile
  std::map<std::string, std::unique_ptr<CConfigFile>> instances;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

std::function<void()>& SyncHook() {
  static std::function<void()> hook;
  return hook;
}

// A failed extraction leaves 0 or false, a number beyond the type leaves its nearest limit, and
// text after the number is ignored: "12abc" gives 12. With boolalpha a bool is read from the words
// true and false, so "1" gives false.
template <class T>
T ReadFormatted(const std::string& value) {
  std::istringstream in(value);
  in >> std::boolalpha;
  T result{};
  in >> result;
  return result;
}

}  // namespace

bool IsSecretKey(const std::string& key) {
  return key == setting::kPermId || key == setting::kLocalCachePassword || key == setting::kRegId;
}

CConfigFile& CConfigFile::GetInstance(const std::string& name, const std::string& fileName) {
  Registry& r = TheRegistry();
  {
    std::shared_lock<std::shared_mutex> read(r.lock);
    auto it = r.instances.find(name);
    if (it != r.instances.end()) return *it->second;
  }
  // Creators queue here, so a second caller for the same new name waits and then finds the
  // finished instance in the repeated lookup below. Without that lookup it would return a
  // reference to a duplicate that emplace refuses and that is then destroyed.
  std::lock_guard<std::mutex> create(r.createLock);
  {
    std::shared_lock<std::shared_mutex> read(r.lock);
    auto it = r.instances.find(name);
    if (it != r.instances.end()) return *it->second;
  }
  std::unique_ptr<CConfigFile> instance(new CConfigFile(name, WideToUtf8(GetModuleDirectory()) + fileName));
  CConfigFile& result = *instance;
  std::unique_lock<std::shared_mutex> write(r.lock);
  r.instances.emplace(name, std::move(instance));
  return result;
}

void CConfigFile::ReleaseInstance(const std::string& name) {
  Registry& r = TheRegistry();
  // Declared before the lock, so it is destroyed after it: the instance's destructor runs with the
  // registry already unlocked. References handed out earlier dangle from then on.
  std::unique_ptr<CConfigFile> doomed;
  std::unique_lock<std::shared_mutex> write(r.lock);
  auto it = r.instances.find(name);
  if (it == r.instances.end()) return;
  doomed = std::move(it->second);
  r.instances.erase(it);
}

void CConfigFile::ReleaseAll() {
  Registry& r = TheRegistry();
  std::map<std::string, std::unique_ptr<CConfigFile>> doomed;
  std::unique_lock<std::shared_mutex> write(r.lock);
  doomed.swap(r.instances);
}

void CConfigFile::SetSyncHookForTesting(std::function<void()> hook) { SyncHook() = std::move(hook); }

// The map starts empty rather than null because the getters dereference values_ unchecked. The
// result of Open is dropped here, since a failed open shows up as an invalid handle_ when Load
// runs.
CConfigFile::CConfigFile(std::string name, std::string path)
    : name_(std::move(name)), path_(std::move(path)), values_(std::make_shared<const ValueMap>()) {
  (void)winsim::CurrentFileSystem().Open(path_, kOpenSettings, &handle_);
  if (!Load(false))
    CLogManager::GetInstance().LogError(kLogToFile, L"Failed to load config file during instance creation: %S", path_);
}

CConfigFile::~CConfigFile() = default;

// Opens the file again by its path, so a load sees what this or another program renamed into place.
// An instance whose file could never be opened stays without a handle.
bool CConfigFile::Reopen() {
  if (!handle_.valid()) return false;
  // Opening into a separate handle keeps the current one when the open fails. As kOpenSettings
  // creates a missing file, a path that has vanished comes back as an empty file and loads as no
  // settings.
  winsim::UniqueFd fresh;
  if (winsim::CurrentFileSystem().Open(path_, kOpenSettings, &fresh) != 0) return true;  // keep the one we have
  handle_ = std::move(fresh);
  return true;
}

// The file is read completely before parsing, and the map is published in one step at the end.
// Both failure paths publish an empty map, so values of an earlier load do not outlive a failed
// one.
bool CConfigFile::Load(bool keepHash) {
  CLogManager& log = CLogManager::GetInstance();
  auto swapIn = [this](std::shared_ptr<const ValueMap> map) {
    std::unique_lock<std::shared_mutex> write(valuesLock_);
    values_ = std::move(map);
  };
  if (!Reopen()) {
    swapIn(std::make_shared<const ValueMap>());
    log.LogRaw(kLogToFile, L"Invalid file handle: %S \r\n", path_);
    return false;
  }
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  std::string content;
  bool cut = false;
  char buf[65536];
  for (std::uint64_t offset = 0;;) {
    std::size_t want = sizeof buf;
    if (content.size() + want > kMaxFileBytes) want = kMaxFileBytes - content.size();
    // At the limit, one more byte is probed to tell a file of exactly that size, which is
    // complete, from a longer one. A probe that fails counts as not cut.
    if (want == 0) {
      char probe;
      std::size_t more = 0;
      cut = files.ReadAt(handle_.get(), &probe, 1, offset, &more) == 0 && more > 0;
      break;
    }
    std::size_t n = 0;
    if (int error = files.ReadAt(handle_.get(), buf, want, offset, &n); error != 0) {
      swapIn(std::make_shared<const ValueMap>());
      log.LogError(kLogToFile, L"Read Error: %S (0x%08lx) \r\n", path_, winsim::Win32ErrorFromErrno(error));
      return false;
    }
    if (n == 0) break;
    content.append(buf, n);
    offset += n;
  }
  loadCut_ = cut;
  log.LogRaw(kLogToFile, L"Loading configuration from: %S \r\n", path_);
  if (cut)
    log.LogWarning(kLogToFile,
                   L"Configuration file %S is larger than %zu bytes: only its first %zu bytes were read, and it "
                   L"will not be rewritten.\r\n",
                   path_, kMaxFileBytes, kMaxFileBytes);
  auto nul = content.find('\0');
  if (nul != std::string::npos) content.resize(nul);

  auto map = std::make_shared<ValueMap>();
  bool maskAll = MasksAllValues(name_);
  std::size_t start = 0;
  // CRLF gives an empty line between its two characters, which is skipped below. When no line end
  // is left, end is the size and start becomes size + 1, which ends the loop.
  while (start <= content.size()) {
    // A bare CR ends a line as LF does: a value holding one could never be written back (Sync
    // refuses it), so one damaged line would make the whole file unwritable.
    std::size_t end = content.find_first_of("\r\n", start);
    if (end == std::string::npos) end = content.size();
    std::string line = Trim(content.substr(start, end - start));
    start = end + 1;
    if (!keepHash) {
      auto hash = line.find('#');
      if (hash != std::string::npos) line.resize(hash);
    }
    if (!line.empty() && line[0] == '[') continue;
    line = Trim(line);
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      log.LogError(kLogToFile, L"Ignore invalid config line: %S \r\n", voduzo::EscapeOutsideText(line));
      continue;
    }
    // The split is at the first '=', so "a=b=c" gives a and "b=c", and "=x" is stored under the
    // empty key. A repeated key keeps its last value.
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    bool masked = !value.empty() && (maskAll || IsSecretKey(key));
    log.LogRaw(kLogToFile, L"    %S: %S \r\n", voduzo::EscapeOutsideText(key),
               masked ? std::string("*****") : voduzo::EscapeOutsideText(value));
    (*map)[key] = value;
  }
  swapIn(std::move(map));
  return true;
}

bool CConfigFile::Sync() {
  CLogManager& log = CLogManager::GetInstance();
  std::shared_ptr<const ValueMap> snapshot;
  {
    std::shared_lock<std::shared_mutex> read(valuesLock_);
    snapshot = values_;
  }
  std::string text = "[Config]\r\n";
  // The explicit lengths 4 and 3 below are needed because the sets contain NUL, at which a plain
  // literal would end. '=' is allowed in a value, since Load splits at the first one.
  for (const auto& [key, value] : *snapshot) {
    // One line per key: a line break or NUL in either, or '=' in the key, would be read back as
    // other keys or other values.
    if (key.find_first_of(std::string_view("\r\n\0=", 4)) != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      log.LogError(kLogToFile, L"sync refused: the setting %S cannot be stored as one line in %S \r\n",
                   voduzo::EscapeOutsideText(key), path_);
      return false;
    }
    text += key + "=" + value + "\r\n";
  }
  if (!handle_.valid()) {
    log.LogRaw(kLogToFile, L"sync Invalid file handle: %S \r\n", path_);
    return false;
  }
  if (loadCut_) {
    log.LogError(kLogToFile, L"sync refused: %S was only partly loaded \r\n", path_);
    return false;
  }
  winsim::FileStatus old;
  const bool haveOld = winsim::CurrentFileSystem().StatOpen(handle_.get(), &old) == 0;
  // The process id separates programs and the counter separates calls within one, so two rewrites
  // of one path use different temporary names, such as rezeze.cfg.tmp4242.0.
  static std::atomic<unsigned> counter{0};
  winsim::ReplaceFileOptions options;
  options.temp = path_ + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++);
  options.exclusive = true;
  options.mode = haveOld ? old.mode : 0644;
  // Keep the owner where allowed.
  if (haveOld && (old.owner != ::geteuid() || old.group != ::getegid())) options.owner = {old.owner, old.group};
  options.beforeRename = SyncHook();
  const winsim::ReplaceResult result = winsim::ReplaceFileWhole(path_, text, options);
  const unsigned long code = winsim::Win32ErrorFromErrno(result.error);
  // Failures up to and including the write are logged as a write error, those after it (flush,
  // close, rename) as an EOF error.
  if (result.failed == winsim::ReplaceStep::kOpen || result.failed == winsim::ReplaceStep::kWrite) {
    log.LogError(kLogToFile, L"sync Wrote Error: %S (0x%08lx) \r\n", path_, code);
    return false;
  }
  if (!result.ok()) {
    log.LogError(kLogToFile, L"sync EOF error: %S (0x%08lx) \r\n", path_, code);
    return false;
  }
  // The rename put a new file at the path while handle_ still refers to the replaced one. Opening
  // it again lets the next Sync take mode and owner from the new file.
  Reopen();
  return true;
}

std::map<std::string, std::string> CConfigFile::values() const {
  std::shared_lock<std::shared_mutex> read(valuesLock_);
  return *values_;
}

std::string CConfigFile::GetValue(const std::string& key) const { return GetValueOr(key, ""); }

// A present key with an empty value returns that empty text, not the default; GetNonEmptyValueOr
// treats the two alike.
std::string CConfigFile::GetValueOr(const std::string& key, const std::string& defaultValue) const {
  std::shared_lock<std::shared_mutex> read(valuesLock_);
  auto it = values_->find(key);
  return it == values_->end() ? defaultValue : it->second;
}

std::string CConfigFile::GetNonEmptyValueOr(const std::string& key, const std::string& defaultValue) const {
  std::string value = GetValue(key);
  return value.empty() ? defaultValue : value;
}

bool CConfigFile::HasKey(const std::string& key) const {
  std::shared_lock<std::shared_mutex> read(valuesLock_);
  return values_->count(key) != 0;
}

bool CConfigFile::HasNonEmptyValue(const std::string& key) const { return !key.empty() && !GetValue(key).empty(); }

bool CConfigFile::GetBoolText(const std::string& key, bool defaultValue) const {
  std::string value = GetValue(key);
  if (value == "true") return true;
  if (value == "false") return false;
  return defaultValue;
}

// Text that is present but unreadable gives false, not the default: with a default of true, "yes"
// and "1" both give false.
bool CConfigFile::GetBoolOr(const std::string& key, bool defaultValue) const {
  std::string value = GetValue(key);
  return value.empty() ? defaultValue : ReadFormatted<bool>(value);
}

std::uint32_t CConfigFile::GetUnsignedOr(const std::string& key, std::uint32_t defaultValue) const {
  std::string value = GetValue(key);
  return value.empty() ? defaultValue : ReadFormatted<std::uint32_t>(value);
}

std::int32_t CConfigFile::GetIntOr(const std::string& key, std::int32_t defaultValue) const {
  std::string value = GetValue(key);
  return value.empty() ? defaultValue : ReadFormatted<std::int32_t>(value);
}

std::int64_t CConfigFile::GetInt64Or(const std::string& key, std::int64_t defaultValue) const {
  std::string value = GetValue(key);
  return value.empty() ? defaultValue : ReadFormatted<std::int64_t>(value);
}

std::uint64_t CConfigFile::GetUInt64Or(const std::string& key, std::uint64_t defaultValue) const {
  std::string value = GetValue(key);
  return value.empty() ? defaultValue : ReadFormatted<std::uint64_t>(value);
}

double CConfigFile::GetDoubleOr(const std::string& key, double defaultValue) const {
  std::string value = GetValue(key);
  return value.empty() ? defaultValue : ReadFormatted<double>(value);
}

IntegerSetting CConfigFile::GetIntegerIn(const std::string& key, std::int64_t min, std::int64_t max) const {
  return ParseIntegerIn(GetValue(key), min, max);
}

IntegerSetting ParseIntegerIn(const std::string& text, std::int64_t min, std::int64_t max) {
  if (text.empty()) return {};
  // strtoll leaves errno alone on success, so an old ERANGE would otherwise make a good number
  // look out of range.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) return {IntegerSetting::Status::kInvalid, 0};
  // A minus sign needs its own test, because "-0" parses to 0 and "5-" to 5, both inside a range
  // starting at 0. ERANGE needs one too: strtoll returns INT64_MAX for 99999999999999999999, which
  // a full 64-bit range would accept.
  const bool negativeText = min >= 0 && text.find('-') != std::string::npos;
  if (errno == ERANGE || value < min || value > max || negativeText) return {IntegerSetting::Status::kOutOfRange, 0};
  return {IntegerSetting::Status::kValid, value};
}

// Changes memory only. The lock is held from copy to publication, so two edits cannot overwrite
// each other; each edit copies the whole map.
void CConfigFile::SetValue(const std::string& key, const std::string& value) {
  std::unique_lock<std::shared_mutex> write(valuesLock_);
  auto copy = std::make_shared<ValueMap>(*values_);
  (*copy)[key] = value;
  values_ = std::move(copy);
}

bool CConfigFile::RemoveValue(const std::string& key) {
  std::unique_lock<std::shared_mutex> write(valuesLock_);
  if (values_->count(key) == 0) return false;
  auto copy = std::make_shared<ValueMap>(*values_);
  copy->erase(key);
  values_ = std::move(copy);
  return true;
}

// Case matters, and unknown text counts as the opposite of `value`, not as the fallback: for word
// "on" and value true, "On" gives false.
bool MatchFlagText(const std::string& text, const std::string& word, bool value, bool fallback) {
  if (text.empty()) return fallback;
  return text == word ? value : !value;
}

std::int64_t ParseBootSectorSetting(const std::string& text) {
  if (text.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  // An overflow gives 0 here, not the limit as in GetInt64Or; text after the digits is accepted,
  // so "-42xyz" gives -42.
  if (end == text.c_str() || errno == ERANGE) {
    CLogManager::GetInstance().LogRaw(kLogToFile, L"Could not convert %S (%S) to an integer.\r\n", setting::kBootSector,
                                      voduzo::EscapeOutsideText(text));
    return 0;
  }
  return value;
}
