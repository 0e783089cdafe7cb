#include "testbed/log_capture/log_capture.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "winsim/module/module.h"

namespace testbed {

LogCapture::LogCapture(int channel, bool verbose) {
  std::string pattern = (std::filesystem::temp_directory_path() / "log-capture-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  winsim::SetExecutableFolderForTesting(folder_.string());
  CLogManager& log = CLogManager::GetInstance();
  log.SelectChannel(channel);
  file_ = folder_ / (WideToUtf8(log.GetLogger().GetChannelName()) + ".log");
  log.EnableFileLog();
  log.SetVerbose(verbose);
}

LogCapture::~LogCapture() {
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string LogCapture::Text() const {
  std::ifstream in(file_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t LogCapture::Count(std::string_view needle) const {
  std::string text = Text();
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

}  // namespace testbed
