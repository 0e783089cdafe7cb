// The appliance stand-in's control channel: while it exists, the Unix socket "control" in the
// stand-in's state folder (owner-only, peers of other users refused) takes one directive of the
// script language's control set per connection (ParseControlDirective) and answers "ok" or the
// directive's error. One thread serves the connections in turn; each gets kDirectiveWait and
// kMaxDirectiveBytes for its line, so a client that stalls or floods delays the next by at most that.
// The object owns its thread and socket; construct and destroy it from one thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <thread>

#include "appliance.h"
#include "winsim/files/unique_fd.h"

namespace testbed {

class ControlChannel {
 public:
  // Listens at once; throws std::runtime_error when it cannot, or when another live stand-in
  // already serves the folder.
  ControlChannel(ApplianceStandIn& appliance, const std::filesystem::path& stateDir);
  // Stops serving and removes the socket (unless another has taken its name meanwhile).
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

 private:
  void Serve();
  void Answer(int client);

  ApplianceStandIn& appliance_;
  std::filesystem::path path_;
  winsim::UniqueFd listener_, wakeRead_, wakeWrite_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::thread thread_;
};

}  // namespace testbed
