/*
 * Each call opens its file anew in binary mode, so bytes pass unchanged and no handle outlives the
 * call. The reads turn failure into an empty string, while the write and the link throw.
 */
#include "testbed/files/whole_file.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testbed {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ReadRange(const std::filesystem::path& path, std::uint64_t offset, std::size_t length) {
  std::ifstream in(path, std::ios::binary);
  // Seeking also fails on a stream that did not open, so this covers a missing file.
  if (!in.seekg(static_cast<std::streamoff>(offset))) return {};
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  // Cuts the buffer to what was read: 8 bytes asked at offset 10 of a 14-byte file give 4.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void WriteAll(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes, so a late write error shows in the check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void LinkOrCopy(const std::filesystem::path& source, const std::filesystem::path& target) {
  // Linking and copying both refuse an existing target; removing a missing one is no error.
  std::filesystem::remove(target);
  std::error_code ec;
  std::filesystem::create_hard_link(source, target, ec);
  if (ec) std::filesystem::copy_file(source, target);
}

}  // namespace testbed
