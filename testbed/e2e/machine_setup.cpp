/*
 * Turns a built machine root into an agent's machine by editing its profile, laying out the agent
 * folder and running the install command there. SetUpAgentMachine drives the helpers in a fixed
 * order: the profile members come first, then the registry seeded from that profile, then the
 * files the install command is started among. A failed check throws and ends the run, and nothing
 * done before it is undone. The machine root variable is process-wide state, so two machines
 * cannot be set up at once in one process.
 */
#include "testbed/e2e/machine_setup.h"

#include <picojson.h>
#include <stdlib.h>

#include <stdexcept>

#include "common/config/setting_names.h"
#include "common/registry/registry_access.h"
#include "testbed/etw_events/etw_events.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "testbed/quabbin_double/quabbin_double.h"
#include "testbed/snapshot_tool/snapshot_tool.h"
#include "winsim/json/json_parse.h"
#include "winsim/machine/system_facts.h"
#include "winsim/paths/machine_root.h"
#include "winsim/text/utf.h"

namespace testbed {

namespace {

namespace fs = std::filesystem;

// The system files no backup carries, as an installed agent lists them.
constexpr char kSystemIgnorePatterns[] = "pagefile\\.sys;hiberfil\\.sys;swapfile\\.sys";

// Wraps text in single quotes for a POSIX shell. A quote inside closes the string, adds an escaped
// quote and reopens it, so it's becomes 'it'\''s'; empty text gives an empty quoted word.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Joins a and b as a;b, and an empty list gives empty text. Nothing is escaped, so a pattern must
// not hold a semicolon itself.
std::string JoinPatterns(const std::vector<std::string>& patterns) {
  std::string joined;
  for (const std::string& p : patterns) joined += (joined.empty() ? "" : ";") + p;
  return joined;
}

// {"{GUID}": {"keep_released": true}, ...} for every volume of the machine's storage member, so
// each released shadow copy stays for the tests' oracles.
std::string KeepReleasedCopies(const fs::path& machineRoot) {
  picojson::value profile;
  const fs::path file = machineRoot / "machine_profile.json";
  // Parse returns an error text, empty on success. The object check comes before the lookups below
  // because picojson's get by key needs an object.
  if (std::string e = winsim::json::Parse(ReadAll(file), profile); !e.empty() || !profile.is<picojson::object>())
    throw std::runtime_error(file.string() + " is not a built machine's profile " + e);
  const picojson::value& storage = profile.get("storage");
  // A missing member reads as a picojson null, so this one test covers both an absent and a
  // wrongly typed storage or volumes.
  if (!storage.is<picojson::object>() || !storage.get("volumes").is<picojson::array>())
    throw std::runtime_error(file.string() + " has no storage member: build the machine first");
  picojson::object faults;
  for (const picojson::value& volume : storage.get("volumes").get<picojson::array>()) {
    picojson::object keep;
    keep["keep_released"] = picojson::value(true);
    faults[volume.get("guid").to_str()] = picojson::value(keep);
  }
  return picojson::value(faults).serialize();
}

void WriteAgentFiles(const AgentMachineSettings& s, const fs::path& agent) {
  fs::create_directories(agent / "certs" / "self-signed");
  for (const char* program : {VUVOVO_PATH, ETW_MANIFEST_PATH, RERID_LIBRARY_PATH})
    LinkOrCopy(program, agent / fs::path(program).filename());
  InstallAsQuabbin(QUABBIN_PATH, agent);
  InstallSnapshotTool(agent);

  std::string cfg = "[Config]\r\n" + std::string(setting::kLegacyLogging) + "=true\r\n";
  // Without a server the port and the certificate path are ignored, even when they are set.
  if (!s.server.empty()) {
    cfg += std::string(setting::kServer) + "=" + s.server + "\r\n" + setting::kPort + "=" + std::to_string(s.port) +
           "\r\n";
    // Overwriting lets a repeated setup replace the certificate of an earlier one.
    fs::copy_file(s.caCertificate, agent / "certs" / "self-signed" / "appliance.pem",
                  fs::copy_options::overwrite_existing);
  }
  // Copied verbatim after the lines above, so each entry must be one complete line without its own
  // line end.
  for (const std::string& line : s.settings) cfg += line + "\r\n";
  WriteAll(agent / "rezeze.cfg", cfg);
  WriteAll(agent / "rezeze_ignore.cfg", std::string("[Config]\r\nfiles=") + kSystemIgnorePatterns + "\r\n");
  WriteAll(agent / "custom_ignore.cfg", "[Config]\r\nfiles=" + JoinPatterns(s.ignorePatterns) + "\r\n");
}

}  // namespace

fs::path AgentFolder(const fs::path& machineRoot) {
  return machineRoot / "drives" / "c" / "Program Files" / "Voduzo" / "Agent";
}

void SetUpAgentMachine(const AgentMachineSettings& s) {
  // Checked before the environment or the disk is touched, so bad settings leave no half-made
  // machine.
  if (!s.server.empty() && (s.port <= 0 || s.port > 65535 || s.caCertificate.empty()))
    throw std::runtime_error("an appliance needs a port and its CA certificate");
  if (::setenv(winsim::kMachineRootVariable, s.machineRoot.c_str(), 1) != 0)
    throw std::runtime_error("cannot set " + std::string(winsim::kMachineRootVariable));
  // KeepReleasedCopies also proves that the root holds a built machine: it throws before the
  // profile is changed.
  SetShadowCopyFaults(s.machineRoot, KeepReleasedCopies(s.machineRoot));
  SetProfileMember(s.machineRoot, "time_scale", std::to_string(s.timeScale));
  // Seeding reads the profile, so it follows the two edits above.
  if (winsim::SeedRegistryFromProfile() != 0) throw std::runtime_error("cannot seed the registry from the profile");

  const fs::path agent = AgentFolder(s.machineRoot);
  WriteAgentFiles(s, agent);
  if (!WriteRegistryString(kAgentRegistryKey, L"AGENT_PATH", winsim::Utf8ToWide(agent.string()), false) ||
      !WriteRegistryString(kAgentRegistryKey, L"InstallVersion", winsim::Utf8ToWide(AgentVersionText() + ".0"), false))
    throw std::runtime_error("cannot write the agent's registry values");
  EnableAgentEvents();
  // The folder path holds a space (Program Files), hence the quoting. If cd fails, the && skips
  // the install and the exit code is still not 0.
  const CommandResult installed = RunCommand("cd " + ShellQuoted(agent.string()) + " && ./Vuvovo -install");
  if (installed.exitCode != 0)
    throw std::runtime_error("Vuvovo -install failed (" + std::to_string(installed.exitCode) + "): " + installed.out);
}

}  // namespace testbed
