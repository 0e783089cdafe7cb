// The simulated machine's root folder: every piece of stand-in state (registry, services, events,
// drives) lives below it, so several processes that share WINSIM_ROOT share one machine.
// Functions only; safe from any thread (the environment is read at each call).
#pragma once

#include <filesystem>
#include <string_view>

namespace winsim {

// The environment variable that names the machine root.
inline constexpr char kMachineRootVariable[] = "WINSIM_ROOT";

// The folder named by WINSIM_ROOT. Without it, "winsim-root" under the system temporary folder, so a
// stray run never writes into the working tree.
std::filesystem::path MachineRoot();

// MachineRoot()/<sub>, created (with parents) when missing.
std::filesystem::path StateDir(std::string_view sub);

// The folder of drive `letter` (any case): MachineRoot()/drives/<lower-case letter>. Not created.
std::filesystem::path DriveFolder(char letter);

}  // namespace winsim
