// The extern "C" functions of librerid.so. No exception leaves a function: each body runs under
// a guard that turns one into an error handle (or a null/zero result where no error fits).
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "capi/handles.h"
#include "capi/rerid.h"
#include "capi/store_settings.h"
#include "codec/compression.h"
#include "primitives/log.h"
#include "primitives/network_share.h"
#include "util/error_chain.h"

using rerid::capi::BlockKey;

namespace {

// The text is moved into the handle, so the handle depends on no string of the code that raised
// the error; rerid_error_free deletes it.
rerid_error* make_error(std::string text) { return new (std::nothrow) rerid_error{std::move(text)}; }

// Flattens the store error into text at once, because the handle keeps a string and no link to the
// StoreError, which dies with the result that held it.
rerid_error* make_error(const rerid::util::StoreError& e) {
  return make_error(rerid::util::render_error_chain(e, false));
}

// Runs a body and passes its handle through, null meaning success. Bodies mix `return nullptr`
// with `return make_error(...)`, so their lambdas must spell out the rerid_error* return type;
// deduction would fail on the two types. `call` serves just to name the operation in messages.
template <class F>
rerid_error* guarded(const char* call, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return make_error(std::string("rerid: ") + call + ": internal error: " + e.what());
  } catch (...) {
    // A thrown value that is not a std::exception has no text to pass on, so the message ends
    // after the call's name.
    return make_error(std::string("rerid: ") + call + ": internal error");
  }
}

// For example, call "flush" and name "store" give "rerid: flush: store is null".
rerid_error* null_argument(const char* call, const char* name) {
  return make_error(std::string("rerid: ") + call + ": " + name + " is null");
}

// Turns a result into a handle and drops its value, if it has one. Calls that hand a value back to
// the caller therefore test ok() themselves and fill their outputs before returning.
template <class R>
rerid_error* status(const R& r) {
  return r.ok() ? nullptr : make_error(r.error());
}

}  // namespace

extern "C" {

rerid_error* rerid_setup_remote_connection(const char* path, const char* user, const char* password, char*,
                                           size_t) {
  return guarded("setup remote connection", [&]() -> rerid_error* {
    if (!path) return null_argument("setup remote connection", "path");
    // A null user or password becomes an absent value, while an empty string is passed on as a
    // present, empty one.
    auto r = rerid::util::setup_remote_connection(
        path, user ? std::optional<std::string_view>(user) : std::nullopt,
        password ? std::optional<std::string_view>(password) : std::nullopt);
    return status(r);
  });
}

void rerid_cancel_remote_connection(const char* path) {
  if (!path) return;
  try {
    rerid::util::cancel_remote_connection(path);
  } catch (...) {
    // Nothing crosses the C boundary; a connection that cannot be ended stays until the process ends.
  }
}

size_t rerid_error_print(const rerid_error* error, char* buffer, size_t size) {
  // The zero test has to come before `size - 1` below, which would wrap round to the largest
  // size_t and defeat the cut.
  if (!buffer || size == 0) return 0;
  const char* text = error ? error->text.c_str() : "unknown error";
  // With the text "abc" and size 3, n is min(3, 2) = 2: "ab" is copied, the NUL goes to index 2
  // and 2 is returned. A return of size - 1 can mean a cut or an exact fit; "abc" and "abcd" both
  // give 3 for size 4.
  size_t n = std::min(std::strlen(text), size - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return n;
}

void rerid_error_free(rerid_error* error) { delete error; }

int rerid_register_logging_callback(uint32_t max_level, rerid_log_callback callback) {
  try {
    rerid::capi::install_log_callback(max_level, callback);
    return 1;
  } catch (...) {
    return 0;
  }
}

// Gives null when memory runs out; rerid_keyring_add_slot then reports the null key ring as an
// error.
rerid_keyring* rerid_keyring_create(void) { return new (std::nothrow) rerid_keyring; }

rerid_error* rerid_keyring_add_slot(rerid_keyring* keyring, const char* slot) {
  return guarded("keyring add slot", [&]() -> rerid_error* {
    if (!keyring) return null_argument("keyring add slot", "keyring");
    if (!slot) return null_argument("keyring add slot", "slot");
    return status(keyring->slots.add_slot(slot));
  });
}

void rerid_keyring_free(rerid_keyring* keyring) { delete keyring; }

// A null builder from a failed allocation passes unharmed through the setters, which skip it and
// return it, and is reported by the first builder call that returns an error.
rerid_builder* rerid_builder_new(void) { return new (std::nothrow) rerid_builder; }

// Setters keep what they are given; checks happen where the callers read errors.
rerid_builder* rerid_builder_path(rerid_builder* b, const char* path) {
  try {
    if (b) b->path = path ? std::optional<std::string>(path) : std::nullopt;
  } catch (...) {
    // Building the new string can throw before the assignment happens. Clearing the field keeps a
    // path from an earlier call from being used in place of the one just asked for.
    if (b) b->path.reset();
  }
  return b;
}

rerid_builder* rerid_builder_writer_id(rerid_builder* b, const char* writer_id) {
  try {
    // Null stores an empty id, not the default; "global_writer" stays in force just for builders
    // on which this setter was not called.
    if (b) b->writer_id = writer_id ? writer_id : "";
  } catch (...) {
    if (b) b->writer_id.clear();
  }
  return b;
}

rerid_builder* rerid_builder_retry_settings(rerid_builder* b, uint32_t retries, uint32_t wait_seconds) {
  // Kept as an optional pair, so explicit zeros stay distinct from settings never given.
  if (b) b->retry = std::make_pair(retries, wait_seconds);
  return b;
}

rerid_builder* rerid_builder_canceler_callback(rerid_builder* b, rerid_canceler_callback callback, void* context) {
  // Opening copies this pair into the store handle. The context must therefore stay valid as long
  // as the store, not just the builder, and a later change here does not reach stores already
  // open.
  if (b) b->canceler = {callback, context};
  return b;
}

// The path argument is ignored; the builder's path comes from rerid_builder_path alone. User and
// password are replaced together, and a null clears the earlier value.
rerid_builder* rerid_builder_set_connection_parameters(rerid_builder* b, const char*, const char* user,
                                                       const char* password) {
  try {
    if (b) {
      b->connection_user = user ? std::optional<std::string>(user) : std::nullopt;
      b->connection_password =
          password ? std::optional<rerid::util::SecretString>(rerid::util::SecretString(password)) : std::nullopt;
    }
  } catch (...) {
    // Both are dropped if either copy fails, so a new user is never paired with an old password.
    if (b) {
      b->connection_user.reset();
      b->connection_password.reset();
    }
  }
  return b;
}

rerid_builder* rerid_builder_chunk_freshness_duration(rerid_builder* b, uint64_t seconds) {
  if (b) b->chunk_freshness_seconds = seconds;
  return b;
}

rerid_error* rerid_builder_keyring(rerid_builder* b, const rerid_keyring* keyring, uint32_t save) {
  return guarded("builder keyring", [&]() -> rerid_error* {
    if (!b) return null_argument("builder keyring", "builder");
    if (!keyring) return null_argument("builder keyring", "keyring");
    // The unlock gets the whole builder, so setters it depends on, such as the path, must be
    // called before this one.
    auto key = rerid::capi::unlock_master_key(*b, keyring->slots);
    if (!key.ok()) return make_error(key.error());
    // Reached only after a successful unlock: a failed call leaves an earlier master key and its
    // save flag as they were.
    b->master_key = std::move(key).value();
    b->save_encryption = save != 0;
    return nullptr;
  });
}

rerid_error* rerid_builder_compression_algorithm(rerid_builder* b, const char* name, uint32_t save) {
  return guarded("builder compression algorithm", [&]() -> rerid_error* {
    if (!b) return null_argument("builder compression algorithm", "builder");
    if (!name) return null_argument("builder compression algorithm", "name");
    auto alg = rerid::codec::compression_from_name(name);
    // An unknown name is reported as an error with a cause that lists the accepted names. The
    // builder keeps its earlier algorithm and save flag.
    if (!alg)
      return make_error(rerid::db::ReridError::compression_codec_error(
          "set compression algorithm", "unknown compression algorithm",
          rerid::db::CodecError::codec_leaf_error("compression algorithm",
                                                  "expected \"none\", \"lz4\" or \"snappy\"")));
    b->compression = *alg;
    b->save_compression = save != 0;
    return nullptr;
  });
}

rerid_error* rerid_builder_open_or_create(rerid_builder* b, rerid_store** out) {
  return guarded("builder open or create", [&]() -> rerid_error* {
    if (!b) return null_argument("builder open or create", "builder");
    if (!out) return null_argument("builder open or create", "store");
    *out = nullptr;
    // The handle is built first and owned locally, so an early return or an exception frees
    // whatever exists by then and the caller's pointer stays null. The builder remains the
    // caller's to close in either case.
    auto handle = std::make_unique<rerid_store>();
    // The target is allocated on its own so that its address, handed to the settings below, stays
    // fixed when the handle is released to the caller. In rerid_store it is declared before the
    // store, so it is destroyed after it and the store's pointer to it does not dangle.
    handle->canceler = std::make_unique<rerid_canceler_target>(b->canceler);
    auto settings = rerid::capi::settings_from_builder(*b, handle->canceler.get());
    if (!settings.ok()) return make_error(settings.error());
    auto backend = rerid::capi::store_backend();
    if (!backend)
      return make_error(rerid::db::ReridError::leaf_error("open or create", "no store engine in this library"));
    auto store = backend->open_or_create(std::move(settings).value());
    if (!store.ok()) return make_error(store.error());
    handle->store = std::move(store).value();
    *out = handle.release();
    return nullptr;
  });
}

void rerid_builder_close(rerid_builder* b) { delete b; }

rerid_error* rerid_write_batch(rerid_store* s, const uint8_t* keys, const uint8_t* const* data,
                               const uint32_t* lengths, size_t n, uint32_t key_kind, uint32_t flags,
                               uint32_t reserved) {
  return guarded("write batch", [&]() -> rerid_error* {
    if (!s) return null_argument("write batch", "store");
    if (key_kind != RERID_KEY_KIND_DIGEST32)
      return make_error("rerid: write batch: unsupported key kind " + std::to_string(key_kind));
    if (flags != 0 || reserved != 0) return make_error("rerid: write batch: unsupported flags");
    // An empty batch succeeds even with null arrays, but the key kind and flags are checked first,
    // so a wrong one fails whatever n is.
    if (n == 0) return nullptr;
    if (!keys || !data || !lengths) return null_argument("write batch", "keys, data or lengths");
    std::vector<rerid::capi::BlockWrite> blocks;
    blocks.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // A null data pointer is accepted for a block of length 0, which becomes an empty span. The
      // whole batch is checked before the store sees it, so a bad pointer at index 5 means that
      // blocks 0 to 4 are not written either.
      if (!data[i] && lengths[i] != 0) return null_argument("write batch", "a data pointer");
      // Key i starts at byte i * 32, so key 2 starts at byte 64. The span views the caller's data
      // without copying it, so the buffers must stay unchanged until the call returns.
      blocks.push_back({keys + i * 32, std::span<const uint8_t>(data[i], lengths[i])});
    }
    return status(s->store->write_batch(blocks));
  });
}

rerid_error* rerid_flush(rerid_store* s) {
  return guarded("flush", [&]() -> rerid_error* {
    if (!s) return null_argument("flush", "store");
    return status(s->store->flush());
  });
}

rerid_error* rerid_read_data(rerid_store* s, const uint8_t* keys, size_t n, uint32_t mode,
                             rerid_read_result** out) {
  return guarded("read data", [&]() -> rerid_error* {
    if (!s) return null_argument("read data", "store");
    if (!out) return null_argument("read data", "result");
    *out = nullptr;
    if (mode != RERID_READ_PRESENCE) return make_error("rerid: read data: unsupported read mode " + std::to_string(mode));
    // With n = 0 null keys are fine: the store is asked about an empty list and a result handle is
    // still made on success.
    if (n && !keys) return null_argument("read data", "keys");
    std::vector<BlockKey> wanted(n);
    for (size_t i = 0; i < n; ++i) std::memcpy(wanted[i].data(), keys + i * 32, 32);
    auto found = s->store->present(wanted);
    if (!found.ok()) return make_error(found.error());
    auto result = std::make_unique<rerid_read_result>();
    // Fills two parallel vectors, one key and one length per step; rerid_read_result_get relies on
    // their equal sizes. Entries follow what the store returned, so callers should match them by
    // the key held, not by its position in the request.
    for (auto& [key, len] : *found) {
      result->keys.push_back(key);
      result->lengths.push_back(len);
    }
    *out = result.release();
    return nullptr;
  });
}

// Null counts as empty, so a loop over a missing result does nothing.
size_t rerid_read_result_len(const rerid_read_result* r) { return r ? r->keys.size() : 0; }

rerid_error* rerid_read_result_get(const rerid_read_result* r, size_t index, uintptr_t* key, uintptr_t* value) {
  if (!r) return null_argument("read result get", "result");
  if (index >= r->keys.size())
    return make_error("rerid: read result get: index " + std::to_string(index) + " out of range");
  // The address points into the result's own key vector, which does not change once
  // rerid_read_data has returned. It stays valid until the result is freed, even if the store is
  // closed before that. A null output pointer is skipped.
  if (key) *key = reinterpret_cast<uintptr_t>(r->keys[index].data());
  if (value) *value = static_cast<uintptr_t>(r->lengths[index]);
  return nullptr;
}

void rerid_read_result_free(rerid_read_result* r) { delete r; }

// Shared body of the store calls without outputs; it expects the handle parameter to be named `s`.
// It is a macro because `expr` must be evaluated after the null check and under the guard; as a
// plain function argument, `s->store` would be read before either.
#define RERID_STORE_CALL(name, expr)                        \
  return guarded(name, [&]() -> rerid_error* {              \
    if (!s) return null_argument(name, "store");            \
    return status(expr);                                    \
  })

rerid_error* rerid_verification_start(rerid_store* s, uint32_t threshold) {
  RERID_STORE_CALL("verification start", s->store->verification_start(threshold));
}
rerid_error* rerid_verification_stop(rerid_store* s) {
  RERID_STORE_CALL("verification stop", s->store->verification_stop());
}
rerid_error* rerid_verification_pause(rerid_store* s) {
  RERID_STORE_CALL("verification pause", s->store->verification_pause());
}
rerid_error* rerid_verification_resume(rerid_store* s) {
  RERID_STORE_CALL("verification resume", s->store->verification_resume());
}
rerid_error* rerid_save_verification_results(rerid_store* s) {
  RERID_STORE_CALL("save verification results", s->store->save_verification_results());
}
rerid_error* rerid_rescan(rerid_store* s, uint32_t refresh) {
  // Any non-zero refresh counts as true.
  RERID_STORE_CALL("rescan", s->store->rescan(refresh != 0));
}

rerid_error* rerid_verification_stop_and_compact(rerid_store* s, uint64_t max_age, uint64_t* removed,
                                                 uint64_t* compacted) {
  return guarded("verification stop and compact", [&]() -> rerid_error* {
    if (!s) return null_argument("verification stop and compact", "store");
    auto r = s->store->verification_stop_and_compact(max_age);
    if (!r.ok()) return make_error(r.error());
    // The counts are optional and are written only on success, so after an error the caller's
    // variables keep their old values.
    if (removed) *removed = r->chunks_removed;
    if (compacted) *compacted = r->blocks_compacted;
    return nullptr;
  });
}

rerid_error* rerid_get_writers_number(rerid_store* s, uint32_t* writers) {
  return guarded("get writers number", [&]() -> rerid_error* {
    // The output is required here, as it is the call's sole purpose; one message covers both
    // pointers.
    if (!s || !writers) return null_argument("get writers number", "store or output");
    auto r = s->store->writers_number();
    if (!r.ok()) return make_error(r.error());
    *writers = *r;
    return nullptr;
  });
}

rerid_error* rerid_get_size(rerid_store* s, uint64_t* bytes) {
  return guarded("get size", [&]() -> rerid_error* {
    if (!s || !bytes) return null_argument("get size", "store or output");
    auto r = s->store->size();
    if (!r.ok()) return make_error(r.error());
    *bytes = *r;
    return nullptr;
  });
}

rerid_error* rerid_trim(rerid_store* s, uint64_t target, uint64_t min_age, uint64_t max_age, uint64_t* reached) {
  return guarded("trim", [&]() -> rerid_error* {
    if (!s) return null_argument("trim", "store");
    auto r = s->store->trim(target, min_age, max_age);
    if (!r.ok()) return make_error(r.error());
    // The trim is useful without its resulting size, so a null `reached` is accepted.
    if (reached) *reached = *r;
    return nullptr;
  });
}

rerid_error* rerid_close(rerid_store* s) {
  // Takes ownership before anything can fail, so the handle is gone after success, an error or an
  // exception, and must not be used or closed again. It is destroyed after the guard has made its
  // error text, so the store outlives the close call and the rendering.
  std::unique_ptr<rerid_store> owned(s);
  return guarded("close", [&]() -> rerid_error* {
    // Unlike the free calls, closing a null handle is reported as an error.
    if (!owned) return null_argument("close", "store");
    return status(owned->store->close());
  });
}

}  // extern "C"
