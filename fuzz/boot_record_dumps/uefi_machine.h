// The machine of the boot-record dump target: the ready machine "uefi" laid once onto the fuzz
// process's machine root, by whichever of the set-up and the seed writer runs first. One thread.
#pragma once

#include "fuzz/support/fuzz_support.h"
#include "testbed/mkmachine/machine_builder.h"

namespace fuzz {

inline void InstallUefiMachineOnce() {
  static const bool installed = [] {
    UseQuietEnvironment();
    testbed::InstallReadyMachine("uefi", MachineRoot());
    return true;
  }();
  (void)installed;
}

}  // namespace fuzz
