/*
 * Builds the snapshot tool's command lines and chooses how the caller's RunCommand carries out
 * each one. Creation and the shadow-storage change can be ended by a stop event, the listing and
 * writer status write to files in the agent folder, and the rest are plain tool runs. Each run
 * function hands back the runner's integer result without judging it; only IsVssSupportedCode
 * interprets a code.
 */
#include "agent/snapshots/snapshot_tool.h"

#include "agent/constants/agent_constants.h"
#include "agent/platform/platform_info.h"
#include "winsim/process/child_process.h"

namespace {

// A run in memory that ends with the child or when `stop` is set; the child's exit code.
int RunWatchingStop(RunCommand& runner, const std::wstring& program, const std::wstring& arguments,
                    const winsim::Event* stop) {
  // Starts as a failure, so a run that never stores an exit code is not taken for success, which
  // callers recognise by 0.
  int result = 1;
  runner.RunAndSignal(program, arguments, &result, nullptr, stop, kRunAllPipes);
  return result;
}

}  // namespace

std::wstring SnapshotToolPath() { return CPlatformInfo::GetInstance().GetSnapshotToolFileName(); }

std::wstring SnapshotCreationToolPath(const std::wstring& agentFolder, const std::wstring& toolPath) {
  const std::wstring override = agentFolder + L"vshadow.bat";
  return winsim::PathFileExists(override) ? override : toolPath;
}

std::wstring SnapshotCreationArguments(int level, const std::wstring& levelOptions, const std::wstring& provider,
                                       const std::wstring& detailsFile, const std::wstring& exclusionOptions,
                                       const std::vector<std::wstring>& volumes) {
  // No blank is added after the level options, so non-empty ones must end with their own. Level 2
  // with options "-p ", no provider, file "d.txt", no exclusions and volume "V" gives
  // "-snaplevel=2 -p -script=d.txt  V".
  std::wstring arguments = L"-snaplevel=" + std::to_wstring(level) + L" " + levelOptions;
  if (!provider.empty()) arguments += L"-pi=" + provider + L" ";
  arguments += L"-script=" + detailsFile + L" " + exclusionOptions;
  for (const std::wstring& volume : volumes) arguments += L" " + volume;
  return arguments;
}

int RunSnapshotCreation(RunCommand& runner, const std::wstring& program, const std::wstring& arguments,
                        const winsim::Event* stop) {
  return RunWatchingStop(runner, program, arguments, stop);
}

int RunSnapshotListing(RunCommand& runner, const std::wstring& toolPath, const std::wstring& agentFolder) {
  return runner.RunToFile(toolPath, L"-q", agentFolder, L"snapshots.txt", kRunAllPipes, kRunNoTimeout);
}

int RunSnapshotSetDeletion(RunCommand& runner, const std::wstring& toolPath, const std::wstring& setId) {
  return runner.RunTool(toolPath, L"-dx=" + setId);
}

int RunWriterStatus(RunCommand& runner, const std::wstring& toolPath, const std::wstring& agentFolder,
                    std::uint32_t timeLimitSeconds) {
  return runner.RunToFile(toolPath, L"-wsmp", agentFolder, L"writerstatus.txt", kRunAllPipes, timeLimitSeconds);
}

int RunWriterMetadata(RunCommand& runner, const std::wstring& toolPath, bool secondTry, int readerFormat) {
  return runner.RunTool(toolPath, WriterListingOptions(secondTry, readerFormat));
}

int RunVssSupportQuery(RunCommand& runner, const std::wstring& toolPath, const std::wstring& mountPoint) {
  return runner.RunTool(toolPath, L"-isup " + mountPoint);
}

bool IsVssSupportedCode(int code) {
  // Masking drops the upper half of an HRESULT-style code: 0x8004230C becomes 0x230C and means not
  // supported. Any code outside the three, 0 and 1 included, counts as supported.
  const std::uint32_t low = static_cast<std::uint32_t>(code) & 0xFFFF;
  return low != 0x232C && low != 0x230E && low != 0x230C;
}

int RunUnlimitShadowStorage(RunCommand& runner, const std::wstring& toolPath, const std::wstring& volumeName,
                            const winsim::Event* stop) {
  // The separator is appended here, so the volume name must come without one.
  return RunWatchingStop(runner, toolPath, L"-unlimstor " + volumeName + L"\\", stop);
}
