// A private folder under the temporary folder ($TMPDIR, else /tmp), made at construction and removed
// with everything in it when the object goes. The object owns the folder; one object is used on one
// thread.
#pragma once

#include <filesystem>
#include <string>

namespace winsim {

class ScratchFolder {
 public:
  // "<temporary folder>/<prefix>-XXXXXX"; path() is empty when it could not be made.
  explicit ScratchFolder(const std::string& prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace winsim
