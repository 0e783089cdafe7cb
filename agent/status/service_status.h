// ServiceStatus: the agent's status file for the tray application, kServiceStatusFileName in the
// current directory (the installation folder once the worker has started). The one instance loads the
// file on its first use and rewrites it whole after every change, through a new file renamed over the
// old one, so another process reads the old or the new file, never a part of one. It has no lock of
// its own: its writers run on the service's worker thread; only the creation is guarded.
#pragma once

#include <picojson.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/status/service_status_file.h"

class ServiceStatus {
 public:
  // The process's instance over kServiceStatusFileName, made and loaded on the first call.
  static ServiceStatus& Instance();

  // An instance over `path`, loaded from it: a missing or unreadable file, or one that is not a JSON
  // object, gives no keys. Instance() is the one the agent uses.
  explicit ServiceStatus(std::filesystem::path path);
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  // The key's text; empty when the key is absent or holds no string.
  std::string GetString(std::string_view key) const;
  // Each setter replaces the key's value and saves, also when the value did not change.
  void SetBool(std::string_view key, bool value);
  // Bytes that are not UTF-8 are stored as U+FFFD, so the file stays readable.
  void SetString(std::string_view key, std::string_view value);
  // Stored as the decimal string of the value.
  void SetNumber(std::string_view key, std::int64_t value);
  // Removes the key and saves; an absent key leaves the file untouched.
  void Remove(std::string_view key);
  // Rewrites the file from the keys, at most 5 attempts; when all fail it logs
  // "ServiceStatus::Unable to create file" and the old file stays. The keys are kept either way, so
  // the next good save writes them. True when the file holds the keys.
  bool Save();

  // The file's bytes for the keys held: picojson's pretty form and one more line feed.
  std::string Serialize() const;

 private:
  const std::filesystem::path path_;
  picojson::object keys_;  // ascending byte order, the order of the file
};
