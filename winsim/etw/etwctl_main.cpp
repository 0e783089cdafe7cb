// etwctl: plays the trace session of the machine under WINSIM_ROOT.
//   etwctl enable <provider GUID> [level] [match-any] [match-all]
//   etwctl disable <provider GUID>
//   etwctl show <provider GUID>        prints the recorded events (JSON lines)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "winsim/etw/etw.h"

int main(int argc, char** argv) {
  auto usage = [] {
    std::fprintf(stderr, "usage: etwctl enable <GUID> [level] [match-any] [match-all] | disable <GUID> | show <GUID>\n");
    return 2;
  };
  if (argc < 3) return usage();
  std::string command = argv[1];
  auto guid = winsim::etw::ParseGuid(argv[2]);
  if (!guid) {
    std::fprintf(stderr, "etwctl: not a GUID: %s\n", argv[2]);
    return 2;
  }
  if (command == "enable") {
    auto number = [&](int i) { return argc > i ? std::strtoull(argv[i], nullptr, 0) : 0ull; };
    winsim::etw::EnableProvider(*guid, static_cast<std::uint8_t>(number(3)), number(4), number(5));
    return 0;
  }
  if (command == "disable") {
    winsim::etw::DisableProvider(*guid);
    return 0;
  }
  if (command == "show") {
    std::ifstream in(winsim::etw::EventLogPath(*guid));
    std::cout << in.rdbuf();
    return 0;
  }
  return usage();
}
