/*
 * Prints the fixed usage text and sets the process's current folder from the registry.
 */
#include "common/service/service_program.h"

#include <cstdio>
#include <string>

#include "common/registry/registry_access.h"
#include "winsim/process/process.h"

void PrintServiceUsage() {
  std::fputs("Parameters:\n", stdout);
  std::fputs(" -install  to install the service.\n", stdout);
  std::fputs(" -remove   to remove the service.\n", stdout);
  std::fflush(stdout);
}

void EnterAgentFolder() {
  std::wstring folder = ReadRegistryStringLimited(kAgentRegistryKey, L"AGENT_PATH", 520);
  // Falls back to the folder already current, so setting it changes nothing; if that is empty too,
  // no change is attempted.
  if (folder.empty()) folder = winsim::GetCurrentDirectory(260);
  if (!folder.empty()) winsim::SetCurrentDirectory(folder);
}
