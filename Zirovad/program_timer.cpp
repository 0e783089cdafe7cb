/*
 * Keeps one process-wide timer, made and started on first use, so a text asked for before
 * StartProgramTimer counts from that first call.
 */
#include "Zirovad/program_timer.h"

#include <boost/timer/timer.hpp>

#include "Zirovad/run_log.h"

namespace zirovad {
namespace {

constexpr short kDecimals = 6;

boost::timer::cpu_timer& Timer() {
  static boost::timer::cpu_timer timer;
  return timer;
}

}  // namespace

void StartProgramTimer() { Timer().start(); }

std::string ProgramTimeText() { return Timer().format(kDecimals); }

void LogProgramTime() { WriteLog(kLogFacts, "All program time: %s", ProgramTimeText().c_str()); }

}  // namespace zirovad
