/*
 * Installs the named machine under the machine root, reads it back and tests the boot sector of
 * each volume's image in order until one fits.
 */
#include "fuzz/ntfs_records/ntfs_machine.h"

#include <stdexcept>

#include "fuzz/support/fuzz_support.h"
#include "testbed/mkmachine/machine_builder.h"
#include "winsim/storage/machine.h"

fuzz::ReadyNtfsVolume fuzz::FirstNtfsVolume(const std::string& machine) {
  UseQuietEnvironment();
  testbed::InstallReadyMachine(machine, MachineRoot());
  const winsim::storage::MachineRead read = winsim::storage::ReadMachine();
  if (!read.machine) throw std::runtime_error("the ready machine cannot be read: " + read.error);
  for (const auto& volume : read.machine->volumes) {
    std::filesystem::path image = volume.entry->image;
    // A relative image path would otherwise resolve against the working directory.
    if (image.is_relative()) image = MachineRoot() / image;
    const winsim::storage::BootSectorFacts facts = winsim::storage::ReadBootSector(image);
    // With a record size of 0 the seed writer would read only empty records.
    if (facts.kind == winsim::storage::FileSystemKind::ntfs && facts.bytesPerFileRecord != 0) return {image, facts};
  }
  throw std::runtime_error("the ready machine has no NTFS volume");
}
