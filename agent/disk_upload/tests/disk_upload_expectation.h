// What the appliance must hold after a machine's disks were uploaded, as the check script
// (check_disk_upload.py) reads it: the extents with their carried bytes and the disk descriptions,
// computed in the calling process for the machine WINSIM_ROOT names. Shared by the disk-upload
// command's test and the end-to-end backup scenarios. A function only; call it on one machine per
// process (the platform facts are probed once).
#pragma once

#include <filesystem>
#include <string>

namespace disk_upload_test {

// Writes the expectation for `machineId` to `path`, the disk's size from `diskImage`; the appliance
// offers every feature, large clusters too. False when the system information cannot be collected.
bool WriteExpectation(const std::string& machineId, const std::filesystem::path& diskImage,
                      const std::filesystem::path& path);

}  // namespace disk_upload_test
