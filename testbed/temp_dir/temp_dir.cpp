/*
 * Lets the base constructor make the folder, then turns an empty path into an exception.
 */
#include "testbed/temp_dir/temp_dir.h"

#include <stdexcept>

namespace testbed {

TempDir::TempDir(const std::string& prefix) : winsim::ScratchFolder(prefix) {
  if (path().empty()) throw std::runtime_error("no temporary folder could be made for " + prefix);
}

}  // namespace testbed
