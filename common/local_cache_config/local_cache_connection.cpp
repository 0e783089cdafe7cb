/*
 * Loads the chunk-store library at run time and uses its C calls to connect and disconnect a cache
 * path. The function table is filled once by name, and a load failure travels inside it as text,
 * so connecting can report the cause later instead of failing at load time. Connecting returns no
 * value on success and an error text otherwise.
 */
#include "common/local_cache_config/local_cache_connection.h"

#include <dlfcn.h>

#include <algorithm>
#include <vector>

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"

namespace {

constexpr std::size_t kConnectionBufferBytes = 1024;
constexpr std::size_t kErrorTextBytes = 65536;

CLogManager& Log() { return CLogManager::GetInstance(); }

const char* OrNull(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// T is deduced from the table's field, so the cast takes the signature declared there. A name the
// library does not export leaves the field null, which callers test before calling.
template <class T>
void LookUp(void* library, const char* name, T& function) {
  function = reinterpret_cast<T>(::dlsym(library, name));
}

}  // namespace

// The name is appended without a separator, so the directory text has to end with one.
std::string LocalCacheLibraryPath() { return WideToUtf8(GetModuleDirectory()) + "librerid.so"; }

void* OpenLocalCacheLibrary(const std::string& path, std::string* loadError) {
  // Never closed: stores, callbacks, error handles and connections of the library live as long as
  // the process.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW makes unresolved symbols fail here and not at a first call later. `loadError` is
  // written only on this path and must not be null.
  if (library == nullptr) {
    // Read once into a variable, because dlerror clears its message when called and a second call
    // would return null.
    const char* why = ::dlerror();
    *loadError = "cannot load " + path + ": " + (why != nullptr ? why : "unknown reason");
  }
  return library;
}

LocalCacheConnectionCalls LoadLocalCacheConnectionCalls(const std::string& path) {
  LocalCacheConnectionCalls calls;
  void* library = OpenLocalCacheLibrary(path, &calls.loadError);
  // The calls keep their null defaults and loadError holds the reason.
  if (library == nullptr) return calls;
  LookUp(library, "rerid_setup_remote_connection", calls.setup_remote_connection);
  LookUp(library, "rerid_cancel_remote_connection", calls.cancel_remote_connection);
  LookUp(library, "rerid_error_print", calls.error_print);
  LookUp(library, "rerid_error_free", calls.error_free);
  return calls;
}

std::string ReridFunctionUnavailableText(const char* function, const std::string& loadError) {
  // An empty loadError means the library did load, so the only cause left is a missing export.
  return std::string(function) + " is not available: " +
         (loadError.empty() ? std::string("librerid.so does not export it") : loadError);
}

std::optional<std::string> ConnectLocalCacheNetworkPath(const LocalCacheConnectionCalls& calls, const std::string& path,
                                                        const std::optional<std::string>& userName,
                                                        const std::optional<std::string>& password) {
  // An absent password and an empty one are logged alike, but the library still sees the
  // difference: null for absent, "" for empty.
  const bool havePassword = password && !password->empty();
  Log().LogInfo(kLogToFile, L"Connecting to %S using user name \"%S\" and %S password \r\n",
                voduzo::EscapeOutsideText(path), userName ? voduzo::EscapeOutsideText(*userName) : std::string("null"),
                std::string(havePassword ? "non-empty" : "empty"));
  std::string text;
  if (calls.setup_remote_connection == nullptr) {
    text = ReridFunctionUnavailableText("rerid_setup_remote_connection", calls.loadError);
  } else {
    std::vector<char> buffer(kConnectionBufferBytes, '\0');  // the library's calling form; never read
    rerid_error* error =
        calls.setup_remote_connection(path.c_str(), OrNull(userName), OrNull(password), buffer.data(), buffer.size());
    // A null error handle is the library's success result; anything else is owned here until
    // error_free.
    if (error == nullptr) return std::nullopt;
    if (calls.error_print == nullptr) {
      text = "unknown error (rerid_error_print is not available)";
    } else {
      std::vector<char> message(kErrorTextBytes, '\0');
      calls.error_print(error, message.data(), message.size());
      // Guarantees a terminator even if the library filled the whole buffer, since the assignment
      // below reads up to the first NUL.
      message.back() = '\0';
      text = message.data();
    }
    // The message has already been copied into `text`, so the handle can be released now.
    if (calls.error_free != nullptr) calls.error_free(error);
  }
  Log().LogError(kLogToFile, L"%S\r\n", voduzo::EscapeOutsideText(text));
  // Done after logging, so the log line is built from the library's own text and only the returned
  // text is flattened to one line.
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

void CancelLocalCacheNetworkPath(const LocalCacheConnectionCalls& calls, const std::string& path) {
  // Without the export there is nothing to call, and the cancel ends silently.
  if (calls.cancel_remote_connection != nullptr) calls.cancel_remote_connection(path.c_str());
}

bool IsSupportedOsForLocalCache(int osVersionCode) {
  // A code of 7 passes and 6 is refused with the warning.
  if (osVersionCode > 6) return true;
  Log().LogWarning(kLogToFile,
                   L"Unsupported system for local cache, at least Windows 7 SP1 or Windows Server 2008 R2 SP1 "
                   L"required.\r\n");
  return false;
}
