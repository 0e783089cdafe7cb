// Text conversion of outside bytes (names from a volume, settings, answers): the same bytes read as
// UTF-8, as UTF-16 code units and as wide characters. Checked: UTF-8 is taken exactly when it is
// well-formed (it then converts back to the same bytes), refused with std::range_error only; a
// repaired copy is well-formed, equals well-formed input and repairs to itself; UTF-16 and wide text
// always give code points that convert back and forth unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/text/text_convert.h"
#include "fuzz/support/fuzz_support.h"

namespace {

bool IsCodePoint(wchar_t c) {
  const auto v = static_cast<std::uint32_t>(c);
  return v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF);
}

// Converts well-formed UTF-8 to wide text, failing the invariant when it is refused.
std::wstring MustConvert(std::string_view utf8, const char* what) {
  try {
    return Utf8ToWide(utf8);
  } catch (const std::range_error&) {
    fuzz::Fail(__FILE__, __LINE__, what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string repaired = ValidUtf8Copy(bytes);
  const std::wstring wide = MustConvert(repaired, "a repaired copy is not UTF-8");
  FUZZ_CHECK(WideToUtf8(wide) == repaired, "a repaired copy does not convert back to itself");
  FUZZ_CHECK(ValidUtf8Copy(repaired) == repaired, "repairing a repaired copy changed it");

  bool wellFormed = true;
  try {
    const std::wstring direct = Utf8ToWide(bytes);
    for (wchar_t c : direct) FUZZ_CHECK(IsCodePoint(c), "UTF-8 gave a character that is no code point");
    FUZZ_CHECK(WideToUtf8(direct) == bytes, "taken UTF-8 does not convert back to the same bytes");
  } catch (const std::range_error&) {
    wellFormed = false;
  }
  FUZZ_CHECK(wellFormed == (repaired == bytes), "UTF-8 taken and UTF-8 left unrepaired differ");

  std::u16string units(size / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * 2);
  const std::wstring fromUnits = Utf16ToWideReplacing(units);
  FUZZ_CHECK(fromUnits.size() <= units.size(), "UTF-16 gave more characters than code units");
  for (wchar_t c : fromUnits) FUZZ_CHECK(IsCodePoint(c), "UTF-16 gave a character that is no code point");
  FUZZ_CHECK(MustConvert(WideToUtf8(fromUnits), "UTF-8 of UTF-16 text is refused") == fromUnits,
             "UTF-16 text does not survive UTF-8");

  std::wstring raw(size / sizeof(wchar_t), L'\0');
  std::memcpy(raw.data(), data, raw.size() * sizeof(wchar_t));
  const std::string narrow = WideToUtf8(raw);
  const std::wstring back = MustConvert(narrow, "UTF-8 of wide text is refused");
  FUZZ_CHECK(back.size() == raw.size(), "wide text changed its length through UTF-8");
  for (std::size_t i = 0; i < raw.size(); ++i)
    FUZZ_CHECK(back[i] == (IsCodePoint(raw[i]) ? raw[i] : L'\uFFFD'), "wide text changed through UTF-8");
  return 0;
}
