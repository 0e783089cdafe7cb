/*
 * Fills the table of library functions with dlsym, chooses the table that calls go through, and
 * carries the errors those calls return. A function that cannot be found stays null in the table
 * rather than failing the load; the caller that needs it gets an Unavailable error instead. An
 * error keeps the address of its table, so the table has to outlive it.
 */
#include "agent/local_cache/rerid_api.h"

#include <dlfcn.h>

#include <atomic>
#include <type_traits>
#include <vector>

namespace {

// Checked on every Rerid() call ahead of the library's table, so a test table set before the first
// call keeps the library from being loaded at all.
std::atomic<const ReridApi*> g_testApi{nullptr};

constexpr std::size_t kErrorTextBytes = 65536;

}  // namespace

std::string ReridLibraryPath() { return LocalCacheLibraryPath(); }

ReridApi LoadReridApi(const std::string& path) {
  ReridApi api;
  void* library = OpenLocalCacheLibrary(path, &api.loadError);
  if (library == nullptr) return api;
// The name is pasted into both the member and the symbol: flush fills api.flush from
// "rerid_flush".
#define VODUZO_RERID_LOOKUP(name) \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(library, "rerid_" #name));
  VODUZO_RERID_FUNCTIONS(VODUZO_RERID_LOOKUP)
#undef VODUZO_RERID_LOOKUP
  return api;
}

const ReridApi& Rerid() {
  if (const ReridApi* test = g_testApi.load()) return *test;
  // Loaded once, with concurrent first callers waiting for it; a failed load is kept too and not
  // tried again.
  static const ReridApi loaded = LoadReridApi(ReridLibraryPath());
  return loaded;
}

void SetReridApiForTesting(const ReridApi* api) { g_testApi.store(api); }

ReridError ReridError::Unavailable(const ReridApi& api, const char* function) {
  ReridError error;
  error.api_ = &api;
  error.text_ = ReridFunctionUnavailableText(function, api.loadError);
  return error;
}

// The shared connection table names the library's functions with its own declarations.
static_assert(std::is_same_v<decltype(ReridApi::setup_remote_connection),
                             decltype(LocalCacheConnectionCalls::setup_remote_connection)>);
static_assert(std::is_same_v<decltype(ReridApi::cancel_remote_connection),
                             decltype(LocalCacheConnectionCalls::cancel_remote_connection)>);
static_assert(std::is_same_v<decltype(ReridApi::error_print), decltype(LocalCacheConnectionCalls::error_print)>);
static_assert(std::is_same_v<decltype(ReridApi::error_free), decltype(LocalCacheConnectionCalls::error_free)>);

LocalCacheConnectionCalls ConnectionCallsOf(const ReridApi& api) {
  LocalCacheConnectionCalls calls;
  calls.setup_remote_connection = api.setup_remote_connection;
  calls.cancel_remote_connection = api.cancel_remote_connection;
  calls.error_print = api.error_print;
  calls.error_free = api.error_free;
  calls.loadError = api.loadError;
  return calls;
}

ReridError& ReridError::operator=(ReridError&& other) noexcept {
  if (this != &other) {
    Free();
    api_ = other.api_;
    // Leaves the source without the handle, so only one of the two objects frees it.
    handle_ = std::exchange(other.handle_, nullptr);
    text_ = std::move(other.text_);
    // A moved-from string may still hold text, which would make the source count as an error.
    other.text_.clear();
  }
  return *this;
}

std::string ReridError::Text() const {
  if (handle_ == nullptr) return text_;
  if (api_ == nullptr || api_->error_print == nullptr) return "unknown error (rerid_error_print is not available)";
  std::vector<char> buffer(kErrorTextBytes, '\0');
  api_->error_print(handle_, buffer.data(), buffer.size());
  // Ends the text inside the buffer even if the library filled it to the last byte.
  buffer.back() = '\0';
  return buffer.data();
}

void ReridError::Free() {
  if (handle_ != nullptr && api_ != nullptr && api_->error_free != nullptr) api_->error_free(handle_);
  handle_ = nullptr;
  text_.clear();
}
