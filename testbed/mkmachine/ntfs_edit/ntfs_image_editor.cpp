#include "testbed/mkmachine/ntfs_edit/ntfs_image_editor.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/mft.h>
#include <ntfs-3g/security.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
#undef max
#undef min
}

namespace testbed {

namespace {

// What a change is judged by, per record of $MFT as it lies in the image (records in their on-disk
// form; the LSN at offset 8 lies before the first update-sequence position, so it reads as written): a
// digest of its bytes, its LSN and whether it is a FILE record in use (flags at offset 22, bit 0;
// records the library only formatted are not). Read in pieces, so a large $MFT is never held whole.
struct RecordState {
  std::uint64_t digest = 0;
  std::int64_t lsn = 0;
  bool file = false;
  bool inUse = false;
};

}  // namespace

struct NtfsImageEditor::Volume {
  ntfs_volume* vol = nullptr;
  // The records as the last change left them (empty until the first change): the next change's
  // "before", so a change reads $MFT once.
  std::vector<RecordState> records;
};

namespace {

std::string Errno(std::string_view what, int error) {
  return std::string(what) + ": " + ::strerror(error);
}

// "a\b\c" -> {"a", "b", "c"}; empty components are dropped.
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> out;
  std::string current;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string Join(const std::vector<std::string>& components, std::size_t count) {
  std::string out = "/";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += components[i];
  }
  return out;
}

// A name in the volume's UTF-16 form; owns the library's allocation.
struct UnicodeName {
  ntfschar* chars = nullptr;
  int length = -1;
  explicit UnicodeName(const std::string& name) { length = ntfs_mbstoucs(name.c_str(), &chars); }
  ~UnicodeName() { ::free(chars); }
  UnicodeName(const UnicodeName&) = delete;
  UnicodeName& operator=(const UnicodeName&) = delete;
  bool ok() const { return length > 0 && length <= 255; }
};

// An open inode closed at scope end unless released.
struct Inode {
  ntfs_inode* ni = nullptr;
  explicit Inode(ntfs_inode* i = nullptr) : ni(i) {}
  ~Inode() { if (ni) ntfs_inode_close(ni); }
  Inode(const Inode&) = delete;
  Inode& operator=(const Inode&) = delete;
  ntfs_inode* release() { ntfs_inode* i = ni; ni = nullptr; return i; }
  std::string close(std::string_view what) {
    ntfs_inode* i = release();
    if (i && ntfs_inode_close(i) != 0) return Errno(what, errno);
    return {};
  }
};

bool IsFolder(const ntfs_inode* ni) { return (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0; }

// A write of a FILE record changes its update sequence number, which lies in the bytes in use (offset
// 24), so the digest covers those; the rest of the record is what an earlier use left.
RecordState StateOf(std::string_view record) {
  RecordState state;
  state.file = record.substr(0, 4) == "FILE";
  std::int64_t lsn = 0;
  std::uint16_t flags = 0;
  std::uint32_t used = 0;
  std::memcpy(&lsn, record.data() + 8, sizeof lsn);
  std::memcpy(&flags, record.data() + 22, sizeof flags);
  std::memcpy(&used, record.data() + 24, sizeof used);
  state.lsn = sle64_to_cpu(lsn);
  state.inUse = state.file && (le16_to_cpu(flags) & 1) != 0;
  const std::size_t digested = state.file ? std::clamp<std::size_t>(le32_to_cpu(used), 32, record.size()) : record.size();
  state.digest = std::hash<std::string_view>{}(record.substr(0, digested));
  return state;
}

std::uint64_t RecordsOf(ntfs_volume* vol) {
  return static_cast<std::uint64_t>(vol->mft_na->initialized_size) / vol->mft_record_size;
}

// The states of records [first, first + count), read in pieces of about 1 MiB.
std::string ReadStates(ntfs_volume* vol, std::uint64_t first, std::uint64_t count, RecordState* out) {
  const std::size_t size = vol->mft_record_size;
  const std::uint64_t perPiece = std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / size);
  std::string piece(static_cast<std::size_t>(std::min(count, perPiece)) * size, '\0');
  for (std::uint64_t record = first; record < first + count;) {
    const std::uint64_t n = std::min(first + count - record, perPiece);
    const s64 want = static_cast<s64>(n * size);
    for (s64 done = 0; done < want;) {
      const s64 got = ntfs_attr_pread(vol->mft_na, static_cast<s64>(record * size) + done, want - done,
                                      piece.data() + done);
      if (got <= 0) return Errno("cannot read $MFT", got < 0 ? errno : EIO);
      done += got;
    }
    for (std::uint64_t i = 0; i < n; ++i) out[record - first + i] = StateOf(std::string_view(piece).substr(i * size, size));
    record += n;
  }
  return {};
}

std::string ReadMftState(ntfs_volume* vol, std::vector<RecordState>* out) {
  out->assign(RecordsOf(vol), RecordState{});
  return ReadStates(vol, 0, out->size(), out->data());
}

// The library keeps these records open for the volume's lifetime; their in-memory copy is the one
// written back, so they are patched there.
ntfs_inode* HeldInode(ntfs_volume* vol, std::uint64_t record) {
  for (ntfs_inode* ni : {vol->mft_ni, vol->mftmirr_ni, vol->lcnbmp_ni, vol->vol_ni, vol->secure_ni}) {
    if (ni && ni->mft_no == record) return ni;
  }
  return nullptr;
}

std::string SyncHeldInodes(ntfs_volume* vol) {
  for (ntfs_inode* ni : {vol->mft_ni, vol->mftmirr_ni, vol->lcnbmp_ni, vol->vol_ni, vol->secure_ni}) {
    if (ni && NInoDirty(ni) && ntfs_inode_sync(ni) != 0) return Errno("cannot write a system record", errno);
  }
  return {};
}

std::string PatchLsn(ntfs_volume* vol, std::uint64_t record, std::int64_t lsn) {
  if (ntfs_inode* held = HeldInode(vol, record)) {
    held->mrec->lsn = cpu_to_sle64(lsn);
    ntfs_inode_mark_dirty(held);
    if (ntfs_inode_sync(held) != 0) return Errno("cannot write record " + std::to_string(record), errno);
    return {};
  }
  // A base record in use goes through its inode, so a cached copy of it carries the new LSN too.
  if (ntfs_inode* ni = ntfs_inode_open(vol, static_cast<MFT_REF>(record))) {
    if (ni->mrec->base_mft_record == 0) {
      ni->mrec->lsn = cpu_to_sle64(lsn);
      ntfs_inode_mark_dirty(ni);
      if (ntfs_inode_close(ni) != 0) return Errno("cannot write record " + std::to_string(record), errno);
      return {};
    }
    ntfs_inode_close(ni);
  }
  // Extension records and records no longer in use.
  std::vector<char> buffer(vol->mft_record_size);
  auto* mrec = reinterpret_cast<MFT_RECORD*>(buffer.data());
  if (ntfs_mft_record_read(vol, static_cast<MFT_REF>(record), mrec) != 0)
    return Errno("cannot read record " + std::to_string(record), errno);
  mrec->lsn = cpu_to_sle64(lsn);
  if (ntfs_mft_record_write(vol, static_cast<MFT_REF>(record), mrec) != 0)
    return Errno("cannot write record " + std::to_string(record), errno);
  return {};
}

// Makes every missing folder of the first `count` components.
std::string EnsureFolders(ntfs_volume* vol, const std::vector<std::string>& parts, std::size_t count) {
  for (std::size_t depth = 1; depth <= count; ++depth) {
    Inode existing(ntfs_pathname_to_inode(vol, nullptr, Join(parts, depth).c_str()));
    if (existing.ni) {
      if (!IsFolder(existing.ni)) return Join(parts, depth) + " is a file";
      continue;
    }
    Inode parent(ntfs_pathname_to_inode(vol, nullptr, Join(parts, depth - 1).c_str()));
    if (!parent.ni) return Errno("no folder " + Join(parts, depth - 1), errno);
    UnicodeName name(parts[depth - 1]);
    if (!name.ok()) return "bad name " + parts[depth - 1];
    Inode made(ntfs_create(parent.ni, 0, name.chars, static_cast<u8>(name.length), S_IFDIR));
    if (!made.ni) return Errno("cannot make folder " + Join(parts, depth), errno);
    if (std::string e = made.close("cannot write folder " + Join(parts, depth)); !e.empty()) return e;
  }
  return {};
}

struct Entry {
  std::string name;
  bool folder = false;
};

int CollectEntry(void* context, const ntfschar* name, const int nameLength, const int nameType, const s64,
                 const MFT_REF, const unsigned type) {
  if (nameType == FILE_NAME_DOS) return 0;  // the short twin of a long name
  char* text = nullptr;
  if (ntfs_ucstombs(name, nameLength, &text, 0) < 0) return -1;
  std::string entry(text);
  ::free(text);
  if (entry != "." && entry != "..") static_cast<std::vector<Entry>*>(context)->push_back({entry, type == NTFS_DT_DIR});
  return 0;
}

// `parts` with each leading component that exists spelled as the volume spells it: names are matched
// without regard to case through the volume's own upcase table, as Windows matches them, and a name
// spelled exactly as given is taken first.
std::vector<std::string> Resolve(ntfs_volume* vol, std::vector<std::string> parts) {
  for (std::size_t depth = 1; depth <= parts.size(); ++depth) {
    Inode folder(ntfs_pathname_to_inode(vol, nullptr, Join(parts, depth - 1).c_str()));
    if (!folder.ni || !IsFolder(folder.ni)) break;
    std::vector<Entry> entries;
    s64 position = 0;
    if (ntfs_readdir(folder.ni, &position, &entries, CollectEntry) != 0) break;
    const std::string* match = nullptr;
    UnicodeName wanted(parts[depth - 1]);
    for (const Entry& e : entries) {
      if (e.name == parts[depth - 1]) {
        match = &e.name;
        break;
      }
      UnicodeName name(e.name);
      if (!match && wanted.ok() && name.ok() &&
          ntfs_names_are_equal(wanted.chars, wanted.length, name.chars, name.length, IGNORE_CASE, vol->upcase,
                               vol->upcase_len))
        match = &e.name;
    }
    if (!match) break;
    parts[depth - 1] = *match;
  }
  return parts;
}

}  // namespace

std::unique_ptr<NtfsImageEditor> NtfsImageEditor::Open(const std::filesystem::path& image, std::string* error) {
  ntfs_volume* vol = ntfs_mount(image.c_str(), NTFS_MNT_NONE);
  if (!vol) {
    *error = Errno("libntfs-3g cannot open " + image.string(), errno);
    return nullptr;
  }
  auto* volume = new Volume;
  volume->vol = vol;
  return std::unique_ptr<NtfsImageEditor>(new NtfsImageEditor(volume));
}

NtfsImageEditor::NtfsImageEditor(Volume* volume) : volume_(volume) {}

NtfsImageEditor::~NtfsImageEditor() { Close(); }

std::string NtfsImageEditor::Close() {
  if (!volume_) return {};
  std::string error;
  if (ntfs_umount(volume_->vol, FALSE) != 0) error = Errno("cannot close the volume", errno);
  delete volume_;
  volume_ = nullptr;
  return error;
}

template <typename Change>
std::string NtfsImageEditor::Apply(Change&& change) {
  if (!volume_) return "the volume is closed";
  ntfs_volume* vol = volume_->vol;
  std::vector<RecordState> before = std::move(volume_->records), after;
  if (before.empty()) {
    if (std::string error = ReadMftState(vol, &before); !error.empty()) return error;
  }
  std::int64_t highest = 0;
  for (const RecordState& r : before)
    if (r.file) highest = std::max(highest, r.lsn);
  // The change may give the records it writes this LSN itself (the bulk step does); they are not
  // patched again.
  const std::int64_t next = highest + 1;
  if (std::string error = change(vol, next); !error.empty()) return error;
  if (std::string error = SyncHeldInodes(vol); !error.empty()) return error;
  if (std::string error = ReadMftState(vol, &after); !error.empty()) return error;

  std::vector<std::uint64_t> touched;
  for (std::size_t record = 0; record < after.size(); ++record) {
    const bool existed = record < before.size();
    // Records made or removed count, records the library only formatted for later use do not.
    if ((!existed || before[record].digest != after[record].digest) &&
        (after[record].inUse || (existed && before[record].inUse)))
      touched.push_back(record);
  }
  std::vector<std::uint64_t> patched;
  for (std::uint64_t record : touched) {
    if (after[record].lsn == next && !HeldInode(vol, record)) continue;
    if (std::string error = PatchLsn(vol, record, next); !error.empty()) return error;
    patched.push_back(record);
  }
  // The patched records as they now are, for the next change.
  if (patched.size() > after.size() / 16) {
    if (std::string error = ReadMftState(vol, &after); !error.empty()) return error;
  } else {
    for (std::uint64_t record : patched)
      if (std::string error = ReadStates(vol, record, 1, &after[record]); !error.empty()) return error;
  }
  volume_->records = std::move(after);
  lastLsn_ = touched.empty() ? 0 : next;
  touched_ = std::move(touched);
  return {};
}

std::string NtfsImageEditor::MakeFolders(std::string_view path) {
  const std::vector<std::string> parts = Components(path);
  if (parts.empty()) return "no folder named";
  return Apply([&](ntfs_volume* vol, std::int64_t) { return EnsureFolders(vol, Resolve(vol, parts), parts.size()); });
}

namespace {

// Writes the unnamed data stream of the open file `ni` (`path` names it in errors): `bytes` after its
// end, or as its whole contents.
std::string WriteBytes(ntfs_inode* ni, const std::string& path, std::string_view bytes, bool append) {
  ntfs_attr* data = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  if (!data) return Errno("cannot open the data of " + path, errno);
  std::string error;
  s64 at = append ? data->data_size : 0;
  for (std::size_t done = 0; done < bytes.size() && error.empty();) {
    s64 n = ntfs_attr_pwrite(data, at, static_cast<s64>(bytes.size() - done), bytes.data() + done);
    if (n <= 0) {
      error = Errno("cannot write " + path, n < 0 ? errno : ENOSPC);
      break;
    }
    done += static_cast<std::size_t>(n);
    at += n;
  }
  if (error.empty() && !append && data->data_size != at && ntfs_attr_truncate(data, at) != 0)
    error = Errno("cannot set the size of " + path, errno);
  ntfs_attr_close(data);
  return error;
}

std::string WriteData(ntfs_volume* vol, const std::vector<std::string>& parts, std::string_view bytes, bool append) {
  const std::string path = Join(parts, parts.size());
  Inode file(ntfs_pathname_to_inode(vol, nullptr, path.c_str()));
  if (!file.ni) {
    if (append) return Errno("no file " + path, errno);
    if (std::string e = EnsureFolders(vol, parts, parts.size() - 1); !e.empty()) return e;
    Inode parent(ntfs_pathname_to_inode(vol, nullptr, Join(parts, parts.size() - 1).c_str()));
    if (!parent.ni) return Errno("no folder " + Join(parts, parts.size() - 1), errno);
    if (!IsFolder(parent.ni)) return Join(parts, parts.size() - 1) + " is not a folder";
    UnicodeName name(parts.back());
    if (!name.ok()) return "bad name " + parts.back();
    file.ni = ntfs_create(parent.ni, 0, name.chars, static_cast<u8>(name.length), S_IFREG);
    if (!file.ni) return Errno("cannot create " + path, errno);
  } else if (IsFolder(file.ni)) {
    return path + " is a folder";
  }
  std::string error = WriteBytes(file.ni, path, bytes, append);
  // As a write through the file system: the last-write and change times move, so the file's record
  // is rewritten (and given a new LSN) even when its size and runs stay as they were.
  if (error.empty()) ntfs_inode_update_times(file.ni, static_cast<ntfs_time_update_flags>(NTFS_UPDATE_MCTIME));
  std::string closed = file.close("cannot write " + path);
  return error.empty() ? closed : error;
}

std::string DeleteTree(ntfs_volume* vol, const std::string& path) {
  Inode target(ntfs_pathname_to_inode(vol, nullptr, path.c_str()));
  if (!target.ni) return Errno("no file or folder " + path, errno);
  if (target.ni->mft_no == FILE_root) return "the root folder cannot be deleted";
  if (IsFolder(target.ni)) {
    std::vector<Entry> entries;
    s64 position = 0;
    if (ntfs_readdir(target.ni, &position, &entries, CollectEntry) != 0) return Errno("cannot list " + path, errno);
    target.close("cannot close " + path);
    for (const Entry& e : entries) {
      if (std::string error = DeleteTree(vol, path + "/" + e.name); !error.empty()) return error;
    }
    target.ni = ntfs_pathname_to_inode(vol, nullptr, path.c_str());
    if (!target.ni) return Errno("no folder " + path, errno);
  }
  const std::size_t slash = path.rfind('/');
  Inode parent(ntfs_pathname_to_inode(vol, nullptr, slash == 0 ? "/" : path.substr(0, slash).c_str()));
  if (!parent.ni) return Errno("no folder above " + path, errno);
  UnicodeName name(path.substr(slash + 1));
  if (!name.ok()) return "bad name " + path;
  // ntfs_delete closes both inodes whatever it answers.
  const int result = ntfs_delete(vol, path.c_str(), target.release(), parent.release(), name.chars,
                                 static_cast<u8>(name.length));
  if (result != 0) return Errno("cannot delete " + path, errno);
  return {};
}

// The folder and file name of bulk file `index`.
struct BulkNames {
  std::string folder, file;
  BulkNames(const NtfsBulkFiles& files, std::uint64_t index) {
    char text[32];
    std::snprintf(text, sizeof text, "d%05llu", static_cast<unsigned long long>(index / files.perFolder));
    folder = text;
    std::snprintf(text, sizeof text, "f%07llu.txt", static_cast<unsigned long long>(index));
    file = text;
  }
};

// The bulk step's files, folder by folder: each folder is opened once and its files are made in it,
// every new file's record written once, already carrying `lsn`.
std::string MakeBulkFiles(ntfs_volume* vol, const NtfsBulkFiles& files, std::int64_t lsn) {
  std::vector<std::string> top = Components(files.folder);
  if (!top.empty()) {
    top = Resolve(vol, top);
    if (std::string e = EnsureFolders(vol, top, top.size()); !e.empty()) return e;
  }
  const std::string rootPath = Join(top, top.size());
  Inode root(ntfs_pathname_to_inode(vol, nullptr, rootPath.c_str()));
  if (!root.ni) return Errno("no folder " + rootPath, errno);
  for (std::uint64_t first = 0; first < files.count; first += files.perFolder) {
    const BulkNames names(files, first);
    const std::string folderPath = rootPath + (top.empty() ? "" : "/") + names.folder;
    // Looked up in the open parent: its index on disk may lag behind it.
    UnicodeName name(names.folder);
    const u64 existing = ntfs_inode_lookup_by_name(root.ni, name.chars, name.length);
    Inode folder(existing == static_cast<u64>(-1) ? nullptr : ntfs_inode_open(vol, MREF(existing)));
    if (!folder.ni) {
      folder.ni = ntfs_create(root.ni, 0, name.chars, static_cast<u8>(name.length), S_IFDIR);
      if (!folder.ni) return Errno("cannot make folder " + folderPath, errno);
    } else if (!IsFolder(folder.ni)) {
      return folderPath + " is a file";
    }
    const std::uint64_t end = std::min<std::uint64_t>(files.count, first + files.perFolder);
    for (std::uint64_t i = first; i < end; ++i) {
      const BulkNames fileNames(files, i);
      const std::string path = folderPath + "/" + fileNames.file;
      UnicodeName name(fileNames.file);
      Inode file(ntfs_create(folder.ni, 0, name.chars, static_cast<u8>(name.length), S_IFREG));
      if (!file.ni) return Errno("cannot create " + path, errno);
      if (std::string e = WriteBytes(file.ni, path, NtfsBulkFileBytes(i, files.size), false); !e.empty()) return e;
      file.ni->mrec->lsn = cpu_to_sle64(lsn);
      ntfs_inode_mark_dirty(file.ni);
      // Closed through the open folder: the file's name in the folder's index is brought up to date
      // there, not in a second copy of the folder read from the disk.
      if (ntfs_inode_close_in_dir(file.release(), folder.ni) != 0) return Errno("cannot write " + path, errno);
    }
    if (ntfs_inode_close_in_dir(folder.release(), root.ni) != 0) return Errno("cannot write folder " + folderPath, errno);
  }
  return {};
}

}  // namespace

std::string NtfsImageEditor::WriteFile(std::string_view path, std::string_view bytes) {
  const std::vector<std::string> parts = Components(path);
  if (parts.empty()) return "no file named";
  return Apply([&](ntfs_volume* vol, std::int64_t) { return WriteData(vol, Resolve(vol, parts), bytes, false); });
}

std::string NtfsImageEditor::AppendFile(std::string_view path, std::string_view bytes) {
  const std::vector<std::string> parts = Components(path);
  if (parts.empty()) return "no file named";
  return Apply([&](ntfs_volume* vol, std::int64_t) { return WriteData(vol, Resolve(vol, parts), bytes, true); });
}

std::string NtfsImageEditor::Delete(std::string_view path) {
  const std::vector<std::string> parts = Components(path);
  if (parts.empty()) return "the root folder cannot be deleted";
  return Apply([&](ntfs_volume* vol, std::int64_t) { return DeleteTree(vol, Join(Resolve(vol, parts), parts.size())); });
}

std::string NtfsImageEditor::Rename(std::string_view from, std::string_view to) {
  if (Components(from).empty() || Components(to).empty()) return "the root folder cannot be renamed";
  return Apply([&](ntfs_volume* vol, std::int64_t) -> std::string {
    const std::vector<std::string> source = Resolve(vol, Components(from));
    std::vector<std::string> target = Resolve(vol, Components(to));
    target.back() = Components(to).back();  // the new name as given
    const std::string fromPath = Join(source, source.size());
    const std::string toPath = Join(target, target.size());
    Inode file(ntfs_pathname_to_inode(vol, nullptr, fromPath.c_str()));
    if (!file.ni) return Errno("no file or folder " + fromPath, errno);
    if (Inode existing(ntfs_pathname_to_inode(vol, nullptr, toPath.c_str())); existing.ni)
      return toPath + " exists";
    if (IsFolder(file.ni) && (toPath + "/").rfind(fromPath + "/", 0) == 0) return "a folder cannot move into itself";
    Inode newParent(ntfs_pathname_to_inode(vol, nullptr, Join(target, target.size() - 1).c_str()));
    if (!newParent.ni || !IsFolder(newParent.ni)) return "no folder " + Join(target, target.size() - 1);
    UnicodeName newName(target.back());
    UnicodeName oldName(source.back());
    if (!newName.ok() || !oldName.ok()) return "bad name";
    // A rename is a second name, then the first removed, as the library's own rename does it.
    if (ntfs_link(file.ni, newParent.ni, newName.chars, static_cast<u8>(newName.length)) != 0)
      return Errno("cannot name " + fromPath + " " + toPath, errno);
    if (std::string e = newParent.close("cannot write " + Join(target, target.size() - 1)); !e.empty()) return e;
    Inode oldParent(ntfs_pathname_to_inode(vol, nullptr, Join(source, source.size() - 1).c_str()));
    if (!oldParent.ni) return Errno("no folder above " + fromPath, errno);
    if (ntfs_delete(vol, fromPath.c_str(), file.release(), oldParent.release(), oldName.chars,
                    static_cast<u8>(oldName.length)) != 0)
      return Errno("cannot remove the name " + fromPath, errno);
    return {};
  });
}

std::string NtfsImageEditor::SetTimes(std::string_view path, const NtfsFileTimes& times) {
  return Apply([&](ntfs_volume* vol, std::int64_t) -> std::string {
    const std::vector<std::string> parts = Resolve(vol, Components(path));
    const std::string p = Join(parts, parts.size());
    Inode file(ntfs_pathname_to_inode(vol, nullptr, p.c_str()));
    if (!file.ni) return Errno("no file or folder " + p, errno);
    // Creation, last write and last access, in that order; the record's change time becomes now.
    u64 values[4] = {};
    if (ntfs_inode_get_times(file.ni, reinterpret_cast<char*>(values), sizeof values) < 0)
      return Errno("cannot read the times of " + p, errno);
    const std::optional<std::uint64_t>* given[3] = {&times.created, &times.modified, &times.accessed};
    for (int i = 0; i < 3; ++i)
      if (*given[i]) values[i] = **given[i];
    if (ntfs_inode_set_times(file.ni, reinterpret_cast<const char*>(values), 3 * sizeof(u64), 0) != 0)
      return Errno("cannot set the times of " + p, errno);
    return file.close("cannot write " + p);
  });
}

std::string NtfsImageEditor::SetAttributes(std::string_view path, std::uint32_t attributes) {
  return Apply([&](ntfs_volume* vol, std::int64_t) -> std::string {
    const std::vector<std::string> parts = Resolve(vol, Components(path));
    const std::string p = Join(parts, parts.size());
    Inode file(ntfs_pathname_to_inode(vol, nullptr, p.c_str()));
    if (!file.ni) return Errno("no file or folder " + p, errno);
    const le32 value = cpu_to_le32(attributes);
    if (ntfs_set_ntfs_attrib(file.ni, reinterpret_cast<const char*>(&value), sizeof value, 0) != 0)
      return Errno("cannot set the attributes of " + p, errno);
    return file.close("cannot write " + p);
  });
}

std::string NtfsBulkFilePath(const NtfsBulkFiles& files, std::uint64_t index) {
  const BulkNames names(files, index);
  std::string path;
  for (const std::string& c : Components(files.folder)) path += c + "\\";
  return path + names.folder + "\\" + names.file;
}

std::string NtfsBulkFileBytes(std::uint64_t index, std::uint32_t size) {
  const std::string text = "bulk file " + std::to_string(index) + "\r\n";
  if (size == 0) return text;
  std::string bytes;
  bytes.reserve(size + text.size());
  while (bytes.size() < size) bytes += text;
  bytes.resize(size);
  return bytes;
}

std::string NtfsImageEditor::AddFiles(const NtfsBulkFiles& files) {
  if (files.perFolder == 0) return "at least one file a folder is needed";
  return Apply([&](ntfs_volume* vol, std::int64_t lsn) { return MakeBulkFiles(vol, files, lsn); });
}

std::string NtfsImageEditor::SetRecordLsn(std::uint64_t record, std::int64_t lsn) {
  if (!volume_) return "the volume is closed";
  ntfs_volume* vol = volume_->vol;
  if (record >= RecordsOf(vol))
    return "no record " + std::to_string(record);
  volume_->records.clear();  // read again by the next change
  if (std::string error = PatchLsn(vol, record, lsn); !error.empty()) return error;
  touched_ = {record};
  lastLsn_ = lsn;
  return {};
}

}  // namespace testbed
