/*
 * Builds a machine under a temporary root, keeps the storage object mkmachine wrote to its
 * profile, and lets a test write back a changed version. A test copies the object out with
 * Storage(), edits the copy through Set and hands it to WriteProfile. The member storage_ is never
 * edited after construction, so each edit starts from the machine as built.
 */
#include "winsim/storage/tests/storage_fixture.h"

#include <stdexcept>

#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "winsim/json/json_parse.h"
#include "winsim/profile/profile.h"

namespace storage_test {

std::string Shell(const std::string& command) {
  testbed::CommandResult result = testbed::RunCommand(command + " 2>&1");
  if (result.exitCode != 0) throw std::runtime_error(command + " failed: " + result.out);
  return result.out;
}

StorageMachine::StorageMachine() {
  testbed::BuildMachine(STORAGE_TEST_MACHINE, root());
  picojson::value profile;
  const std::string error = winsim::json::Parse(testbed::ReadAll(winsim::profile::ProfilePath()), profile);
  // A failed parse is caught first, because contains and get need a parsed object to look into.
  if (!error.empty() || !profile.contains("storage") || !profile.get("storage").is<picojson::object>())
    throw std::runtime_error("mkmachine wrote no storage member: " + error);
  storage_ = profile.get("storage").get<picojson::object>();
}

void StorageMachine::WriteProfile(const picojson::object& storage) const {
  picojson::object profile;
  profile["storage"] = picojson::value(storage);
  if (winsim::profile::Replace(picojson::value(profile).serialize()) != winsim::kErrorSuccess)
    throw std::runtime_error("the profile cannot be written");
}

void Set(picojson::object& o, std::initializer_list<std::string> path, picojson::value v) {
  picojson::value* at = nullptr;
  picojson::object* current = &o;
  std::size_t i = 0;
  for (const std::string& name : path) {
    ++i;
    // Inside an array the name is an index, and at() throws past the end, so arrays never grow; an
    // object creates the missing member.
    picojson::value* next = at != nullptr && at->is<picojson::array>() ? &at->get<picojson::array>().at(std::stoul(name))
                                                                        : &(*current)[name];
    if (i == path.size()) {
      *next = std::move(v);
      return;
    }
    if (!next->is<picojson::object>() && !next->is<picojson::array>()) *next = picojson::value(picojson::object{});
    at = next;
    if (next->is<picojson::object>()) current = &next->get<picojson::object>();
  }
}

}  // namespace storage_test
