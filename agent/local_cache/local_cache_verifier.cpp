#include "agent/local_cache/local_cache_verifier.h"

LocalCacheVerifier::~LocalCacheVerifier() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}
