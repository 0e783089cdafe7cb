// Simulated machines' disks and volumes for tests, built by mkmachine (testbed/mkmachine/mkmachine.py,
// run as a child process). Each ready machine (the descriptions in testbed/mkmachine/machines/) is
// built once per set of inputs into a cache that every test process of a build tree shares, guarded
// by a file lock; a test lays a sparse copy of it onto its own machine root. Functions only; safe from
// any thread and from parallel test processes. Failures throw std::runtime_error with mkmachine's
// message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testbed {

std::filesystem::path MkmachineScript();
std::filesystem::path ReadyMachinesFolder();
// The ready machines' names (description file names without ".json"), in name order.
std::vector<std::string> ReadyMachineNames();
std::filesystem::path ReadyMachineDescription(std::string_view name);

// Builds `description` into `machineRoot`: images under storage/, the volumes' files in their files
// roots, and the "storage" member of machine_profile.json (its other members kept).
void BuildMachine(const std::filesystem::path& description, const std::filesystem::path& machineRoot);

// Runs the change list `changes` (a JSON file: [{"volume": "C:" or "{GUID}", "steps": [..]}], the steps
// of mkmachine's README) on a built machine: the volumes' images are edited in place of a mount and
// their files roots kept in step; every file record a step rewrote gets an LSN above the volume's.
void EditMachine(const std::filesystem::path& machineRoot, const std::filesystem::path& changes);

// Replaces the "shadow_copy_faults" of the machine's storage member with `faultsJson` (a JSON object
// keyed by source volume, mkmachine's README lists the switches; "{}" clears them), the rest of the
// profile kept. They reach copies already made too.
void SetShadowCopyFaults(const std::filesystem::path& machineRoot, const std::string& faultsJson);

// Replaces the member `name` of the machine's profile with `json` (any JSON value), the rest kept.
void SetProfileMember(const std::filesystem::path& machineRoot, const std::string& name, const std::string& json);

// The NTFS image editor mkmachine runs for edit steps (ntfs-edit, built with the tree).
std::filesystem::path NtfsEditTool();
// Runs the editor's own steps (`stepsJson`: [{"op": "delete", "path": "A\\b"}, ...], its form in
// ntfs_edit/ntfs_edit_main.cpp) on any NTFS image, a shadow copy's for example, with no files root
// kept in step.
void EditNtfsImage(const std::filesystem::path& image, const std::string& stepsJson);

// Lays the ready machine `name` onto `machineRoot` (for example a TempMachineRoot's path) from the
// cache, building it first when the cache lacks it or its inputs changed.
void InstallReadyMachine(std::string_view name, const std::filesystem::path& machineRoot);

// Writes disk `disk` of the machine as one flat image (its base image with each volume laid over its
// extents), for the partitioning tools, blkid and byte comparisons.
void FlattenDisk(const std::filesystem::path& machineRoot, int disk, const std::filesystem::path& out);

// A machine for read benchmarks at `machineRoot` (also WINSIM_ROOT): volume "V:" of `size` bytes of
// pseudo-random data (so no read meets a hole) in vol.img, the extent after the first MiB of disk 0
// (disk.img, sparse), and the profile naming both.
void BuildRandomVolumeMachine(const std::filesystem::path& machineRoot, std::uint64_t size);

}  // namespace testbed
