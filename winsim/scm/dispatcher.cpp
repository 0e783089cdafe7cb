// Service side of the manager stand-in: the control dispatcher, handler registration and status
// reports. One dispatcher per process, as one service table per process on Windows.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "winsim/scm/endpoint.h"
#include "winsim/scm/scm.h"
#include "winsim/scm/service_db.h"

namespace winsim::scm {
namespace {

// One value is enough for one service per process. It is not 0, which RegisterServiceCtrlHandler
// hands out on failure.
constexpr StatusHandle kTheHandle = 1;

// State shared by the dispatcher loop and the service's threads. The atomics are set by service
// threads while the loop reads them; the mutex covers starting, ending and handler registration.
struct Dispatch {
  std::mutex m;
  bool active = false;
  std::wstring name;
  std::string endpoint;
  std::atomic<HandlerFunction> handler{nullptr};
  std::atomic<bool> stopped{false};
  std::atomic<bool> mainReturned{false};
  // A pipe that interrupts poll: [0] is read by the loop, [1] is written by Wake.
  int wake[2] = {-1, -1};
};
Dispatch& D() {
  static Dispatch d;
  return d;
}

// The write may fail on a full pipe without harm, because the bytes already waiting wake the loop
// just as well.
void Wake() {
  char c = 1;
  ssize_t n = ::write(D().wake[1], &c, 1);
  (void)n;
}

// Changes the record of this start only (a record of a later start is left alone).
template <typename F>
WinError UpdateRecord(F&& change) {
  FileLock lock = db::DbLock();
  db::Record r;
  if (WinError err = db::Load(D().name, &r)) return err;
  if (r.rt.endpoint != D().endpoint) return kErrorInvalidHandle;
  // A true result from change asks for the record to be removed instead of saved.
  bool remove = change(r);
  if (remove) {
    db::Remove(r.config.name);
    return kErrorSuccess;
  }
  return db::Save(r);
}

}  // namespace

WinError StartServiceCtrlDispatcher(const ServiceTableEntry* table) {
  const char* endpoint = std::getenv("WINSIM_SCM_SOCKET");
  // Spawn sets this variable, so a program run by hand normally ends here.
  if (endpoint == nullptr || endpoint[0] == '\0') return kErrorFailedServiceControllerConnect;
  return RunDispatcher(table, endpoint);
}

WinError RunDispatcher(const ServiceTableEntry* table, const std::string& endpoint) {
  if (table == nullptr || table[0].name == nullptr || table[0].proc == nullptr) return kErrorInvalidParameter;
  Dispatch& d = D();
  {
    std::lock_guard<std::mutex> lock(d.m);
    if (d.active) return kErrorServiceAlreadyRunning;
    if (::pipe2(d.wake, O_CLOEXEC | O_NONBLOCK) != 0) return kErrorNotEnoughMemory;
    d.active = true;
    d.name = table[0].name;
    d.endpoint = endpoint;
    d.handler = nullptr;
    d.stopped = false;
    d.mainReturned = false;
  }
  // Each return after the pipe is made goes through here, so that a later RunDispatcher call in
  // this process can begin again.
  auto finish = [&](WinError result) {
    std::lock_guard<std::mutex> lock(d.m);
    ::close(d.wake[0]);
    ::close(d.wake[1]);
    d.wake[0] = d.wake[1] = -1;
    d.active = false;
    return result;
  };

  // Listening starts before the record says ready, because a controller may send a control as soon
  // as it sees that flag.
  int listenFd = ListenOn(endpoint);
  if (listenFd < 0) return finish(kErrorFailedServiceControllerConnect);
  std::vector<std::wstring> args;
  WinError ready = UpdateRecord([&](db::Record& r) {
    r.rt.dispatcherReady = true;
    r.rt.pid = ::getpid();
    r.rt.startTicks = db::ProcessStartTicks(r.rt.pid);
    // The service's name comes first, as a program's name does in argv: arguments a and b give a
    // count of 3.
    args.push_back(r.config.name);
    args.insert(args.end(), r.rt.args.begin(), r.rt.args.end());
    return false;
  });
  if (ready != kErrorSuccess) {
    ::close(listenFd);
    return finish(kErrorFailedServiceControllerConnect);
  }

  std::vector<wchar_t*> argv;
  for (std::wstring& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ServiceMainFunction proc = table[0].proc;
  // The service's main function gets its own thread because this one must stay free to serve
  // controls. It borrows args and argv, which outlive it thanks to the join below.
  std::thread serviceMain([&] {
    proc(static_cast<std::uint32_t>(args.size()), argv.data());
    d.mainReturned = true;
    Wake();
  });

  for (;;) {
    if (d.stopped) break;
    // With a handler registered, a returned main function does not end the loop; the service lives
    // on until it reports STOPPED.
    if (d.mainReturned && d.handler.load() == nullptr) break;  // the service never registered
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {d.wake[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      char buf[64];
      // Empties the pipe so that poll can block again. The read end is non-blocking, so the last
      // read fails instead of waiting.
      while (::read(d.wake[0], buf, sizeof buf) > 0) {
      }
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::uint32_t control = 0;
    if (ReadControl(conn, &control)) {
      // Loaded once, so the null check and the call use the same pointer.
      HandlerFunction handler = d.handler.load();
      if (handler != nullptr) {
        handler(control);  // on this, the dispatcher, thread
        // Answered after the handler returns, so the sender waits for the handler's full run and
        // later controls queue behind it.
        AnswerControl(conn, kErrorSuccess);
      } else {
        AnswerControl(conn, kErrorServiceCannotAcceptControl);
      }
    }
    ::close(conn);
  }
  ::close(listenFd);  // later controls find nothing listening
  // Waits for the service's main function even after STOPPED was reported, so its final Wake still
  // finds the pipe open.
  serviceMain.join();
  return finish(kErrorSuccess);
}

WinError RegisterServiceCtrlHandler(std::wstring_view name, HandlerFunction handler, StatusHandle* out) {
  *out = 0;
  std::lock_guard<std::mutex> lock(D().m);
  if (!D().active) return kErrorFailedServiceControllerConnect;
  // Both names are folded, so spellings that fold alike match.
  if (db::Fold(name) != db::Fold(D().name)) return kErrorServiceDoesNotExist;
  if (handler == nullptr) return kErrorInvalidParameter;
  D().handler = handler;
  *out = kTheHandle;
  return kErrorSuccess;
}

WinError SetServiceStatus(StatusHandle handle, const ServiceStatus& status) {
  if (handle != kTheHandle || !D().active) return kErrorInvalidHandle;
  // Relies on the state numbers running from kStopped to kPaused.
  if (status.currentState < kStopped || status.currentState > kPaused) return kErrorInvalidParameter;
  WinError err = UpdateRecord([&](db::Record& r) {
    r.rt.status = status;
    db::AppendStatusLog(r.config.name, status, ::getpid());
    return status.currentState == kStopped && r.rt.deletePending;
  });
  // The record is updated first, so it is written before the listener closes. The flag must be set
  // before Wake, or the loop could wake, see it unset and block again. A failed update still ends
  // the dispatcher.
  if (status.currentState == kStopped) {
    D().stopped = true;
    Wake();
  }
  return err;
}

}  // namespace winsim::scm
