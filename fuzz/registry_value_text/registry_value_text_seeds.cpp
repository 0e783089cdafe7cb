// Seeds of the registry value target: value data as the stand-in's encoder writes it from words (a
// string, a multi-string, a DWORD, a QWORD, binary), with those words and a type name.
#include <string>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "winsim/registry/registry.h"
#include "winsim/registry/value_text.h"

namespace reg = winsim::registry;

void fuzz::WriteSeeds(SeedSink& sink) {
  struct Case {
    const char* name;
    std::uint8_t selector;
    std::vector<std::string> words;
  };
  const Case cases[] = {{"sz", 1, {"C:\\Program Files\\Voduzo"}},
                        {"multi-sz", 5, {"first", "second \xc3\xa9"}},
                        {"dword", 4, {"0x10"}},
                        {"qword", 6, {"18446744073709551615"}},
                        {"binary", 3, {"de ad", "be:ef"}}};
  const std::uint32_t types[] = {reg::kRegNone, reg::kRegSz, reg::kRegExpandSz, reg::kRegBinary,
                                 reg::kRegDword, reg::kRegMultiSz, reg::kRegQword};
  for (const Case& c : cases) {
    const std::uint32_t type = types[c.selector];
    std::string seed(1, static_cast<char>(c.selector));
    seed += Field(reg::TypeName(type));
    seed += static_cast<char>(c.words.size());
    for (const std::string& w : c.words) seed += Field(w);
    seed += reg::EncodeValue(type, c.words).value_or("");
    sink.Add(c.name, seed);
  }
}
