// Seeds of the number target: texts of the forms the updater meets, as the build stamp and the
// runtime's own formatting write them (a build number, an interval, a negative one, an overflow).
#include <string>

#include "fuzz/support/fuzz_support.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  sink.Add("build-stamp", std::to_string(133792810840000000ull) + "\r\n");
  sink.Add("interval", "  +240 minutes");
  sink.Add("negative", "-1");
  sink.Add("overflow", std::to_string(~0ull) + "0");
}
