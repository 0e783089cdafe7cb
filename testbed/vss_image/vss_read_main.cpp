// vss-read: loads the shadow-storage reader on the machine of WINSIM_ROOT and prints, for a volume and
// two snapshots, the sequence numbers and the set-bit counts of the changed and unprotected bitmaps.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Zirovad/plovvshadow.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "winsim/cli/command_line.h"
#include "winsim/text/utf.h"

namespace {

constexpr char kUsage[] =
    "usage: vss-read VOLUME LAST CURRENT BYTES_PER_CLUSTER\n"
    "  VOLUME: \\\\?\\Volume{G}\\ (the trailing backslash may be left out); LAST, CURRENT: the two\n"
    "  snapshots' shadow copy ids; BYTES_PER_CLUSTER: 512 to 2097152. Reads the machine of\n"
    "  WINSIM_ROOT and prints \"start sequence\", \"end sequence\", \"changed clusters\" and\n"
    "  \"unprotected clusters\", one per line. Exit 1 naming the query that failed.\n";

}  // namespace

int main(int argc, char** argv) {
  const winsim::cli::Tool tool("vss-read", kUsage);
  return tool.Main(argc, argv, [&](const std::vector<std::string>& args) {
    if (args.size() != 4) return tool.BadCommandLine("expected four arguments");
    zirovad::vss::Guid last{}, current{};
    if (!winsim::storage::ParseGuid(args[1], &last)) return tool.BadCommandLine("LAST is not a GUID: " + args[1]);
    if (!winsim::storage::ParseGuid(args[2], &current))
      return tool.BadCommandLine("CURRENT is not a GUID: " + args[2]);
    // The result is empty when the text is rejected, so it must be tested before the dereference
    // further down.
    const auto bytesPerCluster = winsim::cli::ParseUnsigned(args[3], 512, 2097152);
    if (!bytesPerCluster) return tool.BadCommandLine("BYTES_PER_CLUSTER must be 512 to 2097152: " + args[3]);
    std::wstring volumeName = winsim::Utf8ToWide(args[0]);
    // The lookup gets a name that ends in a backslash: \\?\Volume{G} becomes \\?\Volume{G}\, and a
    // name that already has one is unchanged. The empty test must come first, since back() on an
    // empty string is undefined.
    if (volumeName.empty() || volumeName.back() != L'\\') volumeName += L'\\';
    // All arguments are checked before the machine root is touched, so a bad command line is
    // reported whatever state the machine is in.
    if (!tool.PrepareMachineRoot()) return winsim::cli::kExitFailure;

    zirovad::CPlovvshadow reader;
    reader.Load();
    // This pointer is filled by the lookup, passed back to the same reader in each query and not
    // freed here.
    zirovad::CVSSVolume* volume = nullptr;
    if (!reader.FindVolumeByName(volumeName, &volume)) return tool.Fail("no shadow storage found for " + args[0]);
    std::int64_t start = 0, end = 0;
    // LAST yields start and CURRENT yields end; both bitmap queries below take this pair, so they
    // cannot run before it succeeds.
    if (!reader.GetSequenceNumbers(volume, last, current, &start, &end)) return tool.Fail("GetSequenceNumbers failed");
    // The narrowing loses nothing, as the accepted maximum of 2097152 fits in 32 bits.
    const auto bpc = static_cast<std::uint32_t>(*bytesPerCluster);
    std::unique_ptr<CChunkBitmap> changed, unprotected;
    if (!reader.GetChangedBitmap(volume, start, end, bpc, &changed)) return tool.Fail("GetChangedBitmap failed");
    if (!reader.GetUnprotectedBitmap(volume, start, end, bpc, &unprotected))
      return tool.Fail("GetUnprotectedBitmap failed");
    // Nothing is printed until all the queries have succeeded, so a failure leaves no partial
    // result on standard output.
    std::printf("start sequence: %lld\nend sequence: %lld\nchanged clusters: %lld\nunprotected clusters: %lld\n",
                static_cast<long long>(start), static_cast<long long>(end), static_cast<long long>(changed->Count()),
                static_cast<long long>(unprotected->Count()));
    return winsim::cli::kExitSuccess;
  });
}
