// CBackupVolumes: the user's volume selection settings read from rezeze.cfg (instance "default"):
// the explicit BACKUP_VOLUMES list, the IGNORE_MOUNT expressions, EXCLUDE_UNSUPPORTED_VSS_VOLUMES
// and the drive of LOCAL_CACHE_PATH, with the questions volume discovery asks of each volume. One
// instance per process at a time, through CDeletableSingleton<CBackupVolumes> (GetInstance makes it
// on first use, DeleteInstance makes the next call read the settings afresh; both thread-safe); the
// object itself is immutable and its queries take no lock.
#pragma once

#include <boost/regex.hpp>

#include <memory>
#include <string>
#include <vector>

#include "agent/volume_model/volume_enumeration.h"
#include "common/singleton/named_singleton.h"
#include "winsim/storage/storage_handle.h"

class CBackupVolumes {
 public:
  static constexpr wchar_t kInstanceMutexName[] = L"CDeletableSingleton<class CBackupVolumes>::GetInstance";

  // Reads the settings.
  CBackupVolumes();

  // Mount paths are UTF-8, each with its trailing backslash.
  // True without BACKUP_VOLUMES; else when the drive part of a mount path (the text before its first
  // ':') equals an entry, unless the volume is ignored.
  bool IsVolumeSelected(const std::vector<std::string>& mountPaths, bool log) const;
  // True when a mount path without its trailing backslash wholly matches an IGNORE_MOUNT expression
  // (ignoring case). An expression that does not compile matches nothing.
  bool IsIgnored(const std::vector<std::string>& mountPaths, bool log) const;
  // True when a mount path lies on the local cache's drive; never with BACKUP_VOLUMES set.
  bool IsLocalCacheVolume(const std::vector<std::string>& mountPaths) const;
  // With EXCLUDE_UNSUPPORTED_VSS_VOLUMES: true when the snapshot tool's "-isup" answers, in its low
  // 16 bits, that VSS does not support a mount path's volume (0x230C, 0x230E or 0x232C).
  bool IsUnsupportedByVss(const std::vector<std::string>& mountPaths) const;

  // With EXCLUDE_UNSUPPORTED_VSS_VOLUMES on a version code above 4: true when the volume lives in a
  // virtual disk (VHD, or VHDX from code 8) whose local host volume is among `acceptedNames`, or when
  // the volume cannot be opened.
  bool IsInSnapshotSetConflict(const std::wstring& objectName, const std::vector<std::wstring>& acceptedNames) const;
  // Without BACKUP_VOLUMES: true when the volume's disk is the appliance's recovery iSCSI disk, or
  // (from version code 5, on a volume with this system's marker) when an iSCSI session to the
  // appliance's address holds a disk of one of `extents`.
  bool IsRecoveryIscsiVolume(const winsim::StorageHandle& volume, const std::wstring& objectName,
                             const std::string& systemGuid, const std::vector<DiskExtent>& extents) const;

  // The BACKUP_VOLUMES entries: each piece cut before its first ':' and in upper case.
  std::vector<std::string> GetSelectedEntries() const { return selectedEntries_; }
  const std::string& backupVolumesText() const { return backupVolumesText_; }
  const std::vector<std::string>& ignoreEntries() const { return ignoreEntries_; }
  bool excludeUnsupported() const { return excludeUnsupported_; }
  const std::string& localCacheDrive() const { return localCacheDrive_; }

 private:
  std::string backupVolumesText_;
  std::vector<std::string> selectedEntries_;
  std::string ignoreMountText_;
  std::vector<std::string> ignoreEntries_;
  std::vector<std::shared_ptr<const boost::regex>> ignoreExpressions_;  // null: did not compile
  bool excludeUnsupported_ = false;
  std::string localCacheDrive_;
};

// The numeric IPv4 address of SERVER (the last one the resolver gives); empty, with a warning, when
// it cannot be resolved.
std::wstring GetApplianceAddress();

// `argument` as one argument of a Windows command line: quoted, with the backslashes before the
// closing quote doubled, when it holds a blank or a tab (or is empty); otherwise unchanged.
std::wstring QuoteCommandLineArgument(const std::wstring& argument);
