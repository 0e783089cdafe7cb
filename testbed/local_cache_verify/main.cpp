// localcache-verify: one local cache verification run as the agent makes it after a backup, on a
// volume of the machine (WINSIM_ROOT) through a snapshot of it, with the volume's hash file and the
// store that rezeze.cfg beside the executable names (LOCAL_CACHE_PATH). Writes the verification
// files into the executable's folder and prints where they are. The given hash file is read in
// place: where the agent's own hash file of the volume is not there, a link to it stands in that
// name for the run; an agent's hash file that is there is never replaced.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/local_cache/local_cache_setup.h"
#include "agent/local_cache/local_cache_verifier.h"
#include "agent/local_cache/verification_files.h"
#include "agent/volume_model/control_files/control_file_names.h"
#include "common/config/config_file.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "winsim/cli/command_line.h"
#include "winsim/files/file_system.h"
#include "winsim/storage/shadow_copies.h"

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "usage: localcache-verify --volume <\\\\?\\Volume{GUID}\\> --hash <hash file> --system <system id>\n"
    "                         --passphrase-file <file>\n"
    "Verifies the local cache of rezeze.cfg (LOCAL_CACHE_PATH) beside this program against the used\n"
    "blocks of the volume, read from a snapshot of it, and the block digests of <hash file> (32 bytes\n"
    "a block). The store must have been written with <system id> as its writer and the device\n"
    "passphrase in <file>. Writes the missing-blocks bitmap and the statistics file beside this\n"
    "program and prints their paths; the details go to local_cache_verification.log there.\n"
    "Exit status: 0 when the statistics were written, 1 when the run failed, 2 for a bad command line.\n";

struct Options {
  std::string volume;
  fs::path hash;
  std::string system;
  fs::path passphraseFile;
};

std::optional<std::string> ReadFileText(const fs::path& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, file)) text.append(chunk, n);
  std::fclose(file);
  return text;
}

// The link that stands in the agent's hash file name for one run, removed however the run ends.
class HashFileLink {
 public:
  HashFileLink() = default;
  HashFileLink(const HashFileLink&) = delete;
  HashFileLink& operator=(const HashFileLink&) = delete;
  ~HashFileLink() {
    std::error_code ignored;
    if (!link_.empty()) fs::remove(link_, ignored);
  }
  // The agent's hash file name `target` reads `given`: the same file already, or a new link to it.
  // An error text when `target` is another file (it is left as it is) or the link cannot be made.
  std::optional<std::string> Place(const fs::path& given, const fs::path& target) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(target, error))) {
      if (fs::equivalent(given, target, error)) return std::nullopt;
      return "the agent's hash file " + target.string() + " is there already and is not replaced (give it as --hash)";
    }
    fs::create_symlink(given, target, error);
    if (error) return "cannot link " + target.string() + " to " + given.string() + ": " + error.message();
    link_ = target;
    return std::nullopt;
  }

 private:
  fs::path link_;
};

// The cause when `path` is not a file; checked before anything is made.
std::optional<std::string> CheckReadableFile(const fs::path& path, const char* what) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::string("the ") + what + " " + path.string() + " is not a file";
  return std::nullopt;
}

int Run(const winsim::cli::Tool& tool, const Options& options) {
  for (const auto& [path, what] : {std::pair{options.hash, "hash file"}, std::pair{options.passphraseFile, "passphrase file"}})
    if (std::optional<std::string> wrong = CheckReadableFile(path, what)) return tool.Fail(*wrong);
  if (!tool.PrepareMachineRoot()) return winsim::cli::kExitFailure;
  // The agent works in its folder; the status file is named relative to it.
  std::error_code moved;
  fs::current_path(WideToUtf8(GetModuleDirectoryNoSlash()), moved);
  if (moved) return tool.Fail("cannot work in the program's folder: " + moved.message());
  CLogManager& log = CLogManager::GetInstance();
  log.SelectChannel(kChannelAgent);
  log.EnableFileLog();
  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
  const std::string path = config.GetValue("LOCAL_CACHE_PATH");
  if (path.empty()) return tool.Fail("no LOCAL_CACHE_PATH in " + config.path());
  std::optional<std::string> passphrase = ReadFileText(options.passphraseFile);
  if (!passphrase || passphrase->empty()) return tool.Fail("cannot read the passphrase file " + options.passphraseFile.string());
  while (!passphrase->empty() && (passphrase->back() == '\n' || passphrase->back() == '\r')) passphrase->pop_back();

  std::wstring volumeName = Utf8ToWide(options.volume);
  if (volumeName.empty() || volumeName.back() != L'\\') volumeName += L'\\';
  VolumeEx volume;
  volume.volume.uuid = WideToUtf8(volumeName.substr(0, volumeName.size() - 1));
  volume.volume.fileSystemName = "NTFS";
  volume.objectName = Utf8ToWide(volume.volume.uuid);
  const std::wstring hashTarget =
      MakeControlFilePath(MakeControlFileBase(volume.objectName, Utf8ToWide(options.system)), kKindHash);
  HashFileLink link;
  if (std::optional<std::string> refused = link.Place(options.hash, WideToUtf8(hashTarget))) return tool.Fail(*refused);

  winsim::storage::ShadowCopy copy;
  if (winsim::WinError made = winsim::storage::CreateShadowCopy(volumeName, &copy); made != 0)
    return tool.FailWin32("the snapshot of " + options.volume, made);
  const std::wstring device = L"\\\\?\\GLOBALROOT" + copy.DevicePath();

  LocalCacheStoreSettings settings;
  settings.path = path;
  settings.config = &config;
  settings.passphrase = *passphrase;
  settings.compression = config.GetValueOr("LOCAL_CACHE_COMPRESSION_ALGORITHM", "snappy");
  settings.writerId = options.system;
  std::shared_ptr<LocalCache::ILocalCache> cache(OpenLocalCache(settings));
  int result = winsim::cli::kExitFailure;
  if (!cache) {
    tool.Fail("the local cache at " + path + " could not be opened (details in rezeze.log)");
  } else {
    // A run of its own: earlier results beside the program do not decide whether one is due.
    winsim::CurrentFileSystem().Unlink(WideToUtf8(LocalCache::VerificationStatsPath()));
    winsim::CurrentFileSystem().Unlink(WideToUtf8(LocalCache::VerificationStatePath()));
    LocalCache::LocalCacheVerifier verifier;
    if (!verifier.Start(config, options.system, "nonbusinesshours", cache, {volume},
                        [&](const VolumeEx&) { return device; })) {
      tool.Fail("the verification did not start (details in local_cache_verification.log)");
    } else {
      while (verifier.running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      verifier.Stop();
      const LocalCache::OptionalVerificationStats stats = LocalCache::LoadVerificationStats();
      if (!stats) {
        tool.Fail("the verification wrote no statistics (details in local_cache_verification.log)");
      } else {
        const std::wstring missing = LocalCache::GetMissingBlocksBitmapPath(options.system, volume.volume.uuid);
        std::printf("missing blocks: %s (%lld bytes of %lld used)\n", WideToUtf8(missing).c_str(),
                    static_cast<long long>(stats->numberOfMissingBytes), static_cast<long long>(stats->numberOfUsedBytes));
        std::printf("statistics: %s\n", WideToUtf8(LocalCache::VerificationStatsPath()).c_str());
        result = winsim::cli::kExitSuccess;
      }
    }
    cache->Close();
  }
  winsim::storage::DeleteShadowCopy(copy.number);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const winsim::cli::Tool tool("localcache-verify", kUsage);
  return tool.Main(argc, argv, [&](const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (i + 1 >= args.size()) return tool.BadCommandLine("missing the value of " + arg);
      const std::string& value = args[++i];
      if (arg == "--volume") options.volume = value;
      else if (arg == "--hash") options.hash = value;
      else if (arg == "--system") options.system = value;
      else if (arg == "--passphrase-file") options.passphraseFile = value;
      else return tool.BadCommandLine("unknown option " + arg);
    }
    if (options.volume.empty() || options.hash.empty() || options.system.empty() || options.passphraseFile.empty())
      return tool.BadCommandLine("--volume, --hash, --system and --passphrase-file are needed");
    // Named before the run moves into the program's folder.
    options.hash = fs::absolute(options.hash);
    options.passphraseFile = fs::absolute(options.passphraseFile);
    return Run(tool, options);
  });
}
