/* Loads librerid.so with dlopen only, as the agent does, and drives the calls that need no store
 * engine: errors, key ring, builder setters and where their bad values surface, share
 * connections. Usage: capi_c_test <path of librerid.so> <scratch dir>. Exit 0 = pass. */
#define _POSIX_C_SOURCE 200809L
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "capi_dl.h"

static bool never_cancel(void* ctx) { (void)ctx; return false; }

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  load_library(argv[1]);
  FN(rerid_setup_remote_connection); FN(rerid_cancel_remote_connection); FN(rerid_error_print);
  FN(rerid_error_free); FN(rerid_register_logging_callback); FN(rerid_keyring_create); FN(rerid_keyring_add_slot);
  FN(rerid_keyring_free); FN(rerid_builder_new); FN(rerid_builder_path); FN(rerid_builder_writer_id);
  FN(rerid_builder_retry_settings); FN(rerid_builder_canceler_callback); FN(rerid_builder_set_connection_parameters);
  FN(rerid_builder_chunk_freshness_duration); FN(rerid_builder_keyring); FN(rerid_builder_compression_algorithm);
  FN(rerid_builder_open_or_create); FN(rerid_builder_close);
  /* Every data call the agent imports resolves. */
  const char* data_calls[] = {"rerid_write_batch", "rerid_flush", "rerid_read_data", "rerid_read_result_len",
                              "rerid_read_result_get", "rerid_read_result_free", "rerid_verification_start",
                              "rerid_verification_stop", "rerid_verification_pause", "rerid_verification_resume",
                              "rerid_save_verification_results", "rerid_verification_stop_and_compact",
                              "rerid_get_writers_number", "rerid_get_size", "rerid_rescan", "rerid_trim", "rerid_close"};
  for (size_t i = 0; i < sizeof data_calls / sizeof *data_calls; ++i) (void)sym(data_calls[i]);
  /* Nothing but the interface is exported. */
  CHECK(dlsym(lib, "_ZN5rerid4util22setup_remote_connectionESt17basic_string_viewIcSt11char_traitsIcEESt8optionalIS4_ES6_") == NULL);

  char buf[65536];
  char small[8];

  /* A local path needs no connection; the buffer is left alone. */
  char conn[1024];
  memset(conn, 0, sizeof conn);
  CHECK(p_rerid_setup_remote_connection("D:\\lc", NULL, NULL, conn, sizeof conn) == NULL);
  for (size_t i = 0; i < sizeof conn; ++i) CHECK(conn[i] == 0);
  p_rerid_cancel_remote_connection("D:\\lc");

  /* An unknown share fails with the system's code; the password is not in the text. */
  rerid_error* e = p_rerid_setup_remote_connection("\\\\nosuch\\share\\lc", "u", "S3cretPw!", conn, sizeof conn);
  CHECK(e != NULL);
  p_rerid_error_print(e, buf, sizeof buf);
  CHECK(strstr(buf, "WNetAddConnection2W call failed with code 67") != NULL);
  CHECK(strstr(buf, "S3cretPw!") == NULL);
  /* Cut to size - 1 and NUL-ended. */
  CHECK(p_rerid_error_print(e, small, sizeof small) == sizeof small - 1);
  CHECK(small[sizeof small - 1] == '\0' && strncmp(small, buf, sizeof small - 1) == 0);
  p_rerid_error_free(e);

  CHECK(p_rerid_register_logging_callback(100, NULL) != 0);

  rerid_keyring* kr = p_rerid_keyring_create();
  CHECK(kr != NULL);
  e = p_rerid_keyring_add_slot(kr, "pass=Hidden123");
  CHECK(e != NULL);
  p_rerid_error_print(e, buf, sizeof buf);
  CHECK(strstr(buf, "Hidden123") == NULL && strstr(buf, "slot kind") != NULL);
  p_rerid_error_free(e);
  CHECK(p_rerid_keyring_add_slot(kr, "ckms=Hidden123") == NULL);

  /* Setters never fail, whatever they are given; the builder comes back each time. */
  rerid_builder* b = p_rerid_builder_new();
  CHECK(b != NULL);
  CHECK(p_rerid_builder_path(b, argc > 2 ? argv[2] : "/nonexistent") == b);
  CHECK(p_rerid_builder_writer_id(b, "../escape") == b);
  CHECK(p_rerid_builder_retry_settings(b, 5, 10) == b);
  CHECK(p_rerid_builder_canceler_callback(b, never_cancel, &failures) == b);
  CHECK(p_rerid_builder_set_connection_parameters(b, "x", NULL, "pw") == b);
  CHECK(p_rerid_builder_chunk_freshness_duration(b, 86400) == b);
  CHECK(p_rerid_builder_path(NULL, "x") == NULL);

  /* Without a store at the path a key ring makes a new master key. */
  CHECK(p_rerid_builder_keyring(b, kr, 1) == NULL);
  e = p_rerid_builder_compression_algorithm(b, "zstd", 1);
  CHECK(e != NULL);
  p_rerid_error_free(e);
  CHECK(p_rerid_builder_compression_algorithm(b, "lz4", 1) == NULL);

  /* The writer id names a directory: refused at open. */
  rerid_store* store = (rerid_store*)&failures;
  e = p_rerid_builder_open_or_create(b, &store);
  CHECK(e != NULL && store == NULL);
  p_rerid_error_print(e, buf, sizeof buf);
  CHECK(strstr(buf, "invalid writer id") != NULL);
  p_rerid_error_free(e);

  p_rerid_keyring_free(kr);
  p_rerid_builder_close(b);
  p_rerid_error_free(NULL);
  return finish();
}
