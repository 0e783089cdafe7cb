/*
 * Installs the fixture and takes its shadow copy inside a static's initialiser, so later calls
 * return the same volume.
 */
#include "fuzz/ntfs_volume/fixture_volume.h"

#include <stdexcept>

#include "fuzz/support/fuzz_support.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"
#include "winsim/storage/shadow_copies.h"

const fuzz::FixtureVolume& fuzz::NtfsFixtureVolume() {
  // If the initialiser throws, the static stays unset and the next call runs it again.
  static const FixtureVolume volume = [] {
    UseQuietEnvironment();
    const testbed::NtfsFixture fixture = testbed::InstallNtfsFixture("ntfs-c4k", MachineRoot());
    winsim::storage::ShadowCopy copy;
    if (winsim::storage::CreateShadowCopy(fixture.volumeName, &copy) != 0)
      throw std::runtime_error("no shadow copy of the NTFS fixture");
    return FixtureVolume{fixture.image, L"\\\\?\\GLOBALROOT" + copy.DevicePath(), copy.image};
  }();
  return volume;
}
