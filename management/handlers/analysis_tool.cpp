/*
 * Runs the analysis tool from the working folder and packs what it produced into a work item
 * result. The item's parameters become the command line, the child's standard output is read line
 * by line under a silence limit, and the work folder named there is searched for the result zip
 * and the run log. Both files are read before the folder is deleted, and deletion relies on folder
 * snapshots taken before the launch. A missing tool or work folder gives code 2; otherwise the
 * code is the run's, with 1 for a timeout or exception.
 */
#include "management/handlers/analysis_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/process.hpp>
#include <boost/process/extend.hpp>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "winsim/files/file_system.h"
#include "winsim/process/child_process.h"
#include "winsim/text/utf.h"

namespace fs = std::filesystem;
namespace bp = boost::process;

namespace {

constexpr char kWorkFolderPhrase[] = "Using work folder";
// Without the terminating null: 17 characters, so adding it to the phrase's position lands just
// behind the phrase.
constexpr std::size_t kWorkFolderPhraseLength = sizeof kWorkFolderPhrase - 1;
constexpr char kRunLogName[] = "Analysis-Run.txt";
constexpr std::size_t kMaxPathCharacters = 260;
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorNoMoreFiles = 18;

CLogManager& Log() { return CLogManager::GetInstance(); }

// Guards g_lineHook, which may be replaced while a run is reading output on another thread.
std::mutex g_hookLock;
std::function<void(const std::string&)> g_lineHook;

void CallLineHook(const std::string& line) {
  std::function<void(const std::string&)> hook;
  {
    // The hook is copied under the lock and called outside it, so it may take its time or install
    // another hook without a deadlock. A copy already taken can still run after the hook was
    // replaced.
    std::lock_guard<std::mutex> lock(g_hookLock);
    hook = g_lineHook;
  }
  if (hook) hook(line);
}

// Changes ASCII letters only ('A' 65 becomes 'a' 97); the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// The names of a folder's entries that are not folders, in name order; the Windows file system
// compares names without regard to case, so callers match them that way.
std::vector<std::string> FileNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kindError;
    // An entry whose kind cannot be read counts as a file, since is_directory gives false on an
    // error.
    if (!it->is_directory(kindError)) names.push_back(it->path().filename().string());
  }
  // Plain byte order, so "B.zip" comes before "a.zip". Callers that take the first match get the
  // same file whatever order the directory lists its entries in.
  std::sort(names.begin(), names.end());
  return names;
}

// The file of `folder` named `name` without regard to case; none when there is no such file.
std::optional<fs::path> FindFileIgnoringCase(const fs::path& folder, const std::string& name) {
  const std::string wanted = Lower(name);
  for (const std::string& entry : FileNames(folder))
    if (Lower(entry) == wanted) return folder / entry;
  return std::nullopt;
}

// Every entry name of `folder` now (none when it cannot be listed).
std::set<std::string> EntryNames(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

// A folder the tool may have made: below `root`, under an entry the root did not hold before.
struct ToolRoot {
  fs::path path;  // links resolved
  std::set<std::string> entriesBefore;
};

std::optional<ToolRoot> SnapshotRoot(const fs::path& root) {
  std::error_code ec;
  // Resolved here because IsFolderTheToolMade compares path text with a folder that is resolved
  // too. A root that cannot be resolved is left out, so it can never justify a deletion.
  fs::path resolved = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  return ToolRoot{resolved, EntryNames(resolved)};
}

// True when `folder` (links resolved) lies strictly inside one of the roots, below an entry that
// root did not hold when the tool started.
bool IsFolderTheToolMade(const fs::path& folder, const std::vector<ToolRoot>& roots) {
  for (const ToolRoot& root : roots) {
    // For the root /tmp, /tmp/run1/out gives "run1/out", whose first part "run1" is looked up in
    // the snapshot. The root itself gives "." and a folder outside gives a path starting with
    // "..", and both are skipped.
    const fs::path relative = folder.lexically_relative(root.path);
    if (relative.empty() || relative == "." || *relative.begin() == "..") continue;
    if (root.entriesBefore.count(relative.begin()->string()) == 0) return true;
  }
  return false;
}

void DeleteResultFolder(const std::string& folder, const std::vector<ToolRoot>& roots) {
  std::error_code ec;
  // Links and ".." are resolved before the check, and the same resolved path is then removed, so
  // the place that was checked is the place that goes.
  const fs::path resolved = fs::canonical(folder, ec);
  if (ec || !IsFolderTheToolMade(resolved, roots)) {
    Log().LogWarning(kLogToFile, L"AnalysisTool: the result folder %S is not one the tool made; it is kept.\r\n",
                     voduzo::EscapeOutsideText(folder));
    Log().LogError(kLogToFile, L"AnalysisTool: could not delete result folder. \r\n");
    return;
  }
  // remove_all removes a link itself and never follows one.
  const std::uintmax_t removed = fs::remove_all(resolved, ec);
  // remove_all returns the largest value on an error and 0 when there was nothing to remove; both
  // are logged, and neither changes the work item's result.
  if (ec || removed == 0 || removed == static_cast<std::uintmax_t>(-1))
    Log().LogError(kLogToFile, L"AnalysisTool: could not delete result folder. \r\n");
}

// Reads the whole file through the file seam; the errno of the failure otherwise.
int ReadWholeFile(const std::string& path, std::string* bytes) {
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  winsim::UniqueFd fd;
  if (const int error = files.Open(path, {.access = winsim::FileAccess::read}, &fd)) return error;
  std::uint64_t size = 0;
  if (const int error = files.Seek(fd.get(), 0, winsim::SeekFrom::end, &size)) return error;
  // The size is taken once. Bytes appended later are not read, and a file that shrank ends the
  // loop with n at 0 and is cut to what was read. After a read error the buffer still has its full
  // size, partly zeros, so callers must not use it.
  bytes->assign(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < bytes->size()) {
    std::size_t n = 0;
    if (const int error = files.ReadAt(fd.get(), bytes->data() + done, bytes->size() - done, done, &n)) return error;
    if (n == 0) break;
    done += n;
  }
  bytes->resize(done);
  return 0;
}

// Reads the tool's output line by line, each read waiting at most `limit`.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Result { kLine, kEnd, kSilent };
  // The deadline is set once per call and unfinished text does not extend it: with a limit of 10
  // s, a tool that prints dots without a line end for 10 s counts as silent.
  Result Next(std::chrono::milliseconds limit, std::string* line) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Buffered lines go out before the deadline or the pipe is looked at, because one read can
      // bring several lines at once.
      if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
        *line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return Result::kLine;
      }
      if (closed_) {
        if (pending_.empty()) return Result::kEnd;
        *line = std::move(pending_);  // the last line without its line end
        pending_.clear();
        return Result::kLine;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Result::kSilent;
      pollfd wait{fd_, POLLIN, 0};
      // Waits at most a minute at a time, which keeps the value within poll's int; a longer limit
      // just goes round the loop again with the time left recomputed.
      const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
      if (ready <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno != EINTR && errno != EAGAIN) throw std::system_error(errno, std::generic_category(), "read");
      // A read of 0 means that the last write end is closed, including copies held by processes
      // the tool started. The next round then hands out the remaining text.
      if (n == 0) closed_ = true;
      if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  // Borrowed: the pipe that owns the descriptor has to outlive the reader.
  int fd_;
  std::string pending_;
  bool closed_ = false;
};

// A pipe whose ends no other child started meanwhile inherits (the tool's end is made its standard
// output by a dup, which clears the flag there).
bp::pipe CloseOnExecPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  // The default constructor opens a pipe of its own without the close-on-exec flag. Its two ends
  // are closed before the new ones are assigned, as assigning only overwrites the numbers and
  // would leak them.
  bp::pipe pipe;
  ::close(pipe.native_source());
  ::close(pipe.native_sink());
  pipe.assign_source(ends[0]);
  pipe.assign_sink(ends[1]);
  return pipe;
}

// Waits up to `limit` for the child to end; false when it still runs.
bool WaitForExit(bp::child& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ec;
    // An error while asking counts as ended, so a child whose state can't be read does not hold
    // the caller until the limit.
    if (!child.running(ec) || ec) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10'000);
  }
}

// Ends the child and everything it started, and reaps it.
void EndToolTree(bp::child& child) {
  // A child that was never launched is not valid, as when an exception came before the start. One
  // that has already ended is not killed, only waited for.
  if (!child.valid()) return;
  std::error_code ec;
  if (child.running(ec)) (void)winsim::KillProcessTree(child.id());
  child.wait(ec);
}

}  // namespace

void SetAnalysisLineHookForTesting(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  g_lineHook = std::move(hook);
}

AnalysisToolRun RunAnalysisToolProcess(const fs::path& program, const std::vector<std::string>& arguments,
                                       std::chrono::milliseconds silenceLimit) {
  AnalysisToolRun run;
  // Declared outside the try block so that the code after the handlers can still end a tool that
  // was running when something threw.
  bp::child child;
  try {
    // The Windows command line: the entries joined by single blanks, without quoting.
    std::string commandLine;
    for (const std::string& argument : arguments) commandLine += (commandLine.empty() ? "" : " ") + argument;
    // The joined line is split again by the Windows rules, so a value "a b" without quotes of its
    // own reaches the tool as two arguments.
    std::vector<std::wstring> argv = winsim::CommandLineToArgv(winsim::Utf8ToWide(commandLine));
    std::vector<std::string> args;
    // Starts at 1 because the first entry is the tool's own name, and the program to run is passed
    // separately.
    for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(WideToUtf8(argv[i]));

    bp::pipe output = CloseOnExecPipe();
    child = bp::child(bp::exe = program.string(), bp::args = args, bp::std_out > output, bp::std_in < bp::null,
                      bp::extend::on_exec_setup = [](auto&) { ::setpgid(0, 0); });
    ::close(output.native_sink());  // the child holds the write end now
    // Closing this process's write end is what lets the reader see the end of the output. The
    // stored number is cleared so that the pipe's destructor does not close a descriptor that has
    // been reused since.
    output.assign_sink(-1);

    LineReader reader(output.native_source());
    std::string line;
    for (;;) {
      const LineReader::Result result = reader.Next(silenceLimit, &line);
      if (result == LineReader::Result::kEnd) break;
      if (result == LineReader::Result::kSilent) {
        EndToolTree(child);
        Log().LogError(kLogToFile,
                       L"AnalysisTool execution process was terminated due to the achievement of a timeout. \r\n");
        // The output gathered so far stays in the run, so the caller can still find the work
        // folder and send what the tool left there, with code 1.
        run.exitCode = 1;
        return run;
      }
      // Only the line feed is put back. A carriage return before it is still part of the line, and
      // FindAnalysisWorkFolder needs it to find the end of the folder name.
      run.output += line + "\n";
      CallLineHook(line);
    }
    // The output can end while the tool still runs, for example when it closes its standard output
    // early, so its exit gets a limit of its own.
    if (!WaitForExit(child, silenceLimit)) {
      EndToolTree(child);
      Log().LogError(kLogToFile,
                     L"AnalysisTool execution process was terminated due to the achievement of a timeout. \r\n");
      run.exitCode = 1;
      return run;
    }
    child.wait();
    run.exitCode = child.exit_code();
    return run;
  } catch (const std::exception& e) {
    Log().LogError(kLogToFile, L"AnalysisTool execution failed. %S \r\n", voduzo::EscapeOutsideText(e.what()));
  } catch (...) {
    Log().LogError(kLogToFile, L"AnalysisTool execution failed. %S \r\n", std::string("unknown error"));
  }
  EndToolTree(child);
  run.exitCode = 1;  // a run that failed is never reported as the tool's success
  return run;
}

std::string FindAnalysisWorkFolder(const std::string& output) {
  const std::size_t phrase = output.find(kWorkFolderPhrase);
  if (phrase == std::string::npos) {
    Log().LogError(kLogToFile, L"AnalysisTool analysis log is corrupted.\r\n");
    return {};
  }
  // In "Using work folder /tmp/run1\r" the blank is at 17 and the carriage return at 27, which
  // gives the 9 characters of "/tmp/run1". Blanks inside the name are kept, since the name runs up
  // to the carriage return.
  const std::size_t space = output.find(' ', phrase + kWorkFolderPhraseLength);
  const std::size_t cr = output.find('\r', phrase);
  // A carriage return before the blank means the phrase's line names nothing; without this test,
  // text from a later line would be taken as the folder.
  if (space == std::string::npos || cr == std::string::npos || cr < space) {
    Log().LogError(kLogToFile, L"No working directory in AnalysisTool analysis log.\r\n");
    return {};
  }
  std::string folder = output.substr(space + 1, cr - space - 1);
  folder.erase(std::remove(folder.begin(), folder.end(), '"'), folder.end());
  std::error_code ec;
  if (!folder.empty() && fs::is_directory(folder, ec)) return folder;
  Log().LogError(kLogToFile, L"AnalysisTool results folder not found.\r\n");
  return {};
}

FoundFile FindAnalysisResultZip(const std::wstring& folder) {
  std::wstring base = folder;
  if (base.empty() || (base.back() != L'/' && base.back() != L'\\')) base += L'/';
  std::uint32_t lastError = kErrorFileNotFound;
  for (const std::string& name : FileNames(WideToUtf8(base))) {
    const std::string lower = Lower(name);
    if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".zip") != 0) continue;
    // Changes only the code in the log line: 2 says the folder had no zip at all, 18 that it had
    // some but their names all contain "_mp.zip".
    lastError = kErrorNoMoreFiles;
    if (name.find("_mp.zip") != std::string::npos) continue;
    return {true, base + winsim::Utf8ToWide(name)};
  }
  Log().LogError(kLogToFile, L"Cannot find zip file with Analysis Tool results in %s. (0x%08lx) \r\n",
                 voduzo::EscapeOutsideText(folder), static_cast<unsigned long>(lastError));
  return {};
}

FoundFile FindAnalysisRunLog(const std::wstring& folder) {
  const std::optional<fs::path> file = FindFileIgnoringCase(WideToUtf8(folder), kRunLogName);
  if (!file) return {};
  const std::wstring path = winsim::Utf8ToWide(file->string());
  // The limit leaves room for a terminating null, so 259 characters is the longest path accepted;
  // a longer one is treated as a log that was not found.
  if (path.size() >= kMaxPathCharacters) return {};  // what the combined path may hold
  return {true, path};
}

std::int32_t RunAnalysisTool(const rezeze::WORK_ITEM& item, rezeze::WORK_ITEM_RESULT& result,
                             std::chrono::milliseconds silenceLimit) {
  std::error_code ec;
  const fs::path workingFolder = fs::current_path(ec);
  std::optional<fs::path> tool;
  if (!ec) tool = FindFileIgnoringCase(workingFolder, kAnalysisToolName);
  if (!tool) {
    Log().LogError(kLogToFile, L"Analysis Tool executable was not found. \r\n");
    result.result_code = 2;
    return result.result_code;
  }

  std::vector<std::string> arguments{kAnalysisToolName};
  // Key and value become separate entries, so "--server" with "h1" is passed as "--server h1".
  for (const auto& [key, value] : item.params) {
    arguments.push_back(key);
    arguments.push_back(value);
  }
  // What the temporary folder and the working folder hold before the tool runs: the folder it names
  // is deleted only when it is new in one of them.
  std::vector<ToolRoot> roots;
  for (const fs::path& root : {fs::temp_directory_path(ec), workingFolder})
    if (std::optional<ToolRoot> snapshot = SnapshotRoot(root)) roots.push_back(std::move(*snapshot));

  const AnalysisToolRun run = RunAnalysisToolProcess(*tool, arguments, silenceLimit);
  const std::string folder = FindAnalysisWorkFolder(run.output);
  if (folder.empty()) {
    Log().LogError(kLogToFile, L"Cannot get results folder from AnalysisTool output.\r\n");
    result.result_code = 2;
    return result.result_code;
  }
  std::string summary = "AnalysisTool exit code is: " + std::to_string(run.exitCode) + ".\r\n";
  const std::wstring wideFolder = winsim::Utf8ToWide(folder);

  if (const FoundFile zip = FindAnalysisResultZip(wideFolder); zip.found) {
    std::string bytes;
    if (const int error = ReadWholeFile(WideToUtf8(zip.path), &bytes); error == 0) {
      result.stream_length = static_cast<std::int64_t>(bytes.size());
      result.stream_data = std::move(bytes);
    } else {
      summary += "Zip file read failed. errno is: " + std::to_string(error) + ".\r\n";
      Log().LogError(kLogToFile, L"AnalysisTool: Could not open zip file for transfer. \r\n");
    }
  } else {
    summary += "Zip file output was not found.\r\n";
    Log().LogError(kLogToFile, L"AnalysisTool: Could not find zip file for transfer. \r\n");
  }

  std::string runLog;
  if (const FoundFile log = FindAnalysisRunLog(wideFolder); log.found) {
    // A partly read log is dropped rather than sent padded with zeros; the report then holds just
    // the summary.
    if (ReadWholeFile(WideToUtf8(log.path), &runLog) != 0) runLog.clear();
  } else {
    summary += "analysis-run.txt file output was not found.\r\n";
    Log().LogError(kLogToFile, L"AnalysisTool: Could not find analysis-run.txt file for transfer. \r\n");
  }
  // The tool's own log comes first, followed by the exit code line and a line for a zip that was
  // missing or unreadable or a log that was not found.
  result.report = runLog + summary;

  // Has to stay behind both reads, as the zip and the run log lie in this folder.
  DeleteResultFolder(folder, roots);
  result.result_code = run.exitCode;
  return result.result_code;
}
