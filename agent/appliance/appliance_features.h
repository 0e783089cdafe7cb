// CApplianceFeatures: the feature map the appliance offers for one backup cycle (ids of the
// interface's ApplianceFeature), loaded once after the cycle connected, with the features the agent
// switched off for the cycle. One object per cycle, used on the cycle's thread only: isSupported
// inserts entries, so no call is read-only for other threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "protocol/connection/backup_manager_client_ex.h"
#include "protocol/connection/safe_client.h"

class CApplianceFeatures {
 public:
  struct LoadResult {
    bool ok = false;
    std::string error;  // empty when ok
  };

  // Asks the appliance for its feature map, holding the process-wide client lock for that one call.
  // An appliance without the call ("unknown method") offers no feature; other failures are thrown on.
  // Whatever fails, the map is left empty.
  void load(const CSafeClient<BackupManagerClientEx>& client);
  // load without exceptions: a Thrift failure gives "TException: " and its text, another standard
  // exception its text, anything else "CApplianceFeatures::load_nothrow: threw an unexpected exception".
  LoadResult load_nothrow(const CSafeClient<BackupManagerClientEx>& client);

  // The appliance offers the feature.
  bool contains(std::int32_t id) const;
  // The appliance offers it and it is not switched off; the first query of an offered id makes its
  // switched-off entry (false).
  bool isSupported(std::int32_t id);
  // Switches the feature off for this object's life, whatever the appliance offers.
  void switchOff(std::int32_t id) { switchedOff_[id] = true; }

  const std::map<std::int32_t, std::int32_t>& features() const { return features_; }
  const std::map<std::int32_t, bool>& switchedOff() const { return switchedOff_; }

 private:
  std::map<std::int32_t, std::int32_t> features_;
  std::map<std::int32_t, bool> switchedOff_;
};
