// Base64 text from outside (token parts, the cache credentials' stored password): the lenient
// standard decoder and the strict base64url decoder, with their promises checked: the lenient one
// decodes the alphabet run before the first other character, 6 bits each, and what it gives encodes
// and decodes back to itself; the strict one refuses with std::runtime_error only, and what it takes
// is the same bytes written with the other alphabet.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/text/base64.h"
#include "fuzz/support/fuzz_support.h"

namespace {

std::size_t AlphabetRun(std::string_view text, std::string_view alphabet) {
  std::size_t n = 0;
  while (n < text.size() && alphabet.find(text[n]) != std::string_view::npos) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string decoded = Base64Decode(text);
  FUZZ_CHECK(decoded.size() == AlphabetRun(text, Base64Alphabet) * 6 / 8, "lenient decode gave a wrong length");
  FUZZ_CHECK(Base64Decode(Base64Encode(decoded)) == decoded, "decoded bytes do not survive encode and decode");

  std::string urlAlphabet(Base64Alphabet);
  urlAlphabet[62] = '-';
  urlAlphabet[63] = '_';
  try {
    const std::string strict = Base64UrlDecode(text);
    std::string_view body = text;
    while (!body.empty() && body.back() == '=') body.remove_suffix(1);
    FUZZ_CHECK(AlphabetRun(body, urlAlphabet) == body.size(), "base64url decode took a character outside its alphabet");
    FUZZ_CHECK(strict.size() == body.size() * 6 / 8, "base64url decode gave a wrong length");
    // The same sextets in the standard alphabet decode to the same bytes.
    std::string standard(body);
    for (char& c : standard) c = Base64Alphabet[urlAlphabet.find(c)];
    FUZZ_CHECK(Base64Decode(standard) == strict, "base64url and standard decoding differ");
  } catch (const std::runtime_error&) {
    // The documented refusal.
  }
  return 0;
}
