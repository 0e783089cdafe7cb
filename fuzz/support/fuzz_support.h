// What every fuzz target shares: the invariant check that ends the process with its reason (libFuzzer
// keeps the input as a finding, the replay test fails), a cursor that cuts the fuzz bytes into the
// fields of a structured input (and the matching encoder the seed writers use), the seed writer's
// interface, and the process's quiet environment (a private machine root and executable folder, a log
// channel with no file). One fuzz process runs one input at a time on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

// Prints "fuzz invariant broken at <file>:<line>: <what>" and aborts.
[[noreturn]] void Fail(const char* file, int line, std::string_view what);

#define FUZZ_CHECK(condition, what)                                 \
  do {                                                              \
    if (!(condition)) ::fuzz::Fail(__FILE__, __LINE__, (what));     \
  } while (0)

// Reads the fuzz bytes front to back; every Take gives what is there when the input runs out
// (zeros for numbers, fewer bytes for fields), so any input decodes to some structured value.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  explicit Input(std::string_view bytes)
      : Input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) {}

  bool empty() const { return at_ == size_; }
  std::size_t remaining() const { return size_ - at_; }

  std::uint8_t TakeByte() { return at_ < size_ ? data_[at_++] : 0; }
  // A little-endian number of sizeof(T) bytes, zero-filled past the end.
  template <class T>
  T TakeLe() {
    T value{};
    const std::size_t n = remaining() < sizeof value ? remaining() : sizeof value;
    std::memcpy(&value, data_ + at_, n);
    at_ += n;
    return value;
  }
  // Up to `n` bytes.
  std::string_view TakeBytes(std::size_t n);
  // A field as Field() wrote it: a 16-bit little-endian length, then that many bytes (fewer at the end).
  std::string_view TakeField() { return TakeBytes(TakeLe<std::uint16_t>()); }
  // Everything left.
  std::string_view Rest() { return TakeBytes(remaining()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The field encoding Input::TakeField reads (fields longer than 65,535 bytes are cut there).
std::string Field(std::string_view bytes);
// A little-endian number as Input::TakeLe reads it.
template <class T>
std::string Le(T value) {
  std::string out(sizeof value, '\0');
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// Where a seed writer puts its seeds: the replay test runs each at once, the fuzz build writes each
// to the target's seed folder.
class SeedSink {
 public:
  virtual ~SeedSink() = default;
  // `name` is a plain file name, unique within the target.
  virtual void Add(const std::string& name, std::string_view bytes) = 0;
};

// Defined by each target's seed writer: makes its seeds with the project's own writers.
void WriteSeeds(SeedSink& sink);

// The process's quiet environment, made on the first call: a private machine root (WINSIM_ROOT) and
// executable folder, both removed when the process ends normally, and the agent's log channel
// selected with no file, so log lines are formatted but go nowhere.
void UseQuietEnvironment();
const std::filesystem::path& MachineRoot();
const std::filesystem::path& ExecutableFolder();
// A scratch folder of this process (below the machine root).
const std::filesystem::path& ScratchFolder();

}  // namespace fuzz
