/*
 * Answers questions about installed software from WMI, the registry and a JSON file beside the
 * module. Antivirus detection is a chain: the machine kind selects one source of candidate texts,
 * these are reduced to known vendor names, and MakeAntivirusFlags turns the names into flags while
 * editing the caller's list. The domain controller, SQL Server and Exchange checks are independent
 * of that chain and of each other, so they can run in any order.
 */
#include "agent/sysinfo/installed_software.h"

#include <picojson.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "agent/sysinfo/wmi_facts.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/registry/uninstall_entries.h"
#include "common/text/text_convert.h"
#include "common/util/text_helpers.h"
#include "winsim/json/json_parse.h"
#include "winsim/registry/registry.h"
#include "winsim/text/utf.h"

namespace {

namespace reg = winsim::registry;

// Each wide character cut to its low byte, as the entries are compared.
std::string LowBytes(const std::wstring& text) {
  // The result serves matching, not display: ASCII survives, but a character such as U+0142 turns
  // into 'B' (0x42).
  std::string out;
  for (wchar_t c : text) out.push_back(static_cast<char>(c & 0xFF));
  return out;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// `word` occurs in `text` with no letter or digit directly before or after it.
bool ContainsWord(const std::string& text, const std::string& word) {
  // A rejected hit must not end the search. In "savg avg" the hit for "avg" at 1 fails because of
  // the 's' before it, the search resumes at 2 and the hit at 5 is accepted; "eset" is never found
  // in "reset".
  for (std::string::size_type at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool startOk = at == 0 || !IsWordChar(text[at - 1]);
    const std::string::size_type end = at + word.size();
    const bool endOk = end == text.size() || !IsWordChar(text[end]);
    if (startOk && endOk) return true;
  }
  return false;
}

// The entries of one view that name something, each text narrowed for the vendor match.
std::vector<AntivirusCandidate> ReadNarrowUninstallEntries(std::uint32_t view) {
  std::vector<AntivirusCandidate> entries;
  // A view that cannot be read counts as one without entries.
  for (const UninstallEntry& entry : ReadUninstallEntries(view).value_or(std::vector<UninstallEntry>{})) {
    if (!entry.displayName.empty() || !entry.uninstallString.empty()) {
      entries.push_back({LowBytes(entry.displayName), LowBytes(entry.uninstallString)});
    }
  }
  return entries;
}

std::optional<reg::Key> OpenEitherView(const std::wstring& path) {
  // The 32-bit view is tried only if the key does not open in the 64-bit one, so a key present in
  // both is read from the 64-bit view.
  for (std::uint32_t view : {reg::kKeyWow64_64Key, reg::kKeyWow64_32Key}) {
    reg::Key key;
    if (reg::OpenKey(path, reg::kKeyRead | view, &key) == winsim::kErrorSuccess) return key;
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& AntivirusVendorNames() {
  // "Windows Defender" must stay spelled as in MakeAntivirusFlags, which compares it exactly; the
  // vendor search itself ignores case.
  static const std::vector<std::string> names = {
      "Avast",  "AVG",       "Avira", "Bitdefender", "ESET",         "F-Secure",    "G Data",
      "Huntress", "Intego",  "Kaspersky", "MalwareBytes", "McAfee", "Norton",      "Panda",
      "Sentinel", "Sophos",  "Trend Micro", "TotalAV", "Vipre",      "Webroot",     "Windows Defender"};
  return names;
}

std::vector<AntivirusCandidate> QueryWmiAntivirusNames(bool useLegacySecurityCenter) {
  std::optional<WmiServices> wmi = ConnectWmi(useLegacySecurityCenter ? L"ROOT\\SecurityCenter" : L"ROOT\\SecurityCenter2");
  if (!wmi) return {};
  auto enumerator = RunWmiQuery(*wmi, L"SELECT * FROM AntivirusProduct");
  if (!enumerator) return {};
  std::vector<AntivirusCandidate> names;
  for (const auto& object : CollectWmiObjects(*enumerator)) {
    winsim::wmi::Variant value;
    // One object without a readable display name discards the names gathered so far, whereas an
    // empty or unconvertible name is merely skipped.
    if (!winsim::Succeeded(object->Get(L"displayName", &value))) return {};
    std::wstring text;
    if (winsim::Succeeded(winsim::wmi::ChangeTypeToText(value, &text)) && !text.empty()) {
      names.push_back({WideToUtf8(text)});
    }
  }
  return names;
}

std::vector<AntivirusCandidate> ReadAllUninstallEntries() {
  // The 64-bit entries come first, and this order later decides which vendor is reported as the
  // installed one.
  std::vector<AntivirusCandidate> entries = ReadNarrowUninstallEntries(reg::kKeyWow64_64Key);
  std::vector<AntivirusCandidate> wow = ReadNarrowUninstallEntries(reg::kKeyWow64_32Key);
  entries.insert(entries.end(), wow.begin(), wow.end());
  return entries;
}

std::vector<std::string> KeepKnownAntivirusVendors(const std::vector<AntivirusCandidate>& candidates) {
  std::vector<std::string> found;
  for (const AntivirusCandidate& candidate : candidates) {
    std::vector<std::string> lowered;
    for (const std::string& text : candidate) lowered.push_back(ToLowerCopy(text));
    for (const std::string& vendor : AntivirusVendorNames()) {
      const std::string word = ToLowerCopy(vendor);
      if (std::any_of(lowered.begin(), lowered.end(), [&](const std::string& t) { return ContainsWord(t, word); })) {
        if (std::find(found.begin(), found.end(), vendor) == found.end()) found.push_back(vendor);
        // Leaves the vendor loop even when the name was a repeat, so a candidate never yields a
        // second vendor. The result follows candidate order: Sophos, AVG, Sophos gives {Sophos,
        // AVG}.
        break;
      }
    }
  }
  return found;
}

std::vector<std::string> DetectAntivirusProducts(bool isWorkstation, bool useLegacySecurityCenter) {
  // Windows Server has no Security Center to ask, so servers are judged by their uninstall
  // entries.
  return KeepKnownAntivirusVendors(isWorkstation ? QueryWmiAntivirusNames(useLegacySecurityCenter)
                                                 : ReadAllUninstallEntries());
}

// Changes `names` for the caller: Defender is dropped when other products are present. {Windows
// Defender, ESET, Sophos} becomes {ESET, Sophos}, giving installedAV ESET, multipleAV true and
// additionalAV "Sophos".
std::vector<rezeze::TelemetryFlags> MakeAntivirusFlags(std::vector<std::string>& names) {
  std::vector<rezeze::TelemetryFlags> flags;
  if (names.empty()) return flags;
  if (names.size() > 1) {
    std::erase(names, std::string("Windows Defender"));
    // Only repeats of the Defender name: it is the one product, as a sole Defender name would be.
    if (names.empty()) names.push_back("Windows Defender");
  }
  flags.push_back(MakeTelemetryFlag("installedAV", names.front()));
  // The size is tested again because the removal may have left one name; {Windows Defender, ESET}
  // yields installedAV alone.
  if (names.size() > 1) {
    flags.push_back(MakeBoolTelemetryFlag("multipleAV", true));
    flags.push_back(MakeTelemetryFlag("additionalAV", JoinStrings({names.begin() + 1, names.end()}, ", ")));
  }
  return flags;
}

rezeze::TelemetryFlags GetDomainControllerFlag() {
  rezeze::TelemetryFlags flag = MakeBoolTelemetryFlag("isDomainController", false);
  std::optional<WmiServices> wmi = ConnectWmi(L"ROOT\\CIMV2");
  if (!wmi) return flag;
  auto enumerator = RunWmiQuery(*wmi, L"SELECT DomainRole FROM Win32_ComputerSystem");
  if (!enumerator) return flag;
  for (const auto& object : CollectWmiObjects(*enumerator)) {
    winsim::wmi::Variant value;
    if (!winsim::Succeeded(object->Get(L"DomainRole", &value))) break;
    // DomainRole 4 is a backup and 5 a primary domain controller. A value of another variant type
    // leaves the flag false.
    if (value.type == winsim::wmi::Variant::Type::I4 && (value.i4 == 4 || value.i4 == 5)) flag.value = "true";
  }
  return flag;
}

// nullopt means that the instance list opens in neither view; an empty text means that the list
// exists but its first instance or that instance's version key could not be read.
std::optional<std::wstring> DetectSqlServer() {
  const std::wstring base = L"SOFTWARE\\Microsoft\\Microsoft SQL Server\\";
  std::optional<reg::Key> instances = OpenEitherView(base + L"Instance Names\\SQL");
  if (!instances) return std::nullopt;
  reg::ValueEntry first;
  // Only the value at index 0 is examined, so further instances are ignored. Its name, not its
  // data, becomes part of the next path.
  if (reg::EnumValue(*instances, 0, &first) != winsim::kErrorSuccess || first.name.size() >= 260) return L"";
  instances.reset();
  std::optional<reg::Key> current = OpenEitherView(base + first.name + L"\\MSSQLServer\\CurrentVersion");
  if (!current) return L"";
  return ReadOpenKeyText(*current, L"CurrentVersion");
}

bool DetectExchangeServer() {
  std::ifstream in(WideToUtf8(GetModuleDirectory()) + "installed_writers.json");
  if (!in) return false;
  CLogManager& log = CLogManager::GetInstance();
  // The writers' list is a few hundred bytes; reading stops once a larger file is past the bound.
  constexpr winsim::json::Limits kLimits{.maxBytes = 1024 * 1024};
  std::string text;
  char buffer[4096];
  // The last short block makes read() fail but still leaves bytes in gcount(). For 5000 bytes the
  // reads deliver 4096 and 904, and the third, with 0, ends the loop.
  while (text.size() <= kLimits.maxBytes && (in.read(buffer, sizeof buffer) || in.gcount() > 0)) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  picojson::value document;
  const std::string error = winsim::json::Parse(text, document, kLimits);
  if (!error.empty()) {
    log.LogWarning(kLogToFile, L"Failed to parse installed_writers.json file. Error: \"%S\".\r\n",
                   voduzo::EscapeOutsideText(error));
    return false;
  }
  if (!document.is<picojson::object>()) {
    log.LogWarning(kLogToFile, L"installed_writers.json file doesn't contain a valid json object.\r\n");
    return false;
  }
  const picojson::object& object = document.get<picojson::object>();
  auto exchange = object.find("exchange");
  // Only a JSON boolean is accepted; the text "true" or the number 1 is logged and gives false.
  if (exchange == object.end() || !exchange->second.is<bool>()) {
    log.LogWarning(kLogToFile, L"exchange field in installed_writers.json is not a boolean value.\r\n");
    return false;
  }
  return exchange->second.get<bool>();
}
