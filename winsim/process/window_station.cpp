/*
 * Simulates window stations and desktops in one in-memory table behind a mutex. The simulated
 * Windows calls first consult the scripted failures, then look up handles, change the table and
 * append to the journal, so a call that returns an error leaves table and journal as they were. A
 * desktop is tied by name to the station that is current when it is made. Closing marks an entry
 * instead of removing it, and a reset goes back to a single open station.
 */
#include "winsim/process/window_station.h"

#include <map>
#include <mutex>

#include "winsim/text/utf.h"

namespace winsim::stations {
namespace {

struct Object {
  std::wstring name;
  bool isStation = true;
  std::wstring station;  // a desktop's station
  bool open = true;
};

struct World {
  std::mutex lock;
  std::map<Handle, Object> handles;
  // Counts up from 1, so 0 stays free to mean no handle.
  Handle next = 1;
  Handle current = 0;
  std::map<Step, WinError> script;
  std::vector<std::string> journal;

  World() { Start(); }
  void Start() {
    handles.clear();
    script.clear();
    journal.clear();
    next = 1;
    // Comes after the clearing, so the first station has handle 1 again. Handles kept from before
    // a reset may therefore name new objects afterwards.
    current = Add({L"WinSta0", true, L"", true});
  }
  Handle Add(Object object) {
    handles[next] = std::move(object);
    return next++;
  }
  WinError Scripted(Step step) const {
    auto it = script.find(step);
    return it == script.end() ? kErrorSuccess : it->second;
  }
  // Treats a closed handle like an unknown one. The pointer leads into the map, whose nodes stay
  // put when others are inserted, so MakeDesktop can still use its station after Add. Use it only
  // while holding the lock.
  Object* Find(Handle handle) {
    auto it = handles.find(handle);
    return it == handles.end() || !it->second.open ? nullptr : &it->second;
  }
  void Note(const char* what, const std::wstring& name) {
    journal.push_back(std::string(what) + " " + WideToUtf8(name));
  }
};

World& TheWorld() {
  static World* world = new World();  // never destroyed: used until the process ends
  return *world;
}

// Both desktop calls end here and differ only in the step checked and the journal text. With a
// heap of 512 and the name Work on the first station, the line reads "create desktop (heap 512 KB)
// WinSta0\Work".
WinError MakeDesktop(Step step, std::wstring_view name, Handle* desktop, const char* what) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> hold(w.lock);
  if (WinError error = w.Scripted(step)) return error;
  Object* station = w.Find(w.current);
  if (station == nullptr) return kErrorInvalidHandle;  // the process sits on a closed station
  *desktop = w.Add({std::wstring(name), false, station->name, true});
  w.Note(what, station->name + L"\\" + std::wstring(name));
  return kErrorSuccess;
}

}  // namespace

Handle GetProcessWindowStation(WinError* lastError) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> hold(w.lock);
  if (WinError error = w.Scripted(Step::kGetProcessStation)) {
    *lastError = error;
    return 0;
  }
  *lastError = kErrorSuccess;
  return w.current;
}

WinError CreateWindowStation(std::wstring_view name, Handle* station) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> hold(w.lock);
  if (WinError error = w.Scripted(Step::kCreateStation)) return error;
  *station = w.Add({std::wstring(name), true, L"", true});
  w.Note("create", std::wstring(name));
  return kErrorSuccess;
}

WinError SetProcessWindowStation(Handle station) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> hold(w.lock);
  if (WinError error = w.Scripted(Step::kSetStation)) return error;
  Object* object = w.Find(station);
  // Stations and desktops share one handle sequence, so the kind is checked too; otherwise a
  // desktop could become the current station.
  if (object == nullptr || !object->isStation) return kErrorInvalidHandle;
  w.current = station;
  w.Note("set", object->name);
  return kErrorSuccess;
}

WinError CloseWindowStation(Handle station) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> hold(w.lock);
  if (WinError error = w.Scripted(Step::kCloseStation)) return error;
  Object* object = w.Find(station);
  if (object == nullptr || !object->isStation) return kErrorInvalidHandle;
  // The caller has to move the process to another station before it can close this one.
  if (station == w.current) return kErrorBusy;
  object->open = false;
  w.Note("close", object->name);
  return kErrorSuccess;
}

WinError GetObjectName(Handle handle, std::wstring* name) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> hold(w.lock);
  if (WinError error = w.Scripted(Step::kGetName)) return error;
  Object* object = w.Find(handle);
  if (object == nullptr) return kErrorInvalidHandle;
  *name = object->name;
  return kErrorSuccess;
}

bool CreateDesktopExAvailable() {
  World& w = TheWorld();
  std::lock_guard<std::mutex> hold(w.lock);
  // Has a step of its own: scripting it hides the function from this lookup but does not make
  // CreateDesktopEx fail.
  return w.Scripted(Step::kCreateDesktopExLookup) == kErrorSuccess;
}

WinError CreateDesktopEx(std::wstring_view name, std::uint32_t heapKb, Handle* desktop) {
  std::string what = "create desktop (heap " + std::to_string(heapKb) + " KB)";
  return MakeDesktop(Step::kCreateDesktopEx, name, desktop, what.c_str());
}

WinError CreateDesktop(std::wstring_view name, Handle* desktop) {
  return MakeDesktop(Step::kCreateDesktop, name, desktop, "create desktop");
}

WinError CloseDesktop(Handle desktop) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> hold(w.lock);
  if (WinError error = w.Scripted(Step::kCloseDesktop)) return error;
  Object* object = w.Find(desktop);
  if (object == nullptr || object->isStation) return kErrorInvalidHandle;
  object->open = false;
  // Uses the station name stored at creation, so the line stays right after the process has moved
  // to another station.
  w.Note("close desktop", object->station + L"\\" + object->name);
  return kErrorSuccess;
}

void ScriptFailure(Step step, WinError error) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> hold(w.lock);
  if (error == kErrorSuccess) w.script.erase(step);
  else w.script[step] = error;
}

std::vector<std::string> Journal() {
  World& w = TheWorld();
  std::lock_guard<std::mutex> hold(w.lock);
  return w.journal;
}

std::wstring CurrentStationName() {
  World& w = TheWorld();
  std::lock_guard<std::mutex> hold(w.lock);
  // operator[] would insert a blank entry for an unknown handle, but `current` only takes handles
  // found in the map, and closing keeps their entries.
  return w.handles[w.current].name;
}

bool CurrentStationIsOpen() {
  World& w = TheWorld();
  std::lock_guard<std::mutex> hold(w.lock);
  return w.Find(w.current) != nullptr;
}

void Reset() {
  World& w = TheWorld();
  std::lock_guard<std::mutex> hold(w.lock);
  w.Start();
}

}  // namespace winsim::stations
