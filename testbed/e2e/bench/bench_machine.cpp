/*
 * Enlarges the sample machine by editing its parsed JSON description in memory, and later changes
 * part of the volume by handing mkmachine a generated list of writes. BuildBenchMachine has to run
 * first: the BenchMachine it returns carries the image paths, the file size and the file names.
 * RewriteFiles works from that record without looking at the volume, so the record must match the
 * machine on disk.
 */
#include "testbed/e2e/bench/bench_machine.h"

#include <picojson.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/machine_builder.h"
#include "winsim/json/json_parse.h"

namespace cycle_bench {

namespace {

namespace fs = std::filesystem;

// What the sample's own files, NTFS's metadata and its log file take of the volume, roughly; the
// benchmark prints the allocation it measures, so "about half" is enough here.
constexpr std::uint64_t kSampleAndMetadata = 48 * kMiB;

// The longest 64-bit number has 20 digits, so the name and its terminating null still fit the 32
// bytes exactly.
std::string FileName(std::size_t n) {
  char name[32];
  std::snprintf(name, sizeof name, "Bench\\f%05zu.bin", n);
  return name;
}

std::string MiBText(std::uint64_t bytes) { return std::to_string(bytes / kMiB) + "MiB"; }

}  // namespace

BenchMachine BuildBenchMachine(const fs::path& scratch, std::uint64_t volumeMiB) {
  picojson::value description;
  const fs::path sample = testbed::ReadyMachineDescription("sample-bios");
  if (std::string e = winsim::json::Parse(testbed::ReadAll(sample), description); !e.empty())
    throw std::runtime_error(sample.string() + ": " + e);

  BenchMachine machine;
  machine.volumeBytes = volumeMiB * kMiB;
  // Files of 1 MiB per GiB of volume: a thousand or so however large the volume.
  machine.fileBytes = std::max<std::uint64_t>(1, volumeMiB / 1024) * kMiB;
  // The comparison keeps the unsigned subtraction from wrapping on a small volume. 4096 MiB gives
  // 2048 - 48 = 2000 MiB, or 500 files of 4 MiB; 96 MiB or less gives no files.
  const std::uint64_t fill = machine.volumeBytes / 2 > kSampleAndMetadata ? machine.volumeBytes / 2 - kSampleAndMetadata : 0;

  picojson::object& root = description.get<picojson::object>();
  root["name"] = picojson::value("backup-cycle-bench");
  root["comment"] = picojson::value("sample-bios with C: grown to " + MiBText(machine.volumeBytes) +
                                    " and about half of it pseudo-random files (backup_cycle_bench)");
  // A reference into description, like the others here, so assignments through it change the
  // document serialized below.
  picojson::object& disk = root["disks"].get<picojson::array>()[0].get<picojson::object>();
  // One MiB before the partition and one after it, which relies on the start checked below.
  disk["size"] = picojson::value(MiBText(machine.volumeBytes + 2 * kMiB));
  picojson::object& partition = disk["partitions"].get<picojson::array>()[0].get<picojson::object>();
  if (partition["start"].to_str() != "1MiB") throw std::runtime_error(sample.string() + ": C: no longer starts at 1 MiB");
  partition["size"] = picojson::value(MiBText(machine.volumeBytes));
  picojson::array& steps = partition["volume"].get<picojson::object>()["steps"].get<picojson::array>();
  for (std::size_t n = 0; n < fill / machine.fileBytes; ++n) {
    machine.files.push_back(FileName(n));
    picojson::object step;
    step["write"] = picojson::value(machine.files.back());
    step["size"] = picojson::value(MiBText(machine.fileBytes));
    steps.emplace_back(step);
  }

  const fs::path file = scratch / "machine.json";
  testbed::WriteAll(file, description.serialize(true));
  machine.root = scratch / "machine";
  fs::create_directories(machine.root);
  testbed::BuildMachine(file, machine.root);
  machine.diskImage = machine.root / "storage" / "disk0.img";
  machine.volumeImage = machine.root / "storage" / "vol1.img";
  if (!fs::exists(machine.volumeImage)) throw std::runtime_error("mkmachine made no " + machine.volumeImage.string());
  return machine;
}

// Puts the new contents beside changes.json and applies them in one edit. Whole files are counted,
// so the result can exceed the request: 10 MiB asked with 4 MiB files returns 12 MiB. Without
// benchmark files it returns 0, after an edit with no steps.
std::uint64_t RewriteFiles(const BenchMachine& machine, std::uint64_t bytes, const fs::path& folder) {
  fs::create_directories(folder);
  std::mt19937_64 random(0x62c4a9e1b3f50d27ULL);
  picojson::array steps;
  std::uint64_t rewritten = 0;
  // Every 7th file, so the changed blocks lie in several runs across the volume.
  for (std::size_t n = 0; rewritten < bytes && !machine.files.empty(); n += 7) {
    // Wraps past the end of the list: with 500 files the indexes run 0, 7, up to 497, then 4, 11
    // and on.
    const std::size_t index = n % machine.files.size();
    std::string content(machine.fileBytes, '\0');
    for (std::size_t at = 0; at < content.size(); at += 8) {
      const std::uint64_t word = random();
      std::copy_n(reinterpret_cast<const char*>(&word), std::min<std::size_t>(8, content.size() - at), &content[at]);
    }
    const std::string name = "new-" + std::to_string(rewritten / machine.fileBytes) + ".bin";
    testbed::WriteAll(folder / name, content);
    picojson::object write;
    write["write"] = picojson::value(machine.files[index]);
    write["file"] = picojson::value(name);
    steps.emplace_back(write);
    rewritten += machine.fileBytes;
    // Bounds the loop when the request is larger than all the files together.
    if (rewritten / machine.fileBytes == machine.files.size()) break;
  }
  picojson::object volume;
  volume["volume"] = picojson::value("C:");
  volume["steps"] = picojson::value(steps);
  const fs::path changes = folder / "changes.json";
  testbed::WriteAll(changes, picojson::value(picojson::array{picojson::value(volume)}).serialize(true));
  testbed::EditMachine(machine.root, changes);
  return rewritten;
}

}  // namespace cycle_bench
