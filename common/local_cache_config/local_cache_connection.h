// Connecting a local cache location before it is used or checked: the chunk-store library's
// connection calls (its C interface, reached through a table that a program fills from the library
// it loads), the connection with its log line and error text, the cancel, and the check that this
// Windows supports the local cache. Tables are read-only once made; functions are safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

struct rerid_error;  // the library's error handle

// The library's connection calls, as its C interface declares them; a missing one is null.
struct LocalCacheConnectionCalls {
  rerid_error* (*setup_remote_connection)(const char* path, const char* user, const char* password, char* buffer,
                                          std::size_t buffer_size) = nullptr;
  void (*cancel_remote_connection)(const char* path) = nullptr;
  std::size_t (*error_print)(const rerid_error* error, char* buffer, std::size_t size) = nullptr;
  void (*error_free)(rerid_error* error) = nullptr;
  // Why the library could not be loaded; empty when it was.
  std::string loadError;
};

// The chunk-store library beside the executable: librerid.so.
std::string LocalCacheLibraryPath();

// Loads the library at `path` for the life of the process; null with `*loadError` set when it
// cannot be loaded.
void* OpenLocalCacheLibrary(const std::string& path, std::string* loadError);

// The calls of the library at `path` (kept loaded for the life of the process); nulls with loadError
// set when it cannot be loaded.
LocalCacheConnectionCalls LoadLocalCacheConnectionCalls(const std::string& path);

// The error text for a library function that cannot be called.
std::string ReridFunctionUnavailableText(const char* function, const std::string& loadError);

// Connects the cache path with the optional user name and password (a no-op for a local one) and
// logs the attempt, the password only as "empty" or "non-empty"; the library's error text, with line
// breaks turned into blanks, when that fails.
std::optional<std::string> ConnectLocalCacheNetworkPath(const LocalCacheConnectionCalls& calls, const std::string& path,
                                                        const std::optional<std::string>& userName,
                                                        const std::optional<std::string>& password);
// Ends the connection set up for the path.
void CancelLocalCacheNetworkPath(const LocalCacheConnectionCalls& calls, const std::string& path);

// Windows 7 SP1 / Server 2008 R2 SP1 or later (version code above 6); otherwise false after its WARN line.
bool IsSupportedOsForLocalCache(int osVersionCode);
