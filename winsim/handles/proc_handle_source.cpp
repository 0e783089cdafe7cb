// The machine's handle table over /proc: every readable /proc/<pid>/fd entry is one handle. The
// access comes from the open flags in fdinfo, the type from the file's mode (regular files and
// folders are "File"), and names of files below a drive's folder (winsim/paths) read as that
// drive's device path from the machine's DOS device names (winsim/storage/volume_queries.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "winsim/handles/handle_source.h"
#include "winsim/messages/system_error.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/profile/profile.h"
#include "winsim/storage/volume_queries.h"
#include "winsim/text/utf.h"

namespace winsim::handles {
namespace {

// Walk stores these in ObjectTypeIndex and TypeName turns them into words, so a new type needs a
// branch in both TypeIndexOf and TypeName.
constexpr std::uint16_t kTypeFile = 37;
constexpr std::uint16_t kTypePipe = 38;
constexpr std::uint16_t kTypeSocket = 39;
constexpr std::uint16_t kTypeDevice = 40;
constexpr std::uint16_t kTypeAnonymous = 41;

std::uint16_t TypeIndexOf(mode_t mode) {
  if (S_ISREG(mode) || S_ISDIR(mode)) return kTypeFile;
  if (S_ISFIFO(mode)) return kTypePipe;
  if (S_ISSOCK(mode)) return kTypeSocket;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return kTypeDevice;
  // Reached by descriptors whose mode carries none of the types above, such as epoll or eventfd
  // ones.
  return kTypeAnonymous;
}

const wchar_t* TypeName(std::uint16_t index) {
  switch (index) {
    case kTypeFile: return L"File";
    case kTypePipe: return L"Pipe";
    case kTypeSocket: return L"Socket";
    case kTypeDevice: return L"Device";
    default: return L"Anonymous";
  }
}

// Access of an open file description, from the octal "flags:" line of fdinfo.
std::uint32_t AccessFromFlags(long flags) {
  switch (flags & O_ACCMODE) {
    // An append-only writer loses the write-data bit: 0x00120116 becomes 0x00120114, in which
    // kFileAppendData is still set.
    case O_WRONLY: return (flags & O_APPEND) ? (kFileGenericWrite & ~kFileWriteData) : kFileGenericWrite;
    case O_RDWR: return kFileGenericReadWrite;
    default: return kFileGenericRead;
  }
}

// Gives nothing when the file cannot be opened, for instance because the descriptor was closed
// meanwhile, or when it has no "flags:" line.
std::optional<long> OpenFlags(const std::string& fdinfo) {
  std::ifstream in(fdinfo);
  std::string line;
  while (std::getline(in, line)) {
    // strtol skips the blank after the colon. "flags: 0100002" is read as octal, and its access
    // bits are 2, O_RDWR.
    if (line.rfind("flags:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 8);
  }
  return std::nullopt;
}

// Keeps the numeric entries of /proc and of an fd folder, passing over ".", ".." and names such as
// "self".
bool IsNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

struct Drive {
  std::string letter;                 // "C:"
  std::optional<std::string> device;  // none: the device question fails
};

// The drive letters among the DOS device names.
std::vector<Drive> Drives() {
  std::vector<Drive> drives;
  for (const DosDevice& name : DosDevices()) {
    // Keeps two-character names that end in a colon; longer device names are not drives.
    if (name.name.size() != 2 || name.name[1] != L':') continue;
    // A name or device that does not convert drops this one drive and not the whole list.
    try {
      Drive drive{WideToUtf8(name.name), std::nullopt};
      if (name.device) drive.device = WideToUtf8(*name.device);
      drives.push_back(std::move(drive));
    } catch (const TextCodecError&) {
    }
  }
  return drives;
}

// Turns a link target into a device path: finds the first drive whose folder holds it, cuts that
// folder off and puts the drive's device in front. With the folder /srv/c and the device
// \Device\Disk1, /srv/c/a/b becomes \Device\Disk1\a\b. An empty result means that the text could
// not be converted.
std::wstring WindowsNameOf(const std::string& target) {
  for (const Drive& drive : Drives()) {
    if (!drive.device) continue;
    std::optional<std::filesystem::path> folder = ResolveWindowsPath(drive.letter + "\\");
    if (!folder) continue;
    std::error_code ec;
    // The kernel reports link targets with symlinks resolved, so the drive's folder must be
    // resolved too or the prefix test would miss.
    std::string root = std::filesystem::weakly_canonical(*folder, ec).string();
    if (ec || root.empty()) continue;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The added slash makes the match end at a folder boundary: /srv/c2/x is not below /srv/c.
    if (target != root && target.rfind(root + "/", 0) != 0) continue;
    std::string rest = target.substr(root.size());
    for (char& c : rest)
      if (c == '/') c = '\\';
    // The drive's folder itself leaves nothing after the cut and reads as the device path with a
    // closing backslash.
    if (rest.empty()) rest.push_back('\\');
    try {
      return Utf8ToWide(*drive.device + rest);
    } catch (const TextCodecError&) {
      return {};
    }
  }
  try {
    return Utf8ToWide(target);  // on no drive: the host path, which no device prefix matches
  } catch (const TextCodecError&) {
    return {};
  }
}

// Plays process and object handles with Linux descriptors. OpenProcessForDuplication gives a
// descriptor on /proc/<pid>, DuplicateHandle looks up one of that process's files through it, and
// QueryObject reads the type or name of the result. The caller closes both kinds. The class has no
// fields, so calls share no state through the object.
class ProcHandleSource : public IHandleSource {
 public:
  NtStatus QuerySystemInformation(std::uint32_t informationClass, void* buffer, std::uint32_t length,
                                  std::uint32_t* returnLength) override {
    if (informationClass != kSystemExtendedHandleInformation) return kStatusNotImplemented;
    // The walk runs anew on each call, so a size learned from one call is only an estimate for the
    // next.
    std::vector<SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX> entries = Walk();
    // offsetof leaves out the one entry declared inside the struct, which sizeof would count on
    // top of the real ones.
    std::size_t header = offsetof(SYSTEM_HANDLE_INFORMATION_EX, Handles);
    // In a 64-bit build the header is 16 bytes and an entry 40: 1000 entries need 40016 bytes, and
    // a refused call asks for 50256.
    std::size_t needed = header + entries.size() * sizeof(SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX);
    if (buffer == nullptr || length < needed) {
      // Room for some more: the table changes between two calls.
      *returnLength = static_cast<std::uint32_t>(needed + 256 * sizeof(SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX));
      return kStatusInfoLengthMismatch;
    }
    auto* table = static_cast<SYSTEM_HANDLE_INFORMATION_EX*>(buffer);
    table->NumberOfHandles = entries.size();
    table->Reserved = 0;
    std::memcpy(static_cast<unsigned char*>(buffer) + header, entries.data(),
                entries.size() * sizeof(SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX));
    *returnLength = static_cast<std::uint32_t>(needed);
    return kStatusSuccess;
  }

  Handle OpenProcessForDuplication(std::uintptr_t processId, WinError* lastError) override {
    std::string path = "/proc/" + std::to_string(processId);
    // The descriptor stays tied to this process: once it has exited, lookups through it fail
    // instead of reaching a later process with the same pid.
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // A pid that does not exist gives kErrorInvalidParameter, as OpenProcess does on Windows,
    // rather than a file-not-found error.
    if (fd < 0) {
      *lastError = errno == ENOENT ? kErrorInvalidParameter : Win32ErrorFromErrno(errno);
      return kNoHandle;
    }
    return fd;
  }

  void CloseProcess(Handle process) override {
    // The check lets a caller pass kNoHandle after a failed open.
    if (process >= 0) ::close(static_cast<int>(process));
  }

  Handle DuplicateHandle(Handle process, std::uintptr_t handleValue, WinError* lastError) override {
    std::string name = "fd/" + std::to_string(handleValue);
    // Follows the fd entry to the file behind it. O_PATH only refers to the file, so a FIFO does
    // not block and a device is not opened; the result can be asked for its type and name but not
    // read or written.
    int fd = ::openat(static_cast<int>(process), name.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
      *lastError = errno == ENOENT ? kErrorInvalidHandle : Win32ErrorFromErrno(errno);
      return kNoHandle;
    }
    return fd;
  }

  void CloseHandle(Handle handle) override {
    if (handle >= 0) ::close(static_cast<int>(handle));
  }

  bool HasQueryObject() override { return true; }

  NtStatus QueryObject(Handle handle, std::uint32_t informationClass, void* buffer, std::uint32_t length,
                       std::uint32_t* returnLength) override {
    if (informationClass == kObjectTypeInformation) {
      struct stat st {};
      // fstat works on an O_PATH descriptor, which is what DuplicateHandle returns.
      if (::fstat(static_cast<int>(handle), &st) != 0) return kStatusInvalidHandle;
      return WriteUnicodeString(TypeName(TypeIndexOf(st.st_mode)), buffer, length, returnLength);
    }
    if (informationClass != kObjectNameInformation) return kStatusNotImplemented;
    std::string link = "/proc/self/fd/" + std::to_string(handle);
    std::vector<char> target(4096);
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return kStatusInvalidHandle;
    // readlink adds no terminator, so the text is bounded by the count it returned.
    return WriteUnicodeString(WindowsNameOf(std::string(target.data(), static_cast<std::size_t>(n))), buffer, length,
                              returnLength);
  }

  std::uint32_t GetLogicalDriveStrings(std::uint32_t length, wchar_t* buffer, WinError* lastError) override {
    // A number set in the profile makes the call fail with that error before the drives are looked
    // up.
    if (std::optional<std::int64_t> error = profile::Integer({"driveStringsError"})) {
      *lastError = static_cast<WinError>(*error);
      return 0;
    }
    std::wstring multi;
    for (const Drive& drive : Drives()) {
      try {
        // Each root gets its own NUL below; WriteMultiString adds the one that ends the list.
        multi += Utf8ToWide(drive.letter) + L"\\";
      } catch (const TextCodecError&) {
        continue;
      }
      multi.push_back(L'\0');
    }
    return WriteMultiString(multi, buffer, length);
  }

  std::uint32_t QueryDosDevice(const std::wstring& drive, wchar_t* buffer, std::uint32_t length,
                               WinError* lastError) override {
    return QueryDosDeviceW(drive.c_str(), buffer, length, lastError);
  }

 private:
  // The table is a sweep and not a snapshot: processes and descriptors come and go while it runs,
  // so a failed lookup skips that entry and the walk goes on. If /proc cannot be opened the table
  // is empty.
  static std::vector<SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX> Walk() {
    std::vector<SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX> entries;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return entries;
    while (dirent* process = ::readdir(proc)) {
      if (!IsNumber(process->d_name)) continue;
      std::string base = std::string("/proc/") + process->d_name;
      DIR* fds = ::opendir((base + "/fd").c_str());
      if (fds == nullptr) continue;  // a process this account may not look into
      std::uintptr_t pid = std::strtoul(process->d_name, nullptr, 10);
      while (dirent* fd = ::readdir(fds)) {
        if (!IsNumber(fd->d_name)) continue;
        struct stat st {};
        // stat follows the link, so the mode and inode are those of the open file and not of the
        // /proc entry.
        if (::stat((base + "/fd/" + fd->d_name).c_str(), &st) != 0) continue;
        std::optional<long> flags = OpenFlags(base + "/fdinfo/" + fd->d_name);
        if (!flags) continue;
        SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX entry;
        // The inode number serves as the object's identity: handles on the same file carry the
        // same value.
        entry.Object = st.st_ino;
        entry.UniqueProcessId = pid;
        entry.HandleValue = std::strtoul(fd->d_name, nullptr, 10);
        entry.GrantedAccess = AccessFromFlags(*flags);
        entry.ObjectTypeIndex = TypeIndexOf(st.st_mode);
        entries.push_back(entry);
      }
      ::closedir(fds);
    }
    ::closedir(proc);
    return entries;
  }
};

}  // namespace

std::shared_ptr<IHandleSource> SystemHandleSource() {
  // Initialised once even when several threads arrive together; this reference keeps the source
  // alive after callers drop theirs.
  static std::shared_ptr<IHandleSource> source = std::make_shared<ProcHandleSource>();
  return source;
}

}  // namespace winsim::handles
