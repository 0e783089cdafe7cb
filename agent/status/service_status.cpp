/*
 * Holds the status keys as a picojson object in memory and mirrors them to one JSON file. The
 * constructor fills the object from the file; each setter changes a key and calls Save, which
 * serializes all keys and replaces the file. Reads are answered from memory, so what another
 * process writes later is not seen and is lost at the next save.
 */
#include "agent/status/service_status.h"

#include <exception>
#include <optional>
#include <utility>

#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "winsim/json/json_parse.h"
#include "winsim/paths/state_file.h"

namespace {

constexpr int kSaveAttempts = 5;

picojson::object LoadKeys(const std::filesystem::path& path) {
  const std::optional<std::string> text = winsim::ReadWholeFile(path);
  if (!text) return {};
  picojson::value document;
  // Parse returns an error text, empty on success. The type check must precede get, which fails on
  // a value that is not an object.
  if (!winsim::json::Parse(*text, document).empty() || !document.is<picojson::object>()) return {};
  return document.get<picojson::object>();
}

}  // namespace

ServiceStatus& ServiceStatus::Instance() {
  static ServiceStatus instance(kServiceStatusFileName);
  return instance;
}

// Members initialize in declaration order, so path_ is ready when LoadKeys reads it; the parameter
// has been moved from by then.
ServiceStatus::ServiceStatus(std::filesystem::path path) : path_(std::move(path)), keys_(LoadKeys(path_)) {}

std::string ServiceStatus::GetString(std::string_view key) const {
  try {
    const auto it = keys_.find(std::string(key));
    if (it == keys_.end() || !it->second.is<std::string>()) return {};
    return it->second.get<std::string>();
  } catch (const std::exception& e) {
    CLogManager::GetInstance().LogWarning(kLogToFile, L"ServiceStatus::get(%S) failed with exception: %S\r\n", key,
                                          e.what());
    return {};
  }
}

void ServiceStatus::SetBool(std::string_view key, bool value) {
  keys_[std::string(key)] = picojson::value(value);
  Save();
}

void ServiceStatus::SetString(std::string_view key, std::string_view value) {
  keys_[std::string(key)] = picojson::value(ValidUtf8Copy(value));
  Save();
}

void ServiceStatus::SetNumber(std::string_view key, std::int64_t value) {
  // Text keeps all 64 bits, where a double is exact only up to 2^53.
  keys_[std::string(key)] = picojson::value(std::to_string(value));
  Save();
}

void ServiceStatus::Remove(std::string_view key) {
  if (keys_.erase(std::string(key)) > 0) Save();
}

std::string ServiceStatus::Serialize() const { return picojson::value(keys_).serialize(true) + "\n"; }

bool ServiceStatus::Save() {
  const std::string bytes = Serialize();
  for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
    if (winsim::ReplaceFileAtomically(path_, bytes) == winsim::kErrorSuccess) return true;
  }
  CLogManager::GetInstance().LogRaw(kLogToFile, L"ServiceStatus::Unable to create file\r\n");
  return false;
}
