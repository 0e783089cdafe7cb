// A fresh temporary folder owned by one object: winsim::ScratchFolder (made under the system's
// temporary folder with a unique name and removed, with everything below it, when the object goes)
// that throws instead of leaving its path empty, as a test's set-up wants. A function-local static
// gives a test process one folder for its whole life. Not copyable; const use is safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "winsim/files/scratch_folder.h"

namespace testbed {

class TempDir : public winsim::ScratchFolder {
 public:
  // `prefix` starts the folder's name; throws std::runtime_error when no folder can be made.
  explicit TempDir(const std::string& prefix);
};

}  // namespace testbed
