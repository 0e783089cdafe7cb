// A child process that holds files open while a test looks at the system's handle table: the
// process tests' helper program run with its file commands ("keepread A keep B hold C"), started
// through the stand-in process layer. The constructor returns once the helper reports that every
// file is open; the helper ends when the object goes (its input is closed). One object per test
// thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "winsim/files/unique_fd.h"
#include "winsim/process/child_process.h"

namespace testbed {

class FileHolder {
 public:
  // `helper`: the helper program's path; `commands`: its arguments, ending with "hold <file>".
  FileHolder(const std::string& helper, const std::string& commands);
  ~FileHolder();
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  // The helper's process id; 0 when it could not be started.
  pid_t pid() const { return child_ ? child_->id() : 0; }

 private:
  winsim::UniqueFd inputRead_, inputWrite_, outputRead_, outputWrite_;
  std::unique_ptr<winsim::ChildProcess> child_;
};

}  // namespace testbed
