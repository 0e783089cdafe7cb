/*
 * Turns a builder handle into the settings a store is opened with, and holds two process-wide
 * hooks: the current store backend and the log callback. Settings start from the resolved host
 * path, then take the writer id, retry, canceler, key and compression choices. Unlocking the
 * master key builds the same settings first, asks the current backend for the store's fingerprint,
 * and then unlocks that key or makes a new one. The backend pointer is shared by all threads under
 * one mutex.
 */
#include "capi/store_settings.h"

#include "capi/engine_backend.h"

#include <mutex>

#include "primitives/debug_text.h"
#include "primitives/log.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/shares/net_shares.h"

namespace rerid::capi {
namespace {

std::mutex g_backend_mu;
// Initialised during static initialisation from make_engine_backend, so set_store_backend is
// needed only to replace it.
std::shared_ptr<StoreBackend> g_backend = make_engine_backend();

// The context is the canceler target's address stored as an integer by settings_from_builder. A
// null target or a null callback counts as not cancelled.
bool canceler_trampoline(uintptr_t context) {
  auto* t = reinterpret_cast<rerid_canceler_target*>(context);
  return t && t->callback && t->callback(t->context);
}

class CallbackSink final : public log::Sink {
 public:
  CallbackSink(uint32_t max_level, rerid_log_callback cb) : max_(max_level), cb_(cb) {}
  // A limit between two levels acts as the next lower one: 50 lets through error (0) and warn (10)
  // but not info (100).
  bool enabled(log::Level level, std::string_view) const override { return c_log_level(level) <= max_; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::string line = std::string(target) + ": " + std::string(message);
    std::lock_guard<std::mutex> lock(mu_);  // hosts get one line at a time, from any thread
    // The callback runs with mu_ held, so calls through this sink never overlap. The text pointer
    // is valid only until the callback returns.
    cb_(c_log_level(level), line.c_str());
  }

 private:
  uint32_t max_;
  rerid_log_callback cb_;
  std::mutex mu_;
};

}  // namespace

void set_store_backend(std::shared_ptr<StoreBackend> backend) {
  std::lock_guard<std::mutex> lock(g_backend_mu);
  g_backend = std::move(backend);
}

// Returns a shared copy, so a caller can go on using its backend without the lock even if another
// thread replaces it meanwhile.
std::shared_ptr<StoreBackend> store_backend() {
  std::lock_guard<std::mutex> lock(g_backend_mu);
  return g_backend;
}

uint32_t c_log_level(log::Level level) {
  switch (level) {
    case log::Level::error: return 0;
    case log::Level::warn: return 10;
    case log::Level::info: return 100;
    case log::Level::debug: return 1000;
    case log::Level::trace: return 10000;
  }
  // Reached only by a value outside the enum; it counts as an error and so passes every limit.
  return 0;
}

void install_log_callback(uint32_t max_level, rerid_log_callback callback) {
  log::set_sink(callback ? std::make_shared<CallbackSink>(max_level, callback) : nullptr);
}

Result<std::filesystem::path, db::ReridError> resolve_store_path(std::string_view text) {
  // UNC paths map to the folder of a share connected through rerid_setup_remote_connection.
  static std::once_flag once;
  // The resolver must be in place before the first path is resolved, since UNC paths depend on it.
  std::call_once(once, [] { winsim::SetShareResolver(winsim::ResolveConnectedShare); });
  if (text.empty()) return err(db::ReridError::leaf_error("open or create", "no store path given"));
  auto host = winsim::ResolveWindowsPath(text);
  if (!host)
    return err(db::ReridError::leaf_error(
        "open or create", "store path " + util::quote_path_text(text) + " cannot be reached (unknown or unconnected share)"));
  return *host;
}

// Path separators are not in the allowed set, so the id stays a single directory name, and the ban
// on a leading dot also rules out "." and "..".
bool valid_writer_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == '{' || c == '}';
    if (!ok) return false;
  }
  return true;
}

Result<StoreSettings, db::ReridError> settings_from_builder(const rerid_builder& b, rerid_canceler_target* canceler,
                                                     bool check_writer_id) {
  StoreSettings s;
  auto path = resolve_store_path(b.path.value_or(""));
  if (!path.ok()) return err(std::move(path).error());
  s.path = std::move(path).value();
  if (check_writer_id && !valid_writer_id(b.writer_id))
    return err(db::ReridError::leaf_error("open or create", "invalid writer id " + util::quote_text(b.writer_id)));
  s.writer_id = b.writer_id;
  if (b.retry) {
    // The callers give retries after the first run; 0 retries is one run (the loop's 0 = unlimited).
    s.retry.max_attempts = b.retry->first == UINT32_MAX ? UINT32_MAX : b.retry->first + 1;
    s.retry.retry_interval.secs = b.retry->second;
  }
  // The retry settings get the path as the caller wrote it, not the resolved host path in s.path.
  s.retry.db_path = b.path;
  s.retry.login = b.connection_user;
  s.retry.password = b.connection_password;
  if (canceler && canceler->callback) {
    s.retry.cancel_callback = canceler_trampoline;
    s.retry.cancel_enabled = 1;
    // Only the address is kept, so the canceler target must outlive every use of these settings.
    s.retry.cancel_context = reinterpret_cast<uintptr_t>(canceler);
  }
  s.chunk_freshness_seconds = b.chunk_freshness_seconds;
  s.master_key = b.master_key;
  s.save_encryption = b.save_encryption;
  s.compression = b.compression;
  s.save_compression = b.save_compression;
  return s;
}

Result<codec::MasterKey, db::ReridError> unlock_master_key(const rerid_builder& b, const codec::KeySlots& slots) {
  auto wrap = [](db::CodecError e) {
    return db::ReridError::encryption_codec_error("unlock master key", "key ring does not open the store",
                                                  std::move(e));
  };
  std::optional<std::string> fingerprint;
  if (auto backend = store_backend()) {
    // The key check reads only the root configuration; a bad writer id is reported at open.
    auto s = settings_from_builder(b, nullptr, false);
    if (!s.ok()) return err(std::move(s).error());
    auto fp = backend->master_key_fingerprint(*s);
    // A failed lookup has to stop here: carrying on with no fingerprint would make a new key for a
    // store that may already have one.
    if (!fp.ok()) return err(std::move(fp).error());
    fingerprint = std::move(fp).value();
  }
  // No fingerprint means no backend, no store at the path, or a store that is not encrypted.
  auto key = fingerprint ? slots.unlock(*fingerprint) : slots.create_master_key();
  if (!key.ok()) return err(wrap(std::move(key).error()));
  return std::move(key).value();
}

}  // namespace rerid::capi
