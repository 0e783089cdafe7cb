// Seeds of the text conversion target: names the converters themselves wrote (ASCII, accents, a
// character outside the BMP) as UTF-8 and as UTF-16LE bytes.
#include <string>

#include "common/text/text_convert.h"
#include "fuzz/support/fuzz_support.h"
#include "winsim/text/utf.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  const std::wstring names[] = {L"C:\\Users\\x.txt", L"d\u00e9j\u00e0 vu \u4e2d\u6587", L"\U0001F600 emoji"};
  int n = 0;
  for (const std::wstring& name : names) {
    sink.Add("utf8-" + std::to_string(n), WideToUtf8(name));
    sink.Add("utf16-" + std::to_string(n++), winsim::WideToUtf16LeBytes(name));
  }
}
