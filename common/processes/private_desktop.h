// The hidden window station and desktop that children of RunCommand start on. The station is shared
// by every run of the process that overlaps: the first run creates "VoduzoStation" and makes it the
// process's station, the last one makes the previous station current again and closes it; so runs
// on several threads stay concurrent and the process never ends up on a closed station. Each run
// has a desktop of its own on it. Safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "winsim/process/window_station.h"

// One run's share of the private station; empty when the station could not be made.
class PrivateStationShare {
 public:
  static std::optional<PrivateStationShare> Acquire();
  ~PrivateStationShare();
  PrivateStationShare(PrivateStationShare&& other) noexcept : name_(std::move(other.name_)), held_(other.held_) {
    other.held_ = false;
  }
  PrivateStationShare(const PrivateStationShare&) = delete;
  PrivateStationShare& operator=(const PrivateStationShare&) = delete;
  PrivateStationShare& operator=(PrivateStationShare&&) = delete;

  // The station's name as the system reports it.
  const std::wstring& name() const { return name_; }

 private:
  explicit PrivateStationShare(std::wstring name) : name_(std::move(name)), held_(true) {}
  std::wstring name_;
  bool held_ = false;
};

// A desktop on the current station, closed on destruction.
class PrivateDesktop {
 public:
  static std::optional<PrivateDesktop> Create();
  ~PrivateDesktop();
  PrivateDesktop(PrivateDesktop&& other) noexcept : handle_(other.handle_), name_(std::move(other.name_)) {
    other.handle_ = 0;
  }
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(PrivateDesktop&&) = delete;

  const std::wstring& name() const { return name_; }

 private:
  PrivateDesktop(winsim::stations::Handle handle, std::wstring name) : handle_(handle), name_(std::move(name)) {}
  winsim::stations::Handle handle_ = 0;
  std::wstring name_;
};
