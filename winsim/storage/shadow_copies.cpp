/*
 * Keeps shadow copies as machine state: a JSON list plus one image file per copy. Creating and
 * deleting both take the exclusive file lock, Load the whole State, change it in memory and Save
 * it whole. The lock has to span all of these steps, or two processes could hand out the same
 * number or drop each other's entry. Listing and finding take no lock and rely on the list being
 * replaced atomically. No list is cached, so a call sees what other processes last saved.
 */
#include "winsim/storage/shadow_copies.h"

#include <picojson.h>

#include <vector>

#include "winsim/files/sparse_copy.h"
#include "winsim/json/json_parse.h"
#include "winsim/messages/system_error.h"
#include "winsim/paths/machine_root.h"
#include "winsim/paths/state_file.h"
#include "winsim/storage/object_namespace.h"
#include "winsim/text/utf.h"

namespace winsim::storage {
namespace {

std::filesystem::path StateFile() { return StateDir("shadow_copies") / "copies.json"; }
// The lock is a file of its own: Save replaces copies.json, and a lock on the replaced file would
// not stop a process that opens the new one.
std::filesystem::path LockFile() { return StateDir("shadow_copies") / "copies.lock"; }

struct State {
  std::uint32_t next = 1;
  std::vector<ShadowCopy> copies;
};

State Load() {
  State state;
  std::optional<std::string> text = ReadWholeFile(StateFile());
  if (!text) return state;
  picojson::value root;
  if (!json::Parse(*text, root).empty() || !root.is<picojson::object>()) return state;
  const picojson::object& o = root.get<picojson::object>();
  if (auto it = o.find("next"); it != o.end() && it->second.is<double>())
    state.next = static_cast<std::uint32_t>(it->second.get<double>());
  auto copies = o.find("copies");
  if (copies == o.end() || !copies->second.is<picojson::array>()) return state;
  for (const picojson::value& item : copies->second.get<picojson::array>()) {
    if (!item.is<picojson::object>()) continue;
    const picojson::object& c = item.get<picojson::object>();
    auto number = c.find("number");
    auto volume = c.find("volume");
    auto image = c.find("image");
    auto sector = c.find("sector_size");
    if (number == c.end() || volume == c.end() || image == c.end() || !number->second.is<double>() ||
        !volume->second.is<std::string>() || !image->second.is<std::string>())
      continue;
    ShadowCopy copy;
    copy.number = static_cast<std::uint32_t>(number->second.get<double>());
    try {
      copy.volumeGuid = Utf8ToWide(volume->second.get<std::string>());
    } catch (const TextCodecError&) {
      continue;
    }
    // The list holds image paths relative to the machine root, as Save writes them, so the entries
    // stay right when the root is moved.
    copy.image = MachineRoot() / image->second.get<std::string>();
    if (sector != c.end() && sector->second.is<double>())
      copy.sectorSize = static_cast<std::uint32_t>(sector->second.get<double>());
    state.copies.push_back(std::move(copy));
  }
  return state;
}

WinError Save(const State& state) {
  picojson::array copies;
  for (const ShadowCopy& copy : state.copies) {
    picojson::object c;
    c["number"] = picojson::value(static_cast<double>(copy.number));
    c["volume"] = picojson::value(WideToUtf8(copy.volumeGuid));
    c["image"] = picojson::value(std::filesystem::relative(copy.image, MachineRoot()).string());
    c["sector_size"] = picojson::value(static_cast<double>(copy.sectorSize));
    copies.emplace_back(std::move(c));
  }
  picojson::object root;
  root["next"] = picojson::value(static_cast<double>(state.next));
  root["copies"] = picojson::value(std::move(copies));
  return ReplaceFileAtomically(StateFile(), picojson::value(std::move(root)).serialize(true));
}

}  // namespace

std::vector<ShadowCopy> ListShadowCopies() { return Load().copies; }

std::optional<ShadowCopy> FindShadowCopy(std::uint32_t number) {
  // The range expression extends the life of the temporary State, so the entry can be moved out of
  // it.
  for (ShadowCopy& copy : Load().copies)
    if (copy.number == number) return std::move(copy);
  return std::nullopt;
}

WinError CreateShadowCopy(std::wstring_view volumeName, ShadowCopy* created) {
  std::shared_ptr<const Machine> machine;
  const VolumeModel* volume = nullptr;
  // Resolving touches no shadow-copy state, so it needs no lock. `machine` keeps `volume` alive
  // while the image is copied.
  if (WinError error = ResolveVolumeDevice(volumeName, &machine, &volume); error != kErrorSuccess) return error;
  FileLock lock(LockFile(), FileLock::Mode::kExclusive);
  if (!lock.held()) return kErrorAccessDenied;
  State state = Load();
  ShadowCopy copy;
  copy.number = state.next;
  copy.volumeGuid = volume->entry->guid;
  copy.sectorSize = volume->sectorSize;
  copy.image = StateDir("shadow_copies") / ("HarddiskVolumeShadowCopy" + std::to_string(copy.number) + ".img");
  // The image is written before the list is saved, so a copy is not listed ahead of its data. When
  // copying fails, the partial image is removed and the number stays free, as `next` has not been
  // saved.
  if (const int copyError = CopyFileSparse(volume->entry->image, copy.image); copyError != 0) {
    const WinError error = Win32ErrorFromErrno(copyError);
    std::error_code ec;
    std::filesystem::remove(copy.image, ec);
    return error;
  }
  // With `next` at 3 the image is HarddiskVolumeShadowCopy3.img and 4 is saved. DeleteShadowCopy
  // leaves `next` alone, so a deleted copy's number does not come free.
  state.next = copy.number + 1;
  state.copies.push_back(copy);
  if (WinError error = Save(state); error != kErrorSuccess) return error;
  *created = std::move(copy);
  return kErrorSuccess;
}

WinError DeleteShadowCopy(std::uint32_t number) {
  FileLock lock(LockFile(), FileLock::Mode::kExclusive);
  if (!lock.held()) return kErrorAccessDenied;
  State state = Load();
  for (auto it = state.copies.begin(); it != state.copies.end(); ++it) {
    if (it->number != number) continue;
    // Both values are copied out because erase invalidates `it`. The shorter list is saved before
    // the image is touched: if saving fails, the image is still in place.
    const std::filesystem::path image = it->image;
    const std::wstring volume = it->volumeGuid;
    state.copies.erase(it);
    if (WinError error = Save(state); error != kErrorSuccess) return error;
    std::error_code ec;
    if (ShadowCopyFaultsOf(volume).keepReleased) {
      const std::filesystem::path kept = ReleasedShadowCopyImage(number);
      std::filesystem::create_directories(kept.parent_path(), ec);
      std::filesystem::rename(image, kept, ec);
      // A failed rename falls through to plain removal. An error from the removal is ignored, as
      // the copy is already off the list.
      if (!ec) return kErrorSuccess;
    }
    std::filesystem::remove(image, ec);
    return kErrorSuccess;
  }
  return kErrorFileNotFound;
}

std::filesystem::path ReleasedShadowCopyImage(std::uint32_t number) {
  return StateDir("shadow_copies") / "released" / ("HarddiskVolumeShadowCopy" + std::to_string(number) + ".img");
}

ShadowCopyFaults ShadowCopyFaultsOf(std::wstring_view volumeGuid) {
  // The switches come from the profile as it is now, not as it was when the copy was made.
  StorageSectionRead read = ReadStorageSection();
  if (!read.section) return {};
  const VolumeEntry* volume = read.section->FindVolumeByGuid(volumeGuid);
  return volume ? volume->shadowCopyFaults : ShadowCopyFaults{};
}

}  // namespace winsim::storage
