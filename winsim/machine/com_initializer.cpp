/*
 * Initialises COM and its security on construction and undoes only the initialisation this object
 * added.
 */
#include "winsim/machine/com_initializer.h"

namespace {
constexpr std::uint32_t kRpcCAuthnLevelPktPrivacy = 6;
constexpr std::uint32_t kRpcCImpLevelImpersonate = 3;
constexpr std::uint32_t kEoacDynamicCloaking = 0x40;
}  // namespace

ComInitializer::ComInitializer() {
  const winsim::HResult init = winsim::CoInitializeEx(winsim::kCoinitMultithreaded);
  if (init != 0 && init != winsim::kSFalse && init != winsim::kRpcEChangedMode) return;
  // In changed mode another component owns the initialisation; it is usable but must not be undone
  // here.
  ownsInit_ = init != winsim::kRpcEChangedMode;
  const winsim::HResult security =
      winsim::CoInitializeSecurity(kRpcCAuthnLevelPktPrivacy, kRpcCImpLevelImpersonate, kEoacDynamicCloaking);
  // Security already set for the process counts as success.
  succeeded_ = winsim::Succeeded(security) || security == winsim::kRpcETooLate;
  if (!succeeded_) Uninitialize();
}

ComInitializer::~ComInitializer() { Uninitialize(); }

void ComInitializer::Uninitialize() {
  if (!ownsInit_) return;
  // Cleared first, so the destructor cannot undo it twice.
  ownsInit_ = false;
  winsim::CoUninitialize();
}
