// CConfigFile: one key=value settings file beside the executable, held in memory as a sorted map of
// byte strings, with typed getters and a whole-file rewrite. A process-wide registry hands out one
// instance per name ("default" = rezeze.cfg, ...). The registry is thread-safe; an instance's getters
// may run while another thread reloads it (the new map is swapped in whole), while Load, Sync, SetValue
// and RemoveValue of one instance are serialised by its callers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "winsim/files/unique_fd.h"

// A setting read as a whole number, with the reason when it could not be.
struct IntegerSetting {
  enum class Status { kAbsent, kValid, kInvalid, kOutOfRange };
  Status status = Status::kAbsent;
  std::int64_t value = 0;  // meaningful when kValid
};

class CConfigFile {
 public:
  // The instance of `name`, created (file opened and loaded) on first use; later calls return it
  // whatever file name they pass. Owned by the registry; valid until released.
  static CConfigFile& GetInstance(const std::string& name, const std::string& fileName);
  static void ReleaseInstance(const std::string& name);
  static void ReleaseAll();

  ~CConfigFile();
  CConfigFile(const CConfigFile&) = delete;
  CConfigFile& operator=(const CConfigFile&) = delete;

  // Re-reads the whole file; with keepHash '#' is an ordinary character. False when it cannot be read.
  bool Load(bool keepHash = false);
  // Rewrites the whole file from the values through winsim::ReplaceFileWhole: a new file beside it,
  // written, flushed to the disk and renamed over the old one, keeping its mode and owner. When a step
  // fails the old file stays whole, the new one is removed, and the failure is logged. Refused for an
  // instance whose last load had to stop at the size limit.
  bool Sync();

  std::string GetValue(const std::string& key) const;
  std::string GetValueOr(const std::string& key, const std::string& defaultValue) const;
  std::string GetNonEmptyValueOr(const std::string& key, const std::string& defaultValue) const;
  bool HasKey(const std::string& key) const;
  bool HasNonEmptyValue(const std::string& key) const;
  bool GetBoolText(const std::string& key, bool defaultValue) const;
  bool GetBoolOr(const std::string& key, bool defaultValue) const;
  std::uint32_t GetUnsignedOr(const std::string& key, std::uint32_t defaultValue) const;
  std::int32_t GetIntOr(const std::string& key, std::int32_t defaultValue) const;
  // A stream extraction of a signed 64-bit number: 0 for text without one, the type's limit for a
  // number beyond it; the default when the key is absent or empty.
  std::int64_t GetInt64Or(const std::string& key, std::int64_t defaultValue) const;
  // The same for an unsigned 64-bit number (a leading '-' wraps, as stream extraction does).
  std::uint64_t GetUInt64Or(const std::string& key, std::uint64_t defaultValue) const;
  double GetDoubleOr(const std::string& key, double defaultValue) const;
  // `key` read as base-10 text the way strtoll reads it (leading blanks, a sign, digits; what follows
  // the digits is ignored): kAbsent for an empty value, kInvalid without digits, kOutOfRange outside
  // [min, max]; for a range without negatives any '-' in the text is out of range as well.
  IntegerSetting GetIntegerIn(const std::string& key, std::int64_t min, std::int64_t max) const;
  void SetValue(const std::string& key, const std::string& value);
  bool RemoveValue(const std::string& key);

  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  std::map<std::string, std::string> values() const;

  // Largest file Load reads whole; a larger one is read up to here, logged, and never rewritten.
  static constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;

  // Test seam: called by Sync after the new file is written, before it replaces the old one.
  static void SetSyncHookForTesting(std::function<void()> hook);

 private:
  CConfigFile(std::string name, std::string path);
  bool Reopen();

  const std::string name_;
  const std::string path_;
  winsim::UniqueFd handle_;
  bool loadCut_ = false;
  mutable std::shared_mutex valuesLock_;
  std::shared_ptr<const std::map<std::string, std::string>> values_;
};

// `text` read as GetIntegerIn reads a setting's value.
IntegerSetting ParseIntegerIn(const std::string& text, std::int64_t min, std::int64_t max);
// The keys whose values are secrets (PERMID, REGID, LOCAL_CACHE_PASSWORD): their values are masked
// where a load logs them and never leave the machine in a configuration report.
bool IsSecretKey(const std::string& key);
// The fallback for empty text, `value` for text equal to `word`, else !value.
bool MatchFlagText(const std::string& text, const std::string& word, bool value, bool fallback);
// BOOT_SECTOR as a base-10 signed 64-bit number; 0 (logged) when it cannot be read.
std::int64_t ParseBootSectorSetting(const std::string& text);
