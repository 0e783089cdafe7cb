// ComInitializer: the calling thread's COM initialisation for the multithreaded apartment, with the
// process's security settings, held for the object's life. Used on the thread that made it.
#pragma once

#include "winsim/machine/com.h"

class ComInitializer {
 public:
  ComInitializer();
  ~ComInitializer();
  ComInitializer(const ComInitializer&) = delete;
  ComInitializer& operator=(const ComInitializer&) = delete;

  bool succeeded() const { return succeeded_; }

 private:
  void Uninitialize();

  bool succeeded_ = false;
  bool ownsInit_ = false;  // our own CoInitializeEx gave S_OK or S_FALSE
};
