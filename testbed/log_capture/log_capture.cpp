/*
 * Redirects the process's logging into a temporary folder and reads the file back from disk on
 * each query, so a count reflects what was written up to then. The machine root and the
 * executable's folder are set before the log manager is first asked for here.
 */
#include "testbed/log_capture/log_capture.h"

#include <cstdlib>

#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "testbed/files/whole_file.h"
#include "winsim/module/module.h"

namespace testbed {

LogCapture::LogCapture(int channel, bool verbose) : folder_("log-capture") {
  const char* root = std::getenv("WINSIM_ROOT");
  if (root == nullptr || root[0] == '\0') root_.emplace();
  winsim::SetExecutableFolderForTesting(folder().string());
  CLogManager& log = CLogManager::GetInstance();
  log.SelectChannel(channel);
  file_ = folder() / (WideToUtf8(log.GetLogger().GetChannelName()) + ".log");
  log.EnableFileLog();
  log.SetVerbose(verbose);
}

LogCapture::~LogCapture() = default;

std::string LogCapture::Text() const { return ReadAll(file_); }

std::size_t LogCapture::Count(std::string_view needle) const {
  std::string text = Text();
  std::size_t count = 0;
  // Matches do not overlap: "aa" is counted twice in "aaaa".
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

}  // namespace testbed
