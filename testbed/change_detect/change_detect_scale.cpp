/*
 * Measures how change detection scales: for each requested file count it builds a machine with an
 * NTFS volume, fills it in bulk and runs the change-detect program over it three times. The passes
 * form a chain, a full one, one with nothing changed and one after some files are rewritten, and
 * each incremental pass reads the LSN file its predecessor wrote. The figures are parsed from the
 * child's output, gathered in one row per size, and printed as a table followed by lines that
 * compare them with the goals.
 */
#include "testbed/change_detect/change_detect_scale.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <stdexcept>

#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/mkmachine/ntfs_edit/ntfs_image_editor.h"
#include "testbed/process/run_command.h"

namespace testbed {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kClusterBytes = 4096;
constexpr std::uint32_t kFileBytes = 4096;  // one cluster each, out of the record: every file has data
// Also adds one record per full folder to the size estimate in VolumeBytes.
constexpr std::uint32_t kFilesPerFolder = 1000;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A sparse volume with room for `files` records (1 KiB each), their clusters and their folders'
// indexes, twice over: $MFT grows in pieces and mkntfs keeps a zone for it.
std::uint64_t VolumeBytes(std::uint64_t files) {
  // One record per file, one per full folder and 128 spare: 1000 files give 1129.
  const std::uint64_t records = files + files / kFilesPerFolder + 128;
  const std::uint64_t need = records * 1024 + files * ((kFileBytes + kClusterBytes - 1) / kClusterBytes) * kClusterBytes +
                             files * 128;
  const std::uint64_t mib = std::uint64_t{1} << 20;
  // Doubles the need, adds 64 MiB and rounds up to a whole MiB. For 1000 files the need is
  // 5,380,096 bytes, which comes to about 74.3 MiB and so to a volume of 75 MiB.
  return (2 * need + 64 * mib + mib - 1) / mib * mib;
}

void BuildVolume(const fs::path& root, std::uint64_t files) {
  const std::uint64_t volume = VolumeBytes(files);
  // Kept beside the root rather than in it, so the description is not part of the machine being
  // built.
  const fs::path description = root.parent_path() / (root.filename().string() + ".json");
  WriteAll(description, R"({"name": "change-detect-scale", "disks": [{"size": )" +
                            std::to_string(volume + (std::uint64_t{2} << 20)) +
                            R"(, "table": "mbr", "partitions": [{"start": "1MiB", "size": )" + std::to_string(volume) +
                            R"(, "type": "ntfs", "volume": {"label": "Scale", "cluster_size": )" +
                            std::to_string(kClusterBytes) + R"(, "mounts": ["C:\\"]}}]}]})");
  BuildMachine(description, root);
  fs::remove(description);
}

std::unique_ptr<NtfsImageEditor> OpenEditor(const fs::path& image) {
  std::string error;
  std::unique_ptr<NtfsImageEditor> editor = NtfsImageEditor::Open(image, &error);
  if (!editor) throw std::runtime_error(error);
  return editor;
}

// The editor's calls report failure as text, an empty string meaning success; this turns the text
// into an exception naming the step.
void Check(const std::string& error, const std::string& what) {
  if (!error.empty()) throw std::runtime_error(what + ": " + error);
}

// One `change-detect --machine` pass in a child process.
ChangeDetectionPass RunPass(const std::string& name, const fs::path& root, const fs::path& previous,
                            const fs::path& lsn, std::uint64_t* records, std::int64_t* clusters) {
  // A separate process gives each pass a peak memory figure of its own, untouched by the volume
  // building done here or by earlier passes.
  std::vector<std::string> argv = {CHANGE_DETECT_PATH, "--machine", root.string(), "--lsn", lsn.string()};
  if (!previous.empty()) argv.insert(argv.end(), {"--previous", previous.string()});
  const CommandResult r = RunProgram(argv);
  // Has to match the "Pass:" line that change-detect prints in --machine mode; a change of wording
  // there makes every measurement fail here. The groups are clusters to send, clusters in the
  // volume, records, elapsed seconds and CPU seconds.
  static const std::regex line(R"(Pass: (\d+) of (\d+) clusters, (\d+) records, ([0-9.]+) s, cpu ([0-9.]+) s)");
  std::smatch m;
  if (r.exitCode != 0 || !std::regex_search(r.out, m, line))
    throw std::runtime_error("change-detect (" + name + ") failed (" + std::to_string(r.exitCode) + "): " + r.err + r.out);
  *clusters = std::stoll(m[2]);
  *records = std::stoull(m[3]);
  return {name, std::stod(m[4]), std::stod(m[5]), r.peakRssKb, std::stoll(m[1])};
}

// The order of the passes matters: GoalLines reads them by position as full, unchanged and
// changed. The records and clusters of the row are overwritten by each pass, so those of the last
// one remain.
ChangeDetectionScaleRow MeasureOne(const fs::path& root, std::uint64_t files) {
  ChangeDetectionScaleRow row;
  row.files = files;
  row.fileBytes = kFileBytes;
  std::fprintf(stderr, "change detection: %llu files: building the volume\n", static_cast<unsigned long long>(files));
  BuildVolume(root, files);
  const fs::path image = root / "storage" / "vol1.img";  // the C: volume, device 1
  const NtfsBulkFiles bulk{.folder = "Files", .count = files, .perFolder = kFilesPerFolder, .size = kFileBytes};
  {
    // The clock covers opening, filling and closing the image, but not BuildVolume.
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<NtfsImageEditor> editor = OpenEditor(image);
    Check(editor->AddFiles(bulk), "the bulk step");
    // Closed and checked before the first pass, which reads the same image from another process.
    Check(editor->Close(), "closing the volume");
    row.buildSeconds = SecondsSince(start);
  }
  std::fprintf(stderr, "change detection: %llu files: passes\n", static_cast<unsigned long long>(files));
  row.passes.push_back(RunPass("full", root, {}, root / "lsn_full", &row.records, &row.clusters));
  // Nothing touched the volume since the full pass, so what is sent here is the part that goes out
  // every time. GoalLines uses it as the baseline for the other two.
  row.passes.push_back(RunPass("unchanged", root, root / "lsn_full", root / "lsn_unchanged", &row.records, &row.clusters));
  {
    std::unique_ptr<NtfsImageEditor> editor = OpenEditor(image);
    for (int i = 0; i < kChangeDetectionRewrites; ++i) {
      // Spreads the rewrites evenly over the files. With fewer files than rewrites the integer
      // step would be 0 and every round would hit file 0; MeasureChangeDetectionScale refuses such
      // sizes beforehand.
      const std::uint64_t index = files / kChangeDetectionRewrites * static_cast<std::uint64_t>(i);
      // The size stays the same, so each rewritten file still accounts for (4096 + 4095) / 4096 =
      // 1 cluster in the expected count below.
      Check(editor->WriteFile(NtfsBulkFilePath(bulk, index), NtfsBulkFileBytes(index + 1, kFileBytes)),
            "rewriting a file");
    }
    Check(editor->Close(), "closing the volume");
    row.changedFileClusters = kChangeDetectionRewrites * ((kFileBytes + kClusterBytes - 1) / kClusterBytes);
  }
  row.passes.push_back(RunPass(std::to_string(kChangeDetectionRewrites) + " changed", root, root / "lsn_unchanged",
                               root / "lsn_changed", &row.records, &row.clusters));
  return row;
}

std::string Format(const char* format, auto... values) {
  // Longer results are cut to 511 characters. The arguments go straight to snprintf, so each must
  // have exactly the type its conversion names, which is why callers cast and pass c_str().
  char text[512];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

// Rows come back in the order of the sizes given. Pass them ascending, because GoalLines takes the
// first row as the smallest volume and the last as the largest.
std::vector<ChangeDetectionScaleRow> MeasureChangeDetectionScale(const fs::path& scratch,
                                                                 const std::vector<std::uint64_t>& sizes, bool keep) {
  std::vector<ChangeDetectionScaleRow> rows;
  // All sizes are checked before anything is built, so a bad one late in the list does not waste
  // the long runs before it.
  for (std::uint64_t files : sizes)
    if (files < kChangeDetectionRewrites)
      throw std::runtime_error("a volume of at least " + std::to_string(kChangeDetectionRewrites) + " files is needed");
  fs::create_directories(scratch);
  for (std::uint64_t files : sizes) {
    const fs::path root = scratch / ("change-detect-" + std::to_string(files));
    // Clears what an earlier run with keep may have left under the same name.
    fs::remove_all(root);
    try {
      rows.push_back(MeasureOne(root, files));
    } catch (...) {
      // With keep, the machine stays on disk after a failure too. The exception goes on to the
      // caller either way, and the rows measured so far are lost.
      if (!keep) fs::remove_all(root);
      throw;
    }
    if (!keep) fs::remove_all(root);
  }
  return rows;
}

namespace {

// One line a pass.
std::string TableLines(const std::vector<ChangeDetectionScaleRow>& rows) {
  std::string out = "Change detection as the volume grows (files of " +
                    std::to_string(rows.empty() ? kFileBytes : rows.front().fileBytes) +
                    " bytes, at most " + std::to_string(kFilesPerFolder) +
                    " a folder; each pass a process of its own, its peak the resident set with the mapped LSN files):\n";
  out += Format("%10s %10s %9s  %-11s %8s %8s %10s %9s %14s\n", "files", "records", "build s", "pass", "time s",
                "cpu s", "cpu us/rec", "peak MiB", "clusters sent");
  for (const ChangeDetectionScaleRow& row : rows) {
    for (std::size_t i = 0; i < row.passes.size(); ++i) {
      const ChangeDetectionPass& p = row.passes[i];
      // The file columns appear on the first pass only; later lines are padded by their width, 10
      // + 1 + 10 + 1 + 9 + 2 = 33.
      out += i == 0 ? Format("%10llu %10llu %9.2f  ", static_cast<unsigned long long>(row.files),
                             static_cast<unsigned long long>(row.records), row.buildSeconds)
                    : std::string(33, ' ');
      out += Format("%-11s %8.3f %8.3f %10.3f %9.1f %14lld\n", p.name.c_str(), p.seconds, p.cpuSeconds,
                    p.cpuSeconds * 1e6 / static_cast<double>(std::max<std::uint64_t>(row.records, 1)), p.peakKib / 1024.0,
                    static_cast<long long>(p.clusters));
    }
  }
  return out;
}

// The fastest pass's CPU time per record: the passes of one volume differ by what the page cache and
// the disk do meanwhile far more than by their own work, which is a walk of every record each.
double PerRecord(const ChangeDetectionScaleRow& row) {
  // Needs at least one pass in the row.
  double fastest = row.passes.front().cpuSeconds;
  for (const ChangeDetectionPass& p : row.passes) fastest = std::min(fastest, p.cpuSeconds);
  return fastest / static_cast<double>(std::max<std::uint64_t>(row.records, 1));
}

// The goals as the rows meet them.
std::string GoalLines(const std::vector<ChangeDetectionScaleRow>& rows) {
  // Needs at least one row and three passes in each, which ChangeDetectionTable checks before
  // calling.
  std::string out;
  const ChangeDetectionScaleRow& small = rows.front();
  const ChangeDetectionScaleRow& large = rows.back();
  out += Format("Build rate: %.0f files/s at %llu files\n", static_cast<double>(large.files) / large.buildSeconds,
                static_cast<unsigned long long>(large.files));
  if (rows.size() > 1) {
    // A fixed cost makes the time per record fall as the volume grows, a cost growing faster than the
    // records makes it rise.
    double worst = 0;
    // Compares each size with the one before it: 4 us a record followed by 5 us gives 1.25, within
    // the limit of 1.5. The worst step counts.
    for (std::size_t r = 1; r < rows.size(); ++r) worst = std::max(worst, PerRecord(rows[r]) / PerRecord(rows[r - 1]));
    out += Format("Linear: the fastest pass's CPU time per record at a size is at most %.2f times that at the next "
                  "smaller size (<= 1.5: %s)\n",
                  worst, Verdict(worst <= 1.5));
    long peak = 0;
    for (const ChangeDetectionPass& p : large.passes) peak = std::max(peak, p.peakKib);
    long smallPeak = 0;
    for (const ChangeDetectionPass& p : small.passes) smallPeak = std::max(smallPeak, p.peakKib);
    // Peaks are in KiB, hence the factor 1024: a peak 1024 KiB higher over 131,072 more records is
    // 8 bytes a record. The last row must have more records than the first.
    out += Format("Memory: the peak grows by %.1f bytes a record from %llu to %llu files\n",
                  static_cast<double>(peak - smallPeak) * 1024.0 / static_cast<double>(large.records - small.records),
                  static_cast<unsigned long long>(small.files), static_cast<unsigned long long>(large.files));
  }
  // The time and memory limits are judged only when the largest volume has a million files or
  // more.
  if (large.files >= 1'000'000) {
    long peak = 0;
    double worst = 0;
    for (const ChangeDetectionPass& p : large.passes) {
      peak = std::max(peak, p.peakKib);
      worst = std::max(worst, p.seconds);
    }
    out += Format("At %llu files: slowest pass %.3f s (<= 5 s: %s), peak %.1f MiB (<= 512 MiB: %s)\n",
                  static_cast<unsigned long long>(large.files), worst, Verdict(worst <= 5.0), peak / 1024.0,
                  Verdict(peak <= 512 * 1024));
  }
  // The full pass sends every file's clusters and the always-sent ones; an unchanged incremental must
  // send exactly the latter, the last pass those and the rewritten files' clusters.
  for (const ChangeDetectionScaleRow& row : rows) {
    // With 1000 files of one cluster each and 50 clusters in the unchanged pass, the full pass
    // must send exactly 1050 to be reported as met.
    const std::int64_t full = row.passes[0].clusters, unchanged = row.passes[1].clusters, changed = row.passes[2].clusters;
    const std::int64_t fileClusters = static_cast<std::int64_t>(row.files) * ((row.fileBytes + kClusterBytes - 1) / kClusterBytes);
    out += Format("At %llu files: unchanged incremental %lld clusters, the full pass %lld more (the files' %lld: %s); "
                  "%d files rewritten %lld more (%lld: %s)\n",
                  static_cast<unsigned long long>(row.files), static_cast<long long>(unchanged),
                  static_cast<long long>(full - unchanged), static_cast<long long>(fileClusters),
                  Verdict(full - unchanged == fileClusters), kChangeDetectionRewrites,
                  static_cast<long long>(changed - unchanged), static_cast<long long>(row.changedFileClusters),
                  Verdict(changed - unchanged == row.changedFileClusters));
  }
  return out;
}

}  // namespace

std::string ChangeDetectionTable(const std::vector<ChangeDetectionScaleRow>& rows) {
  // The check for empty is needed because all_of holds for no rows at all, and GoalLines would
  // then read a missing front row. Incomplete rows still get their table.
  const bool complete = !rows.empty() && std::all_of(rows.begin(), rows.end(), [](const ChangeDetectionScaleRow& r) {
    return r.passes.size() == 3;
  });
  return TableLines(rows) + (complete ? GoalLines(rows) : std::string());
}

void PrintChangeDetectionSection(const fs::path& scratch) {
  std::string table;
  try {
    // A failed measurement becomes one line of text in place of the table, so the caller can go on
    // with its other output.
    table = ChangeDetectionTable(MeasureChangeDetectionScale(
        scratch, std::vector<std::uint64_t>(std::begin(kChangeDetectionSizes), std::end(kChangeDetectionSizes))));
  } catch (const std::exception& e) {
    table = std::string("Change detection as the volume grows: not measured: ") + e.what() + "\n";
  }
  std::fputs(table.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace testbed
