// IOCPWorker: one completion port worker. It takes completed reads off the port, sends each buffer
// to the appliance and returns it to the pool; a failed read is read again by the buffer's
// transmitter, or fails it with the block, volume and Win32 code. Nothing thrown in a pass leaves the
// thread. The port outlives the worker's run; the worker does not own it.
#pragma once

#include <cstdint>

#include "agent/transfer/workers/base_thread.h"
#include "winsim/iocp/completion_port.h"

class IOCPWorker : public BaseThread {
 public:
  static constexpr std::uint32_t kWaitMs = 1000;

  IOCPWorker(winsim::PortHandle port, bool ignoreReadErrors) : port_(port), ignoreReadErrors_(ignoreReadErrors) {}
  ~IOCPWorker() override;

  std::uint32_t run() override;

 private:
  void OnFailedRead(class AsyncOverLapped* buffer, std::uint32_t bytes, std::uintptr_t key, winsim::WinError error);

  winsim::PortHandle port_;
  bool ignoreReadErrors_;
};
