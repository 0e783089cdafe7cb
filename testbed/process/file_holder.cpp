/*
 * Ties a helper process to the object through two pipes: output from the helper ends the
 * constructor's wait, and the end of its input tells it to finish.
 */
#include "testbed/process/file_holder.h"

#include <unistd.h>

#include "winsim/text/utf.h"

namespace testbed {

FileHolder::FileHolder(const std::string& helper, const std::string& commands) {
  winsim::CreatePipe(&inputRead_, &inputWrite_, 0);
  winsim::CreatePipe(&outputRead_, &outputWrite_, 0);
  winsim::StartupInfo startup;
  startup.stdInput = inputRead_.get();
  startup.stdOutput = outputWrite_.get();
  winsim::CreateProcess(winsim::Utf8ToWide(helper), winsim::Utf8ToWide("child_helper " + commands), startup, 0,
                        &child_);
  // While this copy of the write end stayed open, the read below could not see end of file from a
  // helper that died early.
  outputWrite_.reset();
  char ready[6] = {};
  if (child_) ::read(outputRead_.get(), ready, sizeof ready);  // "ready\n" once every file is open
}

FileHolder::~FileHolder() {
  inputWrite_.reset();
  if (child_) child_->exited().Wait(10000);
}

}  // namespace testbed
