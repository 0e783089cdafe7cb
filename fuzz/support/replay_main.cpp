// The replay program of a fuzz target, built in every tree (gcc included), so a kept finding fails
// the ordinary test run without clang:
//   fuzz_<name>_replay [--seeds] [PATH...]    runs the target's entry on its seeds (made in memory by
//                                              its seed writer) and on every file of each PATH (a
//                                              PATH that does not exist holds none: a target's kept
//                                              folder appears with its first finding)
//   fuzz_<name>_replay --write-seeds DIR       writes the seeds into DIR as files, for the fuzzer
// A broken invariant, a sanitizer report or an escaping exception ends it abnormally; otherwise it
// prints how many inputs it ran and exits 0. Exit 2 for a bad command line or a PATH that cannot be read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

void Run(std::string_view bytes) {
  // A copy of exactly the input's size, so a read past its end is a sanitizer report here too.
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
}

class RunningSink : public fuzz::SeedSink {
 public:
  void Add(const std::string& name, std::string_view bytes) override {
    std::fprintf(stderr, "seed %s (%zu bytes)\n", name.c_str(), bytes.size());
    Run(bytes);
    ++count;
  }
  std::size_t count = 0;
};

class FileSink : public fuzz::SeedSink {
 public:
  explicit FileSink(fs::path folder) : folder_(std::move(folder)) {}
  void Add(const std::string& name, std::string_view bytes) override {
    testbed::WriteAll(folder_ / name, bytes);
    ++count;
  }
  std::size_t count = 0;

 private:
  fs::path folder_;
};

// The files of `path` (itself when it is a file), in name order; notes (".md") are not inputs.
bool InputFiles(const fs::path& path, std::vector<fs::path>* out) {
  std::error_code error;
  if (!fs::exists(path, error)) return !error;
  if (fs::is_regular_file(path, error)) {
    out->push_back(path);
    return true;
  }
  if (!fs::is_directory(path, error)) return false;
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path, error)) {
    if (entry.is_regular_file() && entry.path().extension() != ".md") found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  out->insert(out->end(), found.begin(), found.end());
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--write-seeds") {
    fs::create_directories(args[1]);
    FileSink sink(args[1]);
    fuzz::WriteSeeds(sink);
    std::printf("wrote %zu seeds to %s\n", sink.count, args[1].c_str());
    return 0;
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::size_t count = 0;
  for (const std::string& arg : args) {
    if (arg == "--seeds") {
      RunningSink sink;
      fuzz::WriteSeeds(sink);
      count += sink.count;
      continue;
    }
    if (arg.rfind("-", 0) == 0) {
      std::fprintf(stderr, "usage: %s [--seeds] [PATH...] | --write-seeds DIR\n", argv[0]);
      return 2;
    }
    std::vector<fs::path> files;
    if (!InputFiles(arg, &files)) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], arg.c_str());
      return 2;
    }
    for (const fs::path& file : files) {
      std::fprintf(stderr, "input %s\n", file.c_str());
      Run(testbed::ReadAll(file));
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
