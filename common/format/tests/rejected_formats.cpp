// Each REJECT_n must fail to compile: the format does not fit its arguments.
#include "common/format/win_format.h"

#include <string>

void Use() {
#if REJECT == 1
  voduzo::WinFormat(L"%s", "narrow text for a wide conversion");
#elif REJECT == 2
  voduzo::WinFormat(L"%S", std::wstring(L"wide text for a narrow conversion"));
#elif REJECT == 3
  voduzo::WinFormat(L"%d %d", 1);
#elif REJECT == 4
  voduzo::WinFormat(L"%d", L"text for an integer");
#elif REJECT == 5
  voduzo::WinFormat("%s", L"wide text in a narrow format");
#elif REJECT == 6
  voduzo::WinFormat(L"%f", 1);
#else
  voduzo::WinFormat(L"%s %S %d %f", L"w", "n", 1, 2.0);  // fits: compiles
#endif
}
