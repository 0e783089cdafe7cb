/*
 * Chooses the transmitter factory at each call: the one last set through an atomic pointer, else a
 * shared static one.
 */
#include "agent/cycle/backup_run.h"

#include <atomic>

namespace {

std::atomic<ITransmitterFactory*> g_testFactory{nullptr};

}  // namespace

ITransmitterFactory& CycleTransmitterFactory() {
  static VolumeTransmitterFactory real;
  ITransmitterFactory* test = g_testFactory.load();
  return test != nullptr ? *test : real;
}

void SetTransmitterFactoryForTesting(ITransmitterFactory* factory) { g_testFactory.store(factory); }
