// The snapshot tool's command lines and runs: which executable runs (the tool of this platform, or
// "vshadow.bat" in the agent folder for creation when it exists) and one call per option with the
// runner entry point and time limit each one has. Functions over a caller's RunCommand, which runs
// one child at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/processes/run_command.h"
#include "winsim/sync/sync.h"

inline constexpr std::uint32_t kWriterStatusTimeLimitSeconds = 1800;

// The tool of this platform: "<agent folder>drevik-<variant>-x64.exe" or "-x86.exe".
std::wstring SnapshotToolPath();
// The executable of snapshot creation: "<agent folder>vshadow.bat" when that file exists, else
// `toolPath`. `agentFolder` ends with its separator.
std::wstring SnapshotCreationToolPath(const std::wstring& agentFolder, const std::wstring& toolPath);

// The creation options: "-snaplevel=<n> ", the level options, "-pi=<provider> " when given,
// "-script=<file> ", the exclusion items, then " <volume>" per volume.
std::wstring SnapshotCreationArguments(int level, const std::wstring& levelOptions, const std::wstring& provider,
                                       const std::wstring& detailsFile, const std::wstring& exclusionOptions,
                                       const std::vector<std::wstring>& volumes);
// Runs a creation until the child ends or `stop` is set; the output stays in runner.output.
int RunSnapshotCreation(RunCommand& runner, const std::wstring& program, const std::wstring& arguments,
                        const winsim::Event* stop);
// "-q" into "<agent folder>snapshots.txt", no time limit.
int RunSnapshotListing(RunCommand& runner, const std::wstring& toolPath, const std::wstring& agentFolder);
// "-dx=<set id>".
int RunSnapshotSetDeletion(RunCommand& runner, const std::wstring& toolPath, const std::wstring& setId);
// "-wsmp" into "<agent folder>writerstatus.txt" within `timeLimitSeconds`.
int RunWriterStatus(RunCommand& runner, const std::wstring& toolPath, const std::wstring& agentFolder,
                    std::uint32_t timeLimitSeconds = kWriterStatusTimeLimitSeconds);
// The writer metadata query: " -tf", " -iwgf" on a second try, " -wm3" or " -wm2".
int RunWriterMetadata(RunCommand& runner, const std::wstring& toolPath, bool secondTry, int readerFormat);
// "-isup <mount point>": the tool's whole exit code.
int RunVssSupportQuery(RunCommand& runner, const std::wstring& toolPath, const std::wstring& mountPoint);
// The verdict of an "-isup" code by its low 16 bits: 0x232C, 0x230E and 0x230C mean not supported.
bool IsVssSupportedCode(int code);
// "-unlimstor <volume object name>\" until the child ends or `stop` (may be null) is set.
int RunUnlimitShadowStorage(RunCommand& runner, const std::wstring& toolPath, const std::wstring& volumeName,
                            const winsim::Event* stop);
