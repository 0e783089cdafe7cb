// Registry value data and its text forms: value data as a machine's registry holds it, shown as text,
// and the words a person types turned into value data. Checked: any data shows as UTF-8 text; hex
// text of binary data reads back to the same bytes; words that encode show again as the same words
// (a string up to its first NUL, a multi-string's words joined by "\0", a number by its value); a
// type's own name reads as that type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "winsim/registry/registry.h"
#include "winsim/registry/value_text.h"
#include "winsim/text/utf.h"

namespace reg = winsim::registry;

namespace {

bool IsUtf8(const std::string& text) { return winsim::ReplaceInvalidUtf8(text) == text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t selector = in.TakeByte();
  const std::uint32_t types[] = {reg::kRegNone, reg::kRegSz,       reg::kRegExpandSz, reg::kRegBinary,
                                 reg::kRegDword, reg::kRegMultiSz, reg::kRegQword,    0x1234u};
  const std::uint32_t type = types[selector % 8];
  const std::string name(in.TakeField());  // a type name
  std::vector<std::string> words;
  for (int n = in.TakeByte() % 4; n > 0; --n) words.emplace_back(in.TakeField());
  const std::string value(in.Rest());

  const std::string shown = reg::DisplayValue(type, value);
  FUZZ_CHECK(IsUtf8(shown), "value data shows as text that is not UTF-8");
  const std::optional<std::string> hex = reg::ParseHexBytes(reg::DisplayValue(reg::kRegBinary, value));
  FUZZ_CHECK(hex && *hex == value, "hex text of binary data does not read back");

  for (std::uint32_t t : types) {
    if (reg::TypeName(t) == name) FUZZ_CHECK(reg::ParseTypeName(name) == t, "a type's own name reads as another type");
  }

  const std::optional<std::string> encoded = reg::EncodeValue(type, words);
  if (!encoded) return 0;
  const std::string again = reg::DisplayValue(type, *encoded);
  if (type == reg::kRegSz || type == reg::kRegExpandSz) {
    FUZZ_CHECK(again == words[0].substr(0, words[0].find('\0')), "a string does not show as its word");
  } else if (type == reg::kRegMultiSz) {
    std::string joined;
    for (const std::string& w : words) {
      if (w.empty() || w.find('\0') != std::string::npos) return 0;  // the multi-string ends there
      joined += (joined.empty() ? "" : "\\0") + w;
    }
    FUZZ_CHECK(again == joined, "a multi-string does not show as its words");
  } else if (type == reg::kRegDword || type == reg::kRegQword) {
    FUZZ_CHECK(!words[0].empty() && words[0].find('\0') == std::string::npos &&
                   words[0].find_first_of("0123456789") != std::string::npos,
               "a word that is no number was taken as one");
    const unsigned long long v = std::stoull(words[0], nullptr, 0);
    FUZZ_CHECK(again.find(std::string("(").append(std::to_string(v)).append(")")) != std::string::npos,
               "a number does not show its value");
  } else {
    std::string joined;
    for (const std::string& w : words) joined += w;
    FUZZ_CHECK(reg::ParseHexBytes(joined) == *encoded, "binary words encode differently than they read");
  }
  return 0;
}
