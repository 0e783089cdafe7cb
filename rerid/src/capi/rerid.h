/* The chunk store's C interface (librerid.so), loaded at run time by the agent and the management
 * service. Handles are opaque; every call that can fail returns an error handle (NULL = success)
 * that the caller frees once with rerid_error_free. Builder setters never fail: a bad value is
 * reported by rerid_builder_keyring, rerid_builder_compression_algorithm or
 * rerid_builder_open_or_create. One store handle is used by one thread at a time; different
 * handles, errors and the connection calls may be used from any thread. Secrets passed in
 * (passwords, key slots) are never logged, kept in error texts or written to disk. */
#ifndef RERID_H
#define RERID_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define RERID_API __attribute__((visibility("default")))
#else
#define RERID_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rerid_error rerid_error;
typedef struct rerid_keyring rerid_keyring;
typedef struct rerid_builder rerid_builder;
typedef struct rerid_store rerid_store;
typedef struct rerid_read_result rerid_read_result;

/* Log levels: 0 error, 10 warning, 100 info, 1000 debug, 10000 trace. */
typedef void (*rerid_log_callback)(uint32_t level, const char* text);
/* Returns true when the call in progress should give up (asked during retry waits). */
typedef bool (*rerid_canceler_callback)(void* context);

/* Key kind of rerid_write_batch / rerid_read_data: 32-byte block digests. */
#define RERID_KEY_KIND_DIGEST32 3u
/* Read mode of rerid_read_data: presence only, no block data. */
#define RERID_READ_PRESENCE 3u

/* Connects a network path with optional credentials (NULL = the caller's own); a no-op for local
 * paths. `buffer` is not used (kept for the callers' calling form). */
RERID_API rerid_error* rerid_setup_remote_connection(const char* path, const char* user, const char* password,
                                                     char* buffer, size_t buffer_size);
/* Ends the connection set up for the path (a no-op for local paths and paths not connected). */
RERID_API void rerid_cancel_remote_connection(const char* path);

/* Writes the error's text, cut to size - 1 bytes, always NUL-ended; returns the bytes written
 * before the NUL. */
RERID_API size_t rerid_error_print(const rerid_error* error, char* buffer, size_t size);
RERID_API void rerid_error_free(rerid_error* error);

/* Process-wide; messages at or below `max_level` reach the callback, one at a time. Returns
 * non-zero when set. A NULL callback switches logging off. */
RERID_API int rerid_register_logging_callback(uint32_t max_level, rerid_log_callback callback);

RERID_API rerid_keyring* rerid_keyring_create(void);
/* "ckms=<passphrase>". */
RERID_API rerid_error* rerid_keyring_add_slot(rerid_keyring* keyring, const char* slot);
RERID_API void rerid_keyring_free(rerid_keyring* keyring);

RERID_API rerid_builder* rerid_builder_new(void);
/* A host path or a Windows-form path ("D:\cache", "\\server\share\cache"). */
RERID_API rerid_builder* rerid_builder_path(rerid_builder* builder, const char* path);
RERID_API rerid_builder* rerid_builder_writer_id(rerid_builder* builder, const char* writer_id);
RERID_API rerid_builder* rerid_builder_retry_settings(rerid_builder* builder, uint32_t retries, uint32_t wait_seconds);
RERID_API rerid_builder* rerid_builder_canceler_callback(rerid_builder* builder, rerid_canceler_callback callback,
                                                         void* context);
RERID_API rerid_builder* rerid_builder_set_connection_parameters(rerid_builder* builder, const char* path,
                                                                 const char* user, const char* password);
RERID_API rerid_builder* rerid_builder_chunk_freshness_duration(rerid_builder* builder, uint64_t seconds);
/* Unlocks the store's master key with the key ring (`save` != 0: an encrypted store is created
 * when absent). Fails when no slot matches an existing store. */
RERID_API rerid_error* rerid_builder_keyring(rerid_builder* builder, const rerid_keyring* keyring, uint32_t save);
/* "none", "lz4" or "snappy"; `save` != 0 records it as the store's setting. */
RERID_API rerid_error* rerid_builder_compression_algorithm(rerid_builder* builder, const char* name, uint32_t save);
RERID_API rerid_error* rerid_builder_open_or_create(rerid_builder* builder, rerid_store** store);
RERID_API void rerid_builder_close(rerid_builder* builder);

/* n keys of 32 bytes laid end to end, n data pointers and n lengths; n may be 0. */
RERID_API rerid_error* rerid_write_batch(rerid_store* store, const uint8_t* keys, const uint8_t* const* data,
                                         const uint32_t* lengths, size_t n, uint32_t key_kind, uint32_t flags,
                                         uint32_t reserved);
RERID_API rerid_error* rerid_flush(rerid_store* store);
RERID_API rerid_error* rerid_read_data(rerid_store* store, const uint8_t* keys, size_t n, uint32_t mode,
                                       rerid_read_result** result);
RERID_API size_t rerid_read_result_len(const rerid_read_result* result);
/* key: address of the 32-byte key held; value: the block's original length. Both owned by result. */
RERID_API rerid_error* rerid_read_result_get(const rerid_read_result* result, size_t index, uintptr_t* key,
                                             uintptr_t* value);
RERID_API void rerid_read_result_free(rerid_read_result* result);

/* Verification epochs of the store's own writer. Start seals the current chunk; the chunks sealed
 * then are the epoch's candidates. While an epoch is open (also paused, also after a reopen), keys
 * found by rerid_read_data and keys a batch skips as already held are marked live. Pause and save
 * keep the marks in the writer's directory (flush and close save newer ones); a start while an
 * epoch is open begins a fresh one. Stop-and-compact removes candidates older than max_age_seconds
 * (0: any age) that hold no live block and copies the live blocks of those holding fewer than
 * threshold_blocks into the current chunk before removing them. Calls out of order fail. */
RERID_API rerid_error* rerid_verification_start(rerid_store* store, uint32_t threshold_blocks);
RERID_API rerid_error* rerid_verification_stop(rerid_store* store);
RERID_API rerid_error* rerid_verification_pause(rerid_store* store);
RERID_API rerid_error* rerid_verification_resume(rerid_store* store);
RERID_API rerid_error* rerid_save_verification_results(rerid_store* store);
RERID_API rerid_error* rerid_verification_stop_and_compact(rerid_store* store, uint64_t max_age_seconds,
                                                           uint64_t* chunks_removed, uint64_t* blocks_compacted);
RERID_API rerid_error* rerid_get_writers_number(rerid_store* store, uint32_t* writers);
/* Bytes of the store's regular files. */
RERID_API rerid_error* rerid_get_size(rerid_store* store, uint64_t* bytes);
RERID_API rerid_error* rerid_rescan(rerid_store* store, uint32_t refresh);
/* Removes sealed chunks of the own writer, oldest block data first: those older than
 * max_age_seconds (0: none), then those older than min_age_seconds while the size is above
 * target_bytes. size_reached: the size afterwards, as rerid_get_size gives it. */
RERID_API rerid_error* rerid_trim(rerid_store* store, uint64_t target_bytes, uint64_t min_age_seconds,
                                  uint64_t max_age_seconds, uint64_t* size_reached);
/* Frees the handle also when the close fails. */
RERID_API rerid_error* rerid_close(rerid_store* store);

#ifdef __cplusplus
}
#endif

#endif
