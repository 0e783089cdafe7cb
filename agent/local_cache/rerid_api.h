// The agent's access to the chunk-store library: one table of function pointers through which every
// call goes. The process's table is filled on first use from librerid.so in the agent's folder, each
// function looked up once and remembered, a missing one as null; a test may put its own table in
// place (a recording layer in front of the real library, or the in-process C layer). Tables are
// read-only once made and safe from any thread; ReridError owns one error of a call.
#pragma once

#include <string>
#include <utility>

#include "common/local_cache_config/local_cache_connection.h"
#include "rerid/src/capi/rerid.h"

// Every function of the library, by its name without the "rerid_" prefix.
#define VODUZO_RERID_FUNCTIONS(X)                                                                        \
  X(setup_remote_connection) X(cancel_remote_connection) X(error_print) X(error_free)                    \
  X(register_logging_callback) X(keyring_create) X(keyring_add_slot) X(keyring_free) X(builder_new)     \
  X(builder_path) X(builder_writer_id) X(builder_retry_settings) X(builder_canceler_callback)            \
  X(builder_set_connection_parameters) X(builder_chunk_freshness_duration) X(builder_keyring)           \
  X(builder_compression_algorithm) X(builder_open_or_create) X(builder_close) X(write_batch) X(flush)   \
  X(read_data) X(read_result_len) X(read_result_get) X(read_result_free) X(verification_start)          \
  X(verification_stop) X(verification_pause) X(verification_resume) X(save_verification_results)        \
  X(verification_stop_and_compact) X(get_writers_number) X(get_size) X(rescan) X(trim) X(close)

struct ReridApi {
#define VODUZO_RERID_MEMBER(name) decltype(&::rerid_##name) name = nullptr;
  VODUZO_RERID_FUNCTIONS(VODUZO_RERID_MEMBER)
#undef VODUZO_RERID_MEMBER
  // Why the library could not be loaded; empty when it was (or for a table a test made).
  std::string loadError;
};

// The connection calls of `api`, for the connection functions both programs share.
LocalCacheConnectionCalls ConnectionCallsOf(const ReridApi& api);

// The library file the agent loads: librerid.so in the agent's folder.
std::string ReridLibraryPath();

// Loads the library at `path` (kept loaded for the life of the process) and looks up every function.
// A library that cannot be loaded gives a table of nulls with loadError set.
ReridApi LoadReridApi(const std::string& path);

// The process's table: the test's when one is set, otherwise the library in the agent's folder,
// loaded at the first call.
const ReridApi& Rerid();

// Test seam: `api` (kept by the caller while set) replaces the library's table; null restores it.
void SetReridApiForTesting(const ReridApi* api);

// One error of a library call: the library's handle, freed once with rerid_error_free, or the
// agent's own text when the call could not be made because the library or the function is missing.
// Empty means success. Move-only; use from one thread at a time.
class ReridError {
 public:
  ReridError() = default;
  ReridError(const ReridApi& api, rerid_error* handle) : api_(&api), handle_(handle) {}
  // The call `function` (its full name) cannot be made with `api`.
  static ReridError Unavailable(const ReridApi& api, const char* function);
  ~ReridError() { Free(); }
  ReridError(ReridError&& other) noexcept
      : api_(other.api_), handle_(std::exchange(other.handle_, nullptr)), text_(std::move(other.text_)) {}
  ReridError& operator=(ReridError&& other) noexcept;
  ReridError(const ReridError&) = delete;
  ReridError& operator=(const ReridError&) = delete;

  explicit operator bool() const { return handle_ != nullptr || !text_.empty(); }
  // The library's text (rerid_error_print into a 65536-byte buffer) or the agent's own.
  std::string Text() const;
  // Frees the library's handle once; the object is empty afterwards.
  void Free();

 private:
  const ReridApi* api_ = nullptr;
  rerid_error* handle_ = nullptr;
  std::string text_;
};

// Calls `function` (named `name` for the error when it is missing) and owns what it returns.
template <class... Params, class... Args>
ReridError CallRerid(const ReridApi& api, rerid_error* (*function)(Params...), const char* name, Args&&... args) {
  if (function == nullptr) return ReridError::Unavailable(api, name);
  return ReridError(api, function(std::forward<Args>(args)...));
}
