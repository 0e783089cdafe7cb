// An independent reader (python3-thrift, no generated code) decodes a record our code wrote.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "rezeze_types.h"
#include "testbed/files/whole_file.h"
#include "testbed/temp_dir/temp_dir.h"
#include "wire_walk.h"

namespace {

// Returns what the decoder printed, or a text that begins with the reason for a failure. Error
// output is merged in, so a Python traceback appears in the test's message. The quotes keep spaces
// in either path from splitting it.
std::string RunDecoder(const std::filesystem::path& file) {
  // Debian's interpreter, which has python3-thrift, whatever python3 PATH finds first.
  std::string command = std::string("/usr/bin/python3 '") + PYTHON_DECODER + "' '" + file.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string output;
  std::array<char, 4096> chunk;
  while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  // pclose waits for the process and must come after the output is drained. A missing interpreter
  // shows up here and not at popen, because the shell itself still starts.
  int status = pclose(pipe);
  return status == 0 ? output : "decoder failed: " + output;
}

TEST(PythonDecoder, ReadsAProtectedSystemWeWrote) {
  rezeze::ProtectedSystem system;
  system.uuid = "5f0c6a3e-1111-2222-3333-444455556666";
  system.architecture = rezeze::Architecture::X86_64;
  // This is 2 to the power of 34, too large for 32 bits, so a truncated write couldn't produce the
  // expected 7:10 line.
  system.ramCapacity = 17179869184;
  rezeze::Volume volume;
  volume.uuid = "\\\\?\\Volume{1}";
  volume.mountPointNames = {"C:\\"};
  volume.isBootable = true;
  volume.capacity = -1;
  system.volumes.push_back(volume);
  rezeze::NetworkInterface nic;
  nic.mac = "00:11:22:33:44:55";
  nic.ipAddress = {"192.0.2.5"};
  system.networkInterfaces.push_back(nic);
  system.timeZoneBiasMinutes = -120;
  system.configTransferDumps = true;

  const testbed::TempDir folder("python-decoder");
  const std::filesystem::path file = folder.path() / "protected_system.bin";
  testbed::WriteAll(file, wiretest::WriteBinary(system));
  std::string output = RunDecoder(file);

  const char* expected[] = {
      "1:11=5f0c6a3e-1111-2222-3333-444455556666",
      "3:8=2",
      "7:10=17179869184",
      "8:15<12>#1",
      "8[0].1:11=\\\\?\\Volume{1}",
      "8[0].3:10=-1",
      "8[0].7:15<11>#1",
      "8[0].7[0]:11=C:\\",
      "8[0].9:2=1",
      "9[0].1:11=00:11:22:33:44:55",
      "9[0].3[0]:11=192.0.2.5",
      "14:2=0",
      "15:2=1",
      "25:8=-120",
      "35:15<12>#0",
  };
  std::istringstream lines(output);
  // Whole lines are looked up in a set, so neither their order nor additional lines matter.
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  for (const char* line : expected) EXPECT_TRUE(seen.count(line)) << line << "\nin:\n" << output;
  EXPECT_FALSE(seen.count("10:11=")) << "a retired id was written";
}

}  // namespace
