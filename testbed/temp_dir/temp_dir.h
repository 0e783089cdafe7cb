// A fresh temporary folder owned by one object: made under the system's temporary folder with a
// unique name and removed, with everything below it, when the object goes. A function-local static
// gives a test process one folder for its whole life. Not copyable; const use is safe from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace testbed {

class TempDir {
 public:
  // `prefix` starts the folder's name; throws std::runtime_error when no folder can be made.
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testbed
