// Vuvovo: the agent service program.
#include <string>
#include <vector>

#include "agent/service/vuvovo.h"
#include "common/text/text_convert.h"

int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) {
    try {
      args.push_back(Utf8ToWide(argv[i]));
    } catch (const std::exception&) {
      args.emplace_back();  // an argument that is no UTF-8 is no option either
    }
  }
  std::vector<wchar_t*> wargv;
  for (std::wstring& a : args) wargv.push_back(a.data());
  wargv.push_back(nullptr);
  return ServiceProgramMain(argc, wargv.data());
}
