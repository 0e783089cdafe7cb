/*
 * Fills the feature map with one locked call and answers queries from that map and the separate
 * switch-off map. A new load replaces only the first, so switch-offs survive it.
 */
#include "agent/appliance/appliance_features.h"

#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include <exception>

void CApplianceFeatures::load(const CSafeClient<BackupManagerClientEx>& client) {
  using apache::thrift::TApplicationException;
  // Also a reused object answers nothing once a load failed.
  features_.clear();
  // The answer is gathered in a local map and swapped in last, so an exception cannot leave a
  // half-filled member.
  std::map<std::int32_t, std::int32_t> answer;
  {
    ClientLock<BackupManagerClientEx> appliance(client);
    if (appliance.get() == nullptr)
      throw apache::thrift::transport::TTransportException(
          apache::thrift::transport::TTransportException::NOT_OPEN, "no appliance connection");
    try {
      answer = appliance->getApplianceFeatures();
    } catch (const TApplicationException& e) {
      // An unknown method ends the load normally with an empty map, so load_nothrow reports ok.
      if (e.getType() != TApplicationException::UNKNOWN_METHOD) throw;
      return;
    }
  }
  features_.swap(answer);
}

CApplianceFeatures::LoadResult CApplianceFeatures::load_nothrow(const CSafeClient<BackupManagerClientEx>& client) {
  try {
    load(client);
    return {true, {}};
  } catch (const apache::thrift::TException& e) {
    return {false, std::string("TException: ") + e.what()};
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "CApplianceFeatures::load_nothrow: threw an unexpected exception"};
  }
}

bool CApplianceFeatures::contains(std::int32_t id) const { return features_.count(id) != 0; }

bool CApplianceFeatures::isSupported(std::int32_t id) {
  if (!contains(id)) return false;
  // try_emplace leaves an existing entry alone: a switched-off id keeps its true and gives false
  // here.
  return !switchedOff_.try_emplace(id, false).first->second;
}
