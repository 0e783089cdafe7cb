#include "winsim/machine/system_facts.h"

#include <netdb.h>
#include <picojson.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <boost/thread/thread.hpp>
#include <cstdlib>
#include <ctime>
#include <cwctype>
#include <filesystem>
#include <thread>

#include "winsim/machine/profile_json.h"
#include "winsim/profile/profile.h"
#include "winsim/registry/registry.h"
#include "winsim/text/utf.h"

namespace winsim {

bool GetComputerNameDnsFullyQualified(std::wstring* name, WinError* lastError) {
  if (std::optional<std::string> fromProfile = profile::Text({"computer_name"})) {
    *name = Utf8ToWide(*fromProfile);
    return true;
  }
  char host[256] = {};
  // gethostname need not terminate a name it cuts; the zeroed array and the size less one make
  // sure a NUL follows.
  if (gethostname(host, sizeof host - 1) != 0) {
    if (lastError) *lastError = kErrorInvalidParameter;
    return false;
  }
  std::string full = host;
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* info = nullptr;
  // A failed lookup is no error: `full` already holds the plain host name, which is then returned
  // unqualified.
  if (getaddrinfo(host, nullptr, &hints, &info) == 0) {
    if (info && info->ai_canonname) full = info->ai_canonname;
    freeaddrinfo(info);
  }
  *name = Utf8ToWide(full);
  return true;
}

bool GetComputerNameW(wchar_t* buffer, std::uint32_t* size, WinError* lastError) {
  std::wstring name;
  if (!GetComputerNameDnsFullyQualified(&name, lastError)) return false;
  // Without a dot find gives npos and substr keeps the whole name, so "Db-Server" survives while
  // "node1.clu.example" becomes "node1".
  name = name.substr(0, name.find(L'.')).substr(0, kMaxComputerNameLength);
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  const std::uint32_t length = static_cast<std::uint32_t>(name.size());
  // The size on entry includes the terminator, so equality is already too small: a 15-character
  // name needs 16. A null buffer takes the same path, which lets a caller ask for the size first.
  if (buffer == nullptr || *size <= length) {
    *size = length + 1;
    if (lastError) *lastError = kErrorBufferOverflow;
    return false;
  }
  std::copy(name.begin(), name.end(), buffer);
  buffer[length] = L'\0';
  *size = length;
  return true;
}

bool GetTotalPhysicalMemory(std::uint64_t* bytes, WinError* lastError) {
  // Has is asked before Integer so that a member that is present but holds no integer fails,
  // rather than falling back to the live value.
  if (profile::Has({"memory_bytes"})) {
    std::optional<std::int64_t> v = profile::Integer({"memory_bytes"});
    if (!v) {
      if (lastError) *lastError = kErrorInvalidParameter;
      return false;
    }
    *bytes = static_cast<std::uint64_t>(*v);
    return true;
  }
  // sysinfo counts memory in units of mem_unit bytes. The product below is widened to 64 bits
  // first, because totalram is only 32 bits wide on 32-bit hosts.
  struct sysinfo info {};
  if (sysinfo(&info) != 0) {
    if (lastError) *lastError = kErrorInvalidParameter;
    return false;
  }
  *bytes = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
  return true;
}

std::uint32_t PhysicalProcessorCores() {
  if (std::optional<std::int64_t> v = profile::Integer({"cpu_cores"})) return static_cast<std::uint32_t>(*v);
  // Hyper-threads are not counted here, unlike in ProcessorCount.
  return boost::thread::physical_concurrency();
}

bool GetTimeZoneBias(std::int32_t* bias, WinError* lastError) {
  if (profile::Has({"time_zone_bias"})) {
    std::optional<std::int64_t> v = profile::Integer({"time_zone_bias"});
    if (!v) {
      if (lastError) *lastError = kErrorInvalidData;
      return false;
    }
    *bias = static_cast<std::int32_t>(*v);
    return true;
  }
  // The standard-time offset: January in the north, July in the south; take the smaller local offset.
  std::time_t now = std::time(nullptr);
  std::tm year{};
  localtime_r(&now, &year);
  long smallest = 0;
  bool first = true;
  // tm_mon counts from 0, so these are January and July.
  for (int month : {0, 6}) {
    std::tm probe{};
    probe.tm_year = year.tm_year;
    probe.tm_mon = month;
    probe.tm_mday = 15;
    probe.tm_hour = 12;
    // Lets mktime decide whether daylight saving applies on that date.
    probe.tm_isdst = -1;
    std::time_t t = std::mktime(&probe);
    std::tm local{};
    localtime_r(&t, &local);
    // Daylight saving adds to the offset, so the smaller one is standard time: 3600 in winter and
    // 7200 in summer keep 3600 and give a bias of -60. `first` is needed because the initial 0
    // would otherwise win over every zone east of UTC.
    if (first || local.tm_gmtoff < smallest) smallest = local.tm_gmtoff;
    first = false;
  }
  *bias = static_cast<std::int32_t>(-smallest / 60);
  return true;
}

UiLanguageNames GetUserDefaultUiLanguageNames() {
  UiLanguageNames names;
  // Once the profile has this member, a missing half stays absent and is not filled in from LANG.
  if (profile::Has({"ui_language"})) {
    if (auto l = profile::Text({"ui_language", "language"})) names.language = Utf8ToWide(*l);
    if (auto c = profile::Text({"ui_language", "country"})) names.country = Utf8ToWide(*c);
    return names;
  }
  const char* lang = std::getenv("LANG");
  std::string text = lang ? lang : "";
  // Drops the encoding and the modifier: "de_DE.UTF-8" becomes "de_DE".
  std::string::size_type cut = text.find_first_of(".@");
  if (cut != std::string::npos) text.resize(cut);
  std::string::size_type underscore = text.find('_');
  // Tested after the cut, so "C.UTF-8" lands here as well. These locales name no language and are
  // answered as US English.
  if (text.empty() || text == "C" || text == "POSIX") {
    names.language = L"en";
    names.country = L"US";
  } else if (underscore != std::string::npos) {
    names.language = Utf8ToWide(text.substr(0, underscore));
    names.country = Utf8ToWide(text.substr(underscore + 1));
  } else {
    // A bare "de" gives a language and no country.
    names.language = Utf8ToWide(text);
  }
  return names;
}

namespace {

struct HostMachine {
  std::uint16_t machine = kImageFileMachineUnknown;
  std::uint16_t architecture = 0xFFFF;  // PROCESSOR_ARCHITECTURE_UNKNOWN
};

HostMachine HostFacts() {
  // Zeroed, so a failing uname leaves an empty machine name and the unknown values are returned.
  utsname name{};
  uname(&name);
  const std::string machine = name.machine;
  if (machine == "x86_64") return {kImageFileMachineAmd64, kProcessorArchitectureAmd64};
  if (machine == "aarch64") return {kImageFileMachineArm64, kProcessorArchitectureArm64};
  // Takes i386, i486, i586 and i686 alike.
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86")
    return {kImageFileMachineI386, kProcessorArchitectureIntel};
  return {};
}

std::uint16_t NativeMachine() {
  if (std::optional<std::int64_t> v = profile::Integer({"cpu", "native_machine"})) return static_cast<std::uint16_t>(*v);
  return HostFacts().machine;
}

// Linux has no WOW64, so there is no live source; without the profile the process counts as
// native.
std::uint16_t ProcessMachine() {
  return static_cast<std::uint16_t>(profile::Integer({"cpu", "process_machine"}).value_or(kImageFileMachineUnknown));
}

std::uint32_t ProcessorCount() {
  if (std::optional<std::int64_t> v = profile::Integer({"cpu", "count"})) return static_cast<std::uint32_t>(*v);
  return std::thread::hardware_concurrency();
}

}  // namespace

std::uint32_t GetFirmwareEnvironmentVariableW(const std::wstring&, const std::wstring&, void*, std::uint32_t,
                                              WinError* lastError) {
  bool uefi = false;
  if (std::optional<std::string> firmware = profile::Text({"firmware"})) {
    // Any text other than exactly "uefi" means BIOS.
    uefi = *firmware == "uefi";
  } else {
    std::error_code ec;
    // The error_code overload does not throw; a failed check counts as BIOS.
    uefi = std::filesystem::exists("/sys/firmware/efi", ec);
  }
  if (lastError) *lastError = uefi ? kErrorEnvVarNotFound : kErrorInvalidFunction;
  return 0;
}

void GetNativeSystemInfo(SystemInfo* info) {
  *info = SystemInfo{};
  // Read apart from "native_machine": a profile that scripts only one of them leaves the other at
  // the host's value.
  if (std::optional<std::int64_t> v = profile::Integer({"cpu", "processor_architecture"})) {
    info->processorArchitecture = static_cast<std::uint16_t>(*v);
  } else {
    info->processorArchitecture = HostFacts().architecture;
  }
  info->numberOfProcessors = ProcessorCount();
}

// Starts from the native answer and replaces only the architecture. With process machine 332
// (0x014C) on an AMD64 machine, 9 becomes 0, while the processor count stays.
void GetSystemInfo(SystemInfo* info) {
  GetNativeSystemInfo(info);
  switch (ProcessMachine()) {
    case kImageFileMachineI386: info->processorArchitecture = kProcessorArchitectureIntel; break;
    case kImageFileMachineAmd64: info->processorArchitecture = kProcessorArchitectureAmd64; break;
    case kImageFileMachineArm64: info->processorArchitecture = kProcessorArchitectureArm64; break;
    // kImageFileMachineUnknown means no WOW64, so the native architecture stands.
    default: break;
  }
}

bool HasIsWow64Process2() { return profile::Boolean({"cpu", "is_wow64_process2"}).value_or(true); }

WinError IsWow64Process2(std::uint16_t* processMachine, std::uint16_t* nativeMachine) {
  // The outputs are not written on this path.
  if (!HasIsWow64Process2()) return kErrorInvalidFunction;
  *processMachine = ProcessMachine();
  *nativeMachine = NativeMachine();
  return kErrorSuccess;
}

std::string MetadataServiceBaseUrl() {
  // The environment wins over the profile; a variable that is set but empty counts as unset.
  if (const char* env = std::getenv("WINSIM_METADATA_URL"); env && *env) return env;
  return profile::Text({"metadata_base_url"}).value_or("http://169.254.169.254");
}

// Stops at the first failure without undoing anything, so keys and values written before it
// remain.
WinError SeedRegistryFromProfile() {
  std::optional<picojson::object> root = profile::LoadObject();
  if (!root) return kErrorSuccess;
  const auto* reg = profile::MemberAs<picojson::object>(*root, "registry");
  if (!reg) return kErrorSuccess;
  for (const auto& [viewName, keys] : *reg) {
    if (!keys.is<picojson::object>()) return kErrorInvalidData;
    std::vector<std::uint32_t> views;
    // Each test rules out only the opposite name, so "both", like any other name, passes the two
    // and is written to both views.
    if (viewName != "64") views.push_back(registry::kKeyWow64_32Key);
    if (viewName != "32") views.push_back(registry::kKeyWow64_64Key);
    for (std::uint32_t view : views)
    for (const auto& [keyPath, values] : keys.get<picojson::object>()) {
      registry::Key key;
      // The key is created before its values are examined, so a key whose value is null still
      // comes into being, empty.
      WinError error = registry::CreateKey(Utf8ToWide(keyPath), registry::kKeyAllAccess | view, &key);
      if (error != kErrorSuccess) return error;
      if (!values.is<picojson::object>()) continue;
      for (const auto& [name, value] : values.get<picojson::object>()) {
        std::string data;
        std::uint32_t type = registry::kRegSz;
        if (value.is<std::string>()) {
          // The terminator is part of the data: "text" is stored as 10 bytes.
          data = WideToUtf16LeBytes(Utf8ToWide(value.get<std::string>()) + L'\0');
        } else if (value.is<double>()) {
          type = registry::kRegDword;
          // The step through a signed 64-bit integer makes -1 come out as 0xFFFFFFFF; converting a
          // negative double straight to unsigned is undefined.
          std::uint32_t n = static_cast<std::uint32_t>(static_cast<std::int64_t>(value.get<double>()));
          data.assign(reinterpret_cast<const char*>(&n), 4);
        } else if (value.is<picojson::array>()) {
          type = registry::kRegMultiSz;
          std::wstring multi;
          for (const picojson::value& item : value.get<picojson::array>()) {
            // Each text brings its own NUL and one more closes the list, so ["a", "b"] becomes
            // five UTF-16 units, 10 bytes. Items that are not text are left out.
            if (item.is<std::string>()) multi += Utf8ToWide(item.get<std::string>()) + L'\0';
          }
          data = WideToUtf16LeBytes(multi + L'\0');
        } else {
          // Booleans, nulls and objects are skipped without an error.
          continue;
        }
        error = registry::SetValue(key, Utf8ToWide(name), type, data.data(), static_cast<std::uint32_t>(data.size()));
        if (error != kErrorSuccess) return error;
      }
    }
  }
  return kErrorSuccess;
}

}  // namespace winsim
