#include "safe_client.h"

std::recursive_mutex& ProcessClientLock() {
  // Deliberately never destroyed: threads that outlive static destruction may still release it.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}
