// Edits an NTFS volume image in place through libntfs-3g, which opens the image file directly (no
// mount, no FUSE): folders, file contents, deletes, renames, times, attributes and record LSNs. After
// each change every file record the change rewrote gets a log sequence number above any the volume
// holds, so change detection sees exactly those records as changed; a bulk step (AddFiles) makes many
// files as one change. One editor owns one open volume (closed by Close or the destructor) and is used
// from one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testbed {

// FILETIME values (100 ns since 1601-01-01 UTC); an absent one keeps the file's time.
struct NtfsFileTimes {
  std::optional<std::uint64_t> created;
  std::optional<std::uint64_t> modified;
  std::optional<std::uint64_t> accessed;
};

// Files made in bulk: `count` files "<folder>\dNNNNN\fNNNNNNN.txt" (file i in folder i / perFolder),
// file i holding NtfsBulkFileBytes(i, size).
struct NtfsBulkFiles {
  std::string folder = "Bulk";  // below the volume root; made when missing
  std::uint64_t count = 0;
  std::uint32_t perFolder = 1000;
  std::uint32_t size = 0;  // bytes a file; 0: its text "bulk file <i>\r\n" alone
};

// The volume path of bulk file `index` ('\' separators) and its contents: its text repeated and cut to
// `size` bytes.
std::string NtfsBulkFilePath(const NtfsBulkFiles& files, std::uint64_t index);
std::string NtfsBulkFileBytes(std::uint64_t index, std::uint32_t size);

class NtfsImageEditor {
 public:
  // Paths are below the volume root, components separated by '\' (or '/'), matched as libntfs-3g
  // looks names up (without regard to case). Every call returns an empty text on success, else what
  // failed; a failed call may have made part of its change, and the volume stays consistent.
  static std::unique_ptr<NtfsImageEditor> Open(const std::filesystem::path& image, std::string* error);
  ~NtfsImageEditor();
  NtfsImageEditor(const NtfsImageEditor&) = delete;
  NtfsImageEditor& operator=(const NtfsImageEditor&) = delete;

  // Makes the folder and every missing folder above it; an existing folder is no change.
  std::string MakeFolders(std::string_view path);
  // Creates the file (and the folders above it that are missing) or replaces its contents. Like a
  // write through the file system, a write or an append moves the file's last-write and change times,
  // so its record changes even when its size and runs stay.
  std::string WriteFile(std::string_view path, std::string_view bytes);
  std::string AppendFile(std::string_view path, std::string_view bytes);
  // Removes a file, or a folder with everything below it.
  std::string Delete(std::string_view path);
  // Gives the file or folder the new path (another folder allowed; the target must not exist).
  std::string Rename(std::string_view from, std::string_view to);
  std::string SetTimes(std::string_view path, const NtfsFileTimes& times);
  // FILE_ATTRIBUTE_* bits (read-only 0x1, hidden 0x2, system 0x4, archive 0x20, ...); the folder bit
  // is kept as the record has it.
  std::string SetAttributes(std::string_view path, std::uint32_t attributes);
  // Makes the bulk files (none of which may exist yet) in one open volume: each folder is looked up
  // once, and every record the step rewrote gets one LSN at its end, the new files' records as they are
  // written. The cost is near libntfs-3g's own per file, with one read of $MFT for the whole step (as
  // for any change: the editor keeps what the last change left of the records).
  std::string AddFiles(const NtfsBulkFiles& files);
  // Writes `lsn` into file record `record` (the LSN patch for tests of other run layouts).
  std::string SetRecordLsn(std::uint64_t record, std::int64_t lsn);

  // The records the last successful change rewrote, ascending, and the LSN they were given (0 when it
  // rewrote none).
  const std::vector<std::uint64_t>& LastTouched() const { return touched_; }
  std::int64_t LastLsn() const { return lastLsn_; }

  // Writes everything out and closes the volume; the destructor does the same, dropping the error.
  std::string Close();

 private:
  struct Volume;
  explicit NtfsImageEditor(Volume* volume);
  template <typename Change>
  std::string Apply(Change&& change);

  Volume* volume_;
  std::vector<std::uint64_t> touched_;
  std::int64_t lastLsn_ = 0;
};

}  // namespace testbed
