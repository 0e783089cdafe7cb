// Zirovad's own child-process runner: starts a program with its standard output and standard error
// on one pipe and its standard input on another, copies what it writes into a file and waits for it
// to end, for as long as it runs (no time limit, no stop signal). Messages go to the run log. A
// function of one call; it keeps nothing between calls.
#pragma once

#include <cstdint>
#include <string>

namespace zirovad {

struct RunCommand {
  // Runs `program` (a relative name resolves in the working directory) with `arguments`, its output
  // copied into `directory` + `outputName` (made anew). 0 when it ran and ended with exit code 0;
  // otherwise its exit code, 1 when the file, a pipe or the program is missing, or the Win32 error
  // of a failed start or of a failed read or write of the output. The child's input ends at once.
  static std::uint32_t RunToFile(const std::string& program, const std::string& arguments,
                                 const std::string& directory, const std::string& outputName);
};

}  // namespace zirovad
