#include "testbed/mkmachine/ntfs_edit/ntfs_image_editor.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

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

struct NtfsImageEditor::Volume {
  ntfs_volume* vol = nullptr;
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

// The whole $MFT as it lies in the image (records in their on-disk form; the LSN at offset 8 lies
// before the first update-sequence position, so it reads as written).
std::string ReadMft(ntfs_volume* vol, std::string* error) {
  ntfs_attr* mft = vol->mft_na;
  std::string bytes(static_cast<std::size_t>(mft->initialized_size), '\0');
  s64 done = 0;
  while (done < mft->initialized_size) {
    s64 n = ntfs_attr_pread(mft, done, mft->initialized_size - done, bytes.data() + done);
    if (n <= 0) {
      *error = Errno("cannot read $MFT", n < 0 ? errno : EIO);
      return {};
    }
    done += n;
  }
  return bytes;
}

std::int64_t RecordLsn(const std::string& mft, std::size_t offset) {
  std::int64_t lsn = 0;
  std::memcpy(&lsn, mft.data() + offset + 8, sizeof lsn);
  return sle64_to_cpu(lsn);
}

// A FILE record in use (flags at offset 22, bit 0); records the library only formatted are not.
bool InUse(const std::string& mft, std::size_t offset) {
  if (mft.compare(offset, 4, "FILE") != 0) return false;
  std::uint16_t flags = 0;
  std::memcpy(&flags, mft.data() + offset + 22, sizeof flags);
  return (le16_to_cpu(flags) & 1) != 0;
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
  std::string error;
  const std::string before = ReadMft(vol, &error);
  if (!error.empty()) return error;
  if (error = change(vol); !error.empty()) return error;
  if (error = SyncHeldInodes(vol); !error.empty()) return error;
  const std::string after = ReadMft(vol, &error);
  if (!error.empty()) return error;

  const std::size_t size = vol->mft_record_size;
  std::int64_t highest = 0;
  std::vector<std::uint64_t> touched;
  for (std::size_t offset = 0; offset + size <= after.size(); offset += size) {
    const bool existed = offset + size <= before.size();
    if (existed && before.compare(offset, 4, "FILE") == 0) highest = std::max(highest, RecordLsn(before, offset));
    // Records made or removed count, records the library only formatted for later use do not.
    if ((!existed || before.compare(offset, size, after, offset, size) != 0) &&
        (InUse(after, offset) || (existed && InUse(before, offset))))
      touched.push_back(offset / size);
  }
  const std::int64_t lsn = touched.empty() ? 0 : highest + 1;
  for (std::uint64_t record : touched) {
    if (error = PatchLsn(vol, record, lsn); !error.empty()) return error;
  }
  touched_ = std::move(touched);
  lastLsn_ = lsn;
  return {};
}

std::string NtfsImageEditor::MakeFolders(std::string_view path) {
  const std::vector<std::string> parts = Components(path);
  if (parts.empty()) return "no folder named";
  return Apply([&](ntfs_volume* vol) { return EnsureFolders(vol, Resolve(vol, parts), parts.size()); });
}

namespace {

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
  ntfs_attr* data = ntfs_attr_open(file.ni, AT_DATA, AT_UNNAMED, 0);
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

}  // namespace

std::string NtfsImageEditor::WriteFile(std::string_view path, std::string_view bytes) {
  const std::vector<std::string> parts = Components(path);
  if (parts.empty()) return "no file named";
  return Apply([&](ntfs_volume* vol) { return WriteData(vol, Resolve(vol, parts), bytes, false); });
}

std::string NtfsImageEditor::AppendFile(std::string_view path, std::string_view bytes) {
  const std::vector<std::string> parts = Components(path);
  if (parts.empty()) return "no file named";
  return Apply([&](ntfs_volume* vol) { return WriteData(vol, Resolve(vol, parts), bytes, true); });
}

std::string NtfsImageEditor::Delete(std::string_view path) {
  const std::vector<std::string> parts = Components(path);
  if (parts.empty()) return "the root folder cannot be deleted";
  return Apply([&](ntfs_volume* vol) { return DeleteTree(vol, Join(Resolve(vol, parts), parts.size())); });
}

std::string NtfsImageEditor::Rename(std::string_view from, std::string_view to) {
  if (Components(from).empty() || Components(to).empty()) return "the root folder cannot be renamed";
  return Apply([&](ntfs_volume* vol) -> std::string {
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
  return Apply([&](ntfs_volume* vol) -> std::string {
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
  return Apply([&](ntfs_volume* vol) -> std::string {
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

std::string NtfsImageEditor::SetRecordLsn(std::uint64_t record, std::int64_t lsn) {
  if (!volume_) return "the volume is closed";
  ntfs_volume* vol = volume_->vol;
  if (record >= static_cast<std::uint64_t>(vol->mft_na->initialized_size / vol->mft_record_size))
    return "no record " + std::to_string(record);
  if (std::string error = PatchLsn(vol, record, lsn); !error.empty()) return error;
  touched_ = {record};
  lastLsn_ = lsn;
  return {};
}

}  // namespace testbed
