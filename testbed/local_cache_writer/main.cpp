// local-cache-writer [--blocks <n>]
// Opens the local cache the way the backup cycle does, from the rezeze.cfg beside the executable
// (LOCAL_CACHE_PATH and the other LOCAL_CACHE_ settings, SERVER and PORT of the appliance that keeps
// the device passphrase), with librerid.so from the same folder; writes <n> blocks of 64 KiB (default
// 100; keyed by their BLAKE3 digest) through the wrapped cache, flushes and closes it. Prints
// "wrote <n> blocks to <cache path>" and exits 0; one line on standard error and exit 1 when the
// cache is off, cannot be opened, or a write, the flush or the close fails; 2 for a bad command line.
// The steps' details go to rezeze.log beside the executable.
#include <blake3.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/local_cache/local_cache_setup.h"
#include "common/config/config_file.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "protocol/connection/registrator.h"
#include "winsim/cli/command_line.h"

namespace {

constexpr char kName[] = "local-cache-writer";

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s (details in %srezeze.log)\n", kName, message.c_str(),
               WideToUtf8(GetModuleDirectory()).c_str());
  return 1;
}

std::vector<std::uint8_t> Block(std::uint32_t n) {
  std::vector<std::uint8_t> block(65536);
  std::mt19937 generator(n);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = i % 4 == 0 ? static_cast<std::uint8_t>(generator()) : 0;
  return block;
}

LocalCache::BlockKey KeyOf(const std::vector<std::uint8_t>& block) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, block.data(), block.size());
  LocalCache::BlockKey key;
  blake3_hasher_finalize(&hasher, key.data(), key.size());
  return key;
}

int Run(std::uint32_t blocks) {
  CLogManager& log = CLogManager::GetInstance();
  log.SelectChannel(kChannelAgent);
  log.EnableFileLog();
  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
  const std::string path = config.GetValue("LOCAL_CACHE_PATH");
  if (path.empty()) return Fail("no LOCAL_CACHE_PATH in " + config.path());

  Registrator registrator(config);
  if (!registrator.ResolveServer() || !registrator.GetPort()) return Fail("no SERVER and PORT in " + config.path());
  if (!registrator.Connect(nullptr)) return Fail("cannot connect to the appliance");
  const std::optional<std::string> guid = registrator.GetGuid();
  if (!guid) return Fail("the appliance gave no GUID for this machine");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const LocalCacheMetadata metadata{*guid, host, "Windows", registrator.GetServerAddress().value_or("")};

  std::shared_ptr<LocalCache::ILocalCache> opened =
      CreateLocalCache(config, registrator, metadata, registrator.GetSafeClient());
  if (!opened || !opened->IsEnabled()) return Fail("the local cache at " + path + " could not be opened");
  std::unique_ptr<LocalCache::LocalCacheErrorsHandlingWrapper> cache =
      WrapLocalCacheWithErrorHandling(opened, config);
  for (std::uint32_t n = 0; n < blocks; ++n) {
    const std::vector<std::uint8_t> block = Block(n);
    if (!cache->Write(KeyOf(block), block.data(), static_cast<std::uint32_t>(block.size())))
      return Fail("a write failed past the failure limit");
  }
  if (!cache->Flush()) return Fail("the flush failed");
  const bool closed = opened->Close();
  if (cache->failures() != 0) return Fail(std::to_string(cache->failures()) + " write or flush failures");
  if (!closed) return Fail("the close failed");
  std::printf("wrote %u blocks to %s\n", blocks, voduzo::EscapeOutsideText(path).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const winsim::cli::Tool tool(kName,
                               "usage: local-cache-writer [--blocks <n>]\n"
                               "Writes <n> blocks (0 to 999999, default 100) to the local cache that the rezeze.cfg\n"
                               "beside this program names, as the agent opens it, then flushes and closes it.\n");
  return tool.Main(argc, argv, [&](const std::vector<std::string>& args) {
    std::uint32_t blocks = 100;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] != "--blocks" || i + 1 == args.size()) return tool.BadCommandLine("unknown argument " + args[i]);
      const std::optional<std::uint64_t> n = winsim::cli::ParseUnsigned(args[++i], 0, 999999);
      if (!n) return tool.BadCommandLine("--blocks wants a number from 0 to 999999, not " + args[i]);
      blocks = static_cast<std::uint32_t>(*n);
    }
    signal(SIGPIPE, SIG_IGN);
    try {
      return Run(blocks);
    } catch (const std::exception& e) {
      return Fail(std::string("unexpected error: ") + voduzo::EscapeOutsideText(e.what()));
    }
  });
}
