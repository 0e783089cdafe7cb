/*
 * Builds and changes simulated machines for tests by running the mkmachine script and the
 * ntfs-edit tool, and by rewriting the machine's JSON profile. InstallReadyMachine is the main
 * path: it hashes the build inputs into a key, builds the named machine into a cache folder under
 * that key if it is not there yet, and copies it to the caller's root. Tests share the cache
 * across processes, so a lock file per machine name covers both the build and the copy. The
 * editing functions work on one machine root or image and do not touch the cache themselves.
 */
#include "testbed/mkmachine/machine_builder.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

#include <picojson.h>

#include "testbed/process/run_command.h"
#include "winsim/json/json_parse.h"
#include "winsim/paths/state_file.h"
#include "winsim/profile/profile.h"

namespace testbed {

namespace fs = std::filesystem;

namespace {

// The variable is set through `env`, so it reaches this child alone and the test process's own
// environment stays as it was. On failure the exception repeats the arguments and the script's
// error text.
void RunMkmachine(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env", "MKMACHINE_NTFS_EDIT=" + NtfsEditTool().string(), "python3",
                                   MkmachineScript().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = RunProgram(argv);
  if (r.exitCode != 0) {
    std::string what = "mkmachine";
    for (const std::string& a : args) what += " " + a;
    throw std::runtime_error(what + " failed (" + std::to_string(r.exitCode) + "): " + r.err);
  }
}

// FNV-1a over every input of a build: the builder's sources and the descriptions.
std::uint64_t InputsKey() {
  std::vector<fs::path> files;
  const fs::path dir = MkmachineScript().parent_path();
  for (const fs::path& sub : {dir / "mkmachine_lib", ReadyMachinesFolder()}) {
    for (const auto& entry : fs::directory_iterator(sub)) {
      // Python writes .pyc files when it runs the library; counting them would change the key
      // after a build and make the next install build again.
      if (entry.is_regular_file() && entry.path().extension() != ".pyc") files.push_back(entry.path());
    }
  }
  files.push_back(MkmachineScript());
  // The order of a directory listing is unspecified, and the hash depends on order, so equal
  // inputs need one fixed order to give equal keys.
  std::sort(files.begin(), files.end());
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name is mixed in with the content, so renaming a source or a description also gives a
    // new key.
    mix(f.filename().string());
    mix(bytes);
  }
  return h;
}

// `file` is "<name>-<16 hex digits>" or that with ".tmp": a build of that machine, not of another
// whose name merely starts the same ("uefi" and "uefi-recovery").
bool IsBuildOf(const std::string& file, const std::string& prefix) {
  if (file.rfind(prefix, 0) != 0) return false;
  std::string rest = file.substr(prefix.size());
  // 20 characters are the 16 digits and ".tmp". With prefix "uefi-", the folder "uefi-recovery-"
  // plus 16 digits leaves 25 characters and is refused.
  if (rest.size() == 20 && rest.compare(16, 4, ".tmp") == 0) rest.resize(16);
  return rest.size() == 16 && rest.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A variable that is set but empty counts as unset, so the folder fixed at build time is used.
fs::path CacheFolder() {
  const char* given = ::getenv("VODUZO_MACHINE_CACHE");
  return given && *given ? fs::path(given) : fs::path(VODUZO_MACHINE_CACHE_DIR);
}

}  // namespace

fs::path NtfsEditTool() { return fs::path(VODUZO_NTFS_EDIT_PATH); }

fs::path MkmachineScript() { return fs::path(VODUZO_MKMACHINE_DIR) / "mkmachine.py"; }

fs::path ReadyMachinesFolder() { return fs::path(VODUZO_MKMACHINE_DIR) / "machines"; }

std::vector<std::string> ReadyMachineNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(ReadyMachinesFolder())) {
    if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
  }
  // Directory order is unspecified; sorting gives callers the same list on each run.
  std::sort(names.begin(), names.end());
  return names;
}

fs::path ReadyMachineDescription(std::string_view name) {
  fs::path path = ReadyMachinesFolder() / (std::string(name) + ".json");
  if (!fs::exists(path)) throw std::runtime_error("no ready machine " + std::string(name));
  return path;
}

void BuildMachine(const fs::path& description, const fs::path& machineRoot) {
  RunMkmachine({"build", description.string(), machineRoot.string()});
}

void EditMachine(const fs::path& machineRoot, const fs::path& changes) {
  RunMkmachine({"edit", machineRoot.string(), changes.string()});
}

namespace {

// Changes the machine's profile through `edit` and writes it back atomically.
void EditProfile(const fs::path& machineRoot, const std::function<void(picojson::object& profile)>& edit) {
  const fs::path file = machineRoot / "machine_profile.json";
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  picojson::value profile;
  // Parsing happens before anything is written, so an unreadable profile or one that is not an
  // object is left as it is.
  if (std::string e = winsim::json::Parse(text, profile); !e.empty() || !profile.is<picojson::object>())
    throw std::runtime_error(file.string() + ": not a profile: " + e);
  // `edit` works on the copy in memory. If it throws, the write below is not reached and the file
  // keeps its old content.
  edit(profile.get<picojson::object>());
  if (winsim::WinError e = winsim::ReplaceFileAtomically(file, profile.serialize(true)); e != 0)
    throw std::runtime_error(file.string() + ": cannot write the profile (" + std::to_string(e) + ")");
}

}  // namespace

void SetShadowCopyFaults(const fs::path& machineRoot, const std::string& faultsJson) {
  // The faults are parsed before the profile is opened, so bad JSON changes nothing.
  picojson::value faults;
  if (std::string e = winsim::json::Parse(faultsJson, faults); !e.empty() || !faults.is<picojson::object>())
    throw std::runtime_error("shadow-copy faults: not a JSON object: " + e);
  EditProfile(machineRoot, [&](picojson::object& profile) {
    // The [] lookup adds a null member when there is none; the check below then throws before the
    // profile is written, so that null never reaches the file.
    picojson::value& storage = profile["storage"];
    if (!storage.is<picojson::object>()) throw std::runtime_error("the profile has no storage member");
    storage.get<picojson::object>()["shadow_copy_faults"] = faults;
  });
}

// Takes any JSON value, not just an object, and adds the member or replaces it whole; nothing is
// merged.
void SetProfileMember(const fs::path& machineRoot, const std::string& name, const std::string& json) {
  picojson::value member;
  if (std::string e = winsim::json::Parse(json, member); !e.empty())
    throw std::runtime_error("profile member " + name + ": not JSON: " + e);
  EditProfile(machineRoot, [&](picojson::object& profile) { profile[name] = member; });
}

void EditNtfsImage(const fs::path& image, const std::string& stepsJson) {
  const fs::path steps = image.parent_path() / (image.filename().string() + ".steps.json");
  {
    // The inner block closes the stream before the tool opens the file. The explicit flush brings
    // a write error, such as a full disk, to light here and not as a puzzling failure of the tool.
    std::ofstream out(steps, std::ios::binary | std::ios::trunc);
    out << stepsJson;
    if (!out.flush()) throw std::runtime_error("cannot write " + steps.string());
  }
  const CommandResult r = RunProgram({NtfsEditTool().string(), image.string(), steps.string()});
  // Removed before the exit code is looked at, so a failed edit leaves no steps file beside the
  // image.
  fs::remove(steps);
  if (r.exitCode != 0) throw std::runtime_error("ntfs-edit " + image.string() + " failed: " + r.err);
}

void InstallReadyMachine(std::string_view name, const fs::path& machineRoot) {
  const fs::path description = ReadyMachineDescription(name);
  char key[17];
  // Padding to 16 digits gives the fixed length that IsBuildOf relies on; with the terminator that
  // fills the 17 characters.
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(InputsKey()));
  const fs::path cache = CacheFolder();
  // The folder must exist before the lock file can be made in it.
  fs::create_directories(cache);
  const std::string prefix = std::string(name) + "-";
  const fs::path built = cache / (prefix + key);

  // One process builds while the others wait; the copy is taken under the same lock, so a build
  // for changed inputs never removes a machine that is being copied.
  winsim::FileLock lock(cache / (std::string(name) + ".lock"), winsim::FileLock::Mode::kExclusive);
  if (!lock.held()) throw std::runtime_error("cannot lock the machine cache " + cache.string());
  // A folder with this key was built from the same inputs, so it is used as it is.
  if (!fs::exists(built)) {
    for (const auto& entry : fs::directory_iterator(cache)) {
      const std::string file = entry.path().filename().string();
      // Clears this machine's builds for older inputs and any unfinished ".tmp" folder. The lock
      // files and other machines' folders do not match and stay.
      if (entry.is_directory() && IsBuildOf(file, prefix)) fs::remove_all(entry.path());
    }
    const fs::path staging = cache / (prefix + key + ".tmp");
    fs::remove_all(staging);
    // Builds under the ".tmp" name and renames at the end. The final name therefore stands for a
    // finished build: one that is interrupted leaves just the staging folder, which the next
    // install removes.
    BuildMachine(description, staging);
    fs::rename(staging, built);
  }
  RunMkmachine({"copy", built.string(), machineRoot.string()});
}

void FlattenDisk(const fs::path& machineRoot, int disk, const fs::path& out) {
  RunMkmachine({"flatten", machineRoot.string(), std::to_string(disk), out.string()});
}

void BuildRandomVolumeMachine(const fs::path& machineRoot, std::uint64_t size) {
  constexpr std::size_t kBlock = 64 * 1024;
  fs::create_directories(machineRoot);
  std::vector<char> block(kBlock);
  // The fixed seed gives the same bytes on each run, as the standard defines this generator's
  // sequence.
  std::mt19937_64 random(1);
  {
    std::ofstream out(machineRoot / "vol.img", std::ios::binary | std::ios::trunc);
    for (std::uint64_t at = 0; at < size; at += kBlock) {
      // Each draw fills 8 bytes, and the block size is a multiple of 8, so the copy ends exactly
      // at the block's end.
      for (std::size_t i = 0; i < kBlock; i += 8) {
        const std::uint64_t r = random();
        std::copy_n(reinterpret_cast<const char*>(&r), 8, block.data() + i);
      }
      // The last block is cut to what remains: a size of 100000 writes 65536 and then 34464 bytes.
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(kBlock, size - at)));
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + (machineRoot / "vol.img").string());
  }
  std::ofstream(machineRoot / "disk.img").close();
  // resize_file needs an existing file, hence the empty one made above. The extra 1 MiB is the
  // volume's offset of 1048576 in the profile, so its extent ends exactly at the end of the disk.
  fs::resize_file(machineRoot / "disk.img", size + (1 << 20));
  const std::string profile = R"({"storage": {"disks": [{"number": 0, "image": "disk.img"}], "volumes": [
      {"guid": "{00000000-0000-4000-8000-0000000000be}", "device_number": 1, "image": "vol.img", "mounts": ["V:\\"],
       "extents": [{"disk": 0, "offset": 1048576, "length": )" + std::to_string(size) + "}]}]}}";
  // Replace is given no folder, while the images went to `machineRoot`, so the caller must have
  // made that folder the process's current machine root first.
  if (winsim::profile::Replace(profile) != winsim::kErrorSuccess)
    throw std::runtime_error("the read-bench machine's profile was refused");
}

}  // namespace testbed
