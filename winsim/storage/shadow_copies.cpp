#include "winsim/storage/shadow_copies.h"

#include <fcntl.h>
#include <picojson.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "winsim/files/unique_fd.h"
#include "winsim/json/json_parse.h"
#include "winsim/messages/system_error.h"
#include "winsim/paths/machine_root.h"
#include "winsim/paths/state_file.h"
#include "winsim/storage/object_namespace.h"
#include "winsim/text/utf.h"

namespace winsim::storage {
namespace {

std::filesystem::path StateFile() { return StateDir("shadow_copies") / "copies.json"; }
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

// Copies the data of `from` into a new file `to`, leaving its holes as holes.
WinError SparseCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Win32ErrorFromErrno(errno);
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) return Win32ErrorFromErrno(errno);
  const off_t size = ::lseek(in.get(), 0, SEEK_END);
  if (size < 0 || ::ftruncate(out.get(), size) != 0) return Win32ErrorFromErrno(errno);
  std::vector<char> buffer(1 << 20);
  off_t at = 0;
  while (at < size) {
    off_t data = ::lseek(in.get(), at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      return Win32ErrorFromErrno(errno);
    }
    off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0) hole = size;
    for (off_t pos = data; pos < hole;) {
      const ssize_t n = ::pread(in.get(), buffer.data(), static_cast<std::size_t>(std::min<off_t>(hole - pos, buffer.size())), pos);
      if (n <= 0) return n == 0 ? kErrorHandleEof : Win32ErrorFromErrno(errno);
      for (ssize_t written = 0; written < n;) {
        const ssize_t w = ::pwrite(out.get(), buffer.data() + written, static_cast<std::size_t>(n - written), pos + written);
        if (w <= 0) return Win32ErrorFromErrno(w < 0 ? errno : ENOSPC);
        written += w;
      }
      pos += n;
    }
    at = hole;
  }
  return out.Close() == 0 ? kErrorSuccess : kErrorWriteFault;
}

}  // namespace

std::vector<ShadowCopy> ListShadowCopies() { return Load().copies; }

std::optional<ShadowCopy> FindShadowCopy(std::uint32_t number) {
  for (ShadowCopy& copy : Load().copies)
    if (copy.number == number) return std::move(copy);
  return std::nullopt;
}

WinError CreateShadowCopy(std::wstring_view volumeName, ShadowCopy* created) {
  std::shared_ptr<const Machine> machine;
  const VolumeModel* volume = nullptr;
  if (WinError error = ResolveVolumeDevice(volumeName, &machine, &volume); error != kErrorSuccess) return error;
  FileLock lock(LockFile(), FileLock::Mode::kExclusive);
  if (!lock.held()) return kErrorAccessDenied;
  State state = Load();
  ShadowCopy copy;
  copy.number = state.next;
  copy.volumeGuid = volume->entry->guid;
  copy.sectorSize = volume->sectorSize;
  copy.image = StateDir("shadow_copies") / ("HarddiskVolumeShadowCopy" + std::to_string(copy.number) + ".img");
  if (WinError error = SparseCopy(volume->entry->image, copy.image); error != kErrorSuccess) {
    std::error_code ec;
    std::filesystem::remove(copy.image, ec);
    return error;
  }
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
    const std::filesystem::path image = it->image;
    const std::wstring volume = it->volumeGuid;
    state.copies.erase(it);
    if (WinError error = Save(state); error != kErrorSuccess) return error;
    std::error_code ec;
    if (ShadowCopyFaultsOf(volume).keepReleased) {
      const std::filesystem::path kept = ReleasedShadowCopyImage(number);
      std::filesystem::create_directories(kept.parent_path(), ec);
      std::filesystem::rename(image, kept, ec);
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
  StorageSectionRead read = ReadStorageSection();
  if (!read.section) return {};
  const VolumeEntry* volume = read.section->FindVolumeByGuid(volumeGuid);
  return volume ? volume->shadowCopyFaults : ShadowCopyFaults{};
}

}  // namespace winsim::storage
