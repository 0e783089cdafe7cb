/* Replays the agent's calls on a real store through dlopen: create a store in a directory that
 * already holds the agent's "meta/" entries, write 1000 random blocks and one of 13 000 bytes,
 * flush, close, reopen and ask for those keys and 100 unknown ones. Exactly the written keys come
 * back, with their lengths; writing them again stores nothing new; the store's size is the sum of
 * its regular files.
 * Usage: capi_replay_test <librerid.so> <store path> [<host dir> [<user> <password>]]. The store
 * path is given as the agent gives it (a host path, "D:\..." or "\\server\share\...");
 * <host dir> is where it must land (default: the store path itself); user and password are the
 * share credentials. Exit 0 = pass. The store is left in place for the tools that read it. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stdbool.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include "capi_dl.h"

enum { kBlocks = 1001, kUnknown = 100 };

static uint64_t rng = 0x243F6A8885A308D3ULL;
static uint64_t next_random(void) {
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  return rng;
}
static void fill(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = (uint8_t)(next_random() >> 56);
}

static uint64_t tree_bytes;
static int add_file(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)path; (void)ftw;
  if (flag == FTW_F && S_ISREG(st->st_mode)) tree_bytes += (uint64_t)st->st_size;
  return 0;
}

static bool no_cancel(void* ctx) { (void)ctx; return false; }

static void print_error(const char* what, rerid_error* e) {
  static char buf[65536];
  FN(rerid_error_print);
  p_rerid_error_print(e, buf, sizeof buf);
  fprintf(stderr, "%s: %s\n", what, buf);
}

/* The agent's open: share connection, key ring, builder settings, open-or-create, then both freed. */
static rerid_store* open_store(const char* path, const char* user, const char* password) {
  FN(rerid_setup_remote_connection); FN(rerid_keyring_create); FN(rerid_keyring_add_slot); FN(rerid_keyring_free);
  FN(rerid_builder_new); FN(rerid_builder_path); FN(rerid_builder_writer_id); FN(rerid_builder_retry_settings);
  FN(rerid_builder_canceler_callback); FN(rerid_builder_set_connection_parameters);
  FN(rerid_builder_chunk_freshness_duration); FN(rerid_builder_keyring); FN(rerid_builder_compression_algorithm);
  FN(rerid_builder_open_or_create); FN(rerid_builder_close); FN(rerid_error_free);
  char conn[1024] = {0};
  static char cancel_byte;
  rerid_error* e = p_rerid_setup_remote_connection(path, user, password, conn, sizeof conn);
  if (e) print_error("setup remote connection", e);
  CHECK(e == NULL);
  p_rerid_error_free(e);
  rerid_keyring* kr = p_rerid_keyring_create();
  e = p_rerid_keyring_add_slot(kr, "ckms=device-passphrase-1");
  CHECK(e == NULL);
  p_rerid_error_free(e);
  rerid_builder* b = p_rerid_builder_new();
  p_rerid_builder_path(b, path);
  p_rerid_builder_writer_id(b, "ps_17");
  p_rerid_builder_retry_settings(b, 2, 1);
  p_rerid_builder_canceler_callback(b, no_cancel, &cancel_byte);
  p_rerid_builder_set_connection_parameters(b, path, user, password);
  p_rerid_builder_chunk_freshness_duration(b, 86400);
  rerid_store* store = NULL;
  if ((e = p_rerid_builder_keyring(b, kr, 1)) != NULL) {
    print_error("keyring", e);
  } else if ((e = p_rerid_builder_compression_algorithm(b, "snappy", 1)) != NULL) {
    print_error("compression", e);
  } else if ((e = p_rerid_builder_open_or_create(b, &store)) != NULL) {
    print_error("open or create", e);
  }
  CHECK(e == NULL && store != NULL);
  p_rerid_error_free(e);
  p_rerid_keyring_free(kr);
  p_rerid_builder_close(b);
  return store;
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4 && argc != 6) return 2;
  load_library(argv[1]);
  FN(rerid_error_free); FN(rerid_write_batch); FN(rerid_flush); FN(rerid_read_data); FN(rerid_read_result_len);
  FN(rerid_read_result_get); FN(rerid_read_result_free); FN(rerid_get_size); FN(rerid_close);
  FN(rerid_cancel_remote_connection);
  const char* path = argv[2];
  const char* root = argc > 3 ? argv[3] : path;
  const char* user = argc > 5 ? argv[4] : NULL;
  const char* password = argc > 5 ? argv[5] : NULL;

  /* The agent's own entries are already there. */
  char meta[4096];
  snprintf(meta, sizeof meta, "%s/meta", root);
  if (mkdir(root, 0755) != 0 || mkdir(meta, 0755) != 0) {
    fprintf(stderr, "cannot make %s (it must not exist)\n", meta);
    return 2;
  }
  snprintf(meta, sizeof meta, "%s/meta/state", root);
  FILE* f = fopen(meta, "w");
  if (!f) return 2;
  fputs("agent state", f);
  fclose(f);

  static uint8_t keys[(kBlocks + kUnknown) * 32];
  static uint8_t* data[kBlocks];
  static uint32_t lengths[kBlocks];
  fill(keys, sizeof keys);
  for (int i = 0; i < kBlocks; ++i) {
    lengths[i] = i == kBlocks - 1 ? 13000 : 1 + (uint32_t)(next_random() % 4096);
    data[i] = malloc(lengths[i]);
    fill(data[i], lengths[i]);
  }

  rerid_store* s = open_store(path, user, password);
  if (!s) return 1;
  rerid_error* e = p_rerid_write_batch(s, keys, (const uint8_t* const*)data, lengths, 0, RERID_KEY_KIND_DIGEST32, 0, 0);
  CHECK(e == NULL);
  /* In batches of 100, as the agent's queue hands them over. */
  for (int i = 0; i < kBlocks && !e; i += 100) {
    size_t n = kBlocks - i < 100 ? (size_t)(kBlocks - i) : 100;
    e = p_rerid_write_batch(s, keys + i * 32, (const uint8_t* const*)data + i, lengths + i, n,
                            RERID_KEY_KIND_DIGEST32, 0, 0);
    if (e) print_error("write batch", e);
  }
  CHECK(e == NULL);
  p_rerid_error_free(e);
  CHECK((e = p_rerid_flush(s)) == NULL);
  p_rerid_error_free(e);
  CHECK((e = p_rerid_close(s)) == NULL);
  p_rerid_error_free(e);
  /* The store is where the path maps to, beside the agent's entries: its configuration copies
   * ("001.dbconfig.rerid" ...) are in the host folder. */
  int config_copies = 0;
  for (int i = 1; i <= 10; ++i) {
    struct stat st;
    snprintf(meta, sizeof meta, "%s/%03d.dbconfig.rerid", root, i);
    if (stat(meta, &st) == 0 && S_ISREG(st.st_mode)) ++config_copies;
  }
  CHECK(config_copies > 0);

  s = open_store(path, user, password);
  if (!s) return 1;
  rerid_read_result* r = NULL;
  e = p_rerid_read_data(s, keys, kBlocks + kUnknown, RERID_READ_PRESENCE, &r);
  if (e) print_error("read data", e);
  CHECK(e == NULL && r != NULL);
  p_rerid_error_free(e);
  if (r) {
    size_t n = p_rerid_read_result_len(r);
    CHECK(n == kBlocks);
    static bool seen[kBlocks];
    for (size_t i = 0; i < n; ++i) {
      uintptr_t key = 0, value = 0;
      CHECK(p_rerid_read_result_get(r, i, &key, &value) == NULL);
      int found = -1;
      for (int j = 0; j < kBlocks + kUnknown; ++j)
        if (memcmp((const void*)key, keys + j * 32, 32) == 0) found = j;
      CHECK(found >= 0 && found < kBlocks);
      if (found >= 0 && found < kBlocks) {
        CHECK(!seen[found]);
        seen[found] = true;
        CHECK(value == lengths[found]);
      }
    }
    p_rerid_read_result_free(r);
  }

  uint64_t size = 0, again = 0;
  CHECK((e = p_rerid_get_size(s, &size)) == NULL);
  p_rerid_error_free(e);
  tree_bytes = 0;
  nftw(root, add_file, 16, FTW_PHYS);
  CHECK(size == tree_bytes);
  /* Keys the store holds are not stored again. */
  e = p_rerid_write_batch(s, keys, (const uint8_t* const*)data, lengths, 100, RERID_KEY_KIND_DIGEST32, 0, 0);
  CHECK(e == NULL);
  p_rerid_error_free(e);
  CHECK((e = p_rerid_flush(s)) == NULL);
  p_rerid_error_free(e);
  CHECK((e = p_rerid_get_size(s, &again)) == NULL);
  p_rerid_error_free(e);
  CHECK(again == size);
  CHECK((e = p_rerid_close(s)) == NULL);
  p_rerid_error_free(e);

  p_rerid_cancel_remote_connection(path);

  for (int i = 0; i < kBlocks; ++i) free(data[i]);
  return finish();
}
