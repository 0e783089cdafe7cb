/* Test peer of chunk-store-readback: writes the non-zero 64 KiB blocks of an image into a new chunk
 * store through librerid's C functions, keyed by their BLAKE3 digests, leaving out the blocks named
 * "skip=N" and storing only the first half of the blocks named "half=N" under their full block's
 * key, so the reader's reports can be shown.
 *   store_writer <librerid.so> <store> <writer id> <passphrase> <image> [skip=N|half=N]...
 * Exit status 0 written, 1 a library call failed, 2 a bad command line or image. */
#define _POSIX_C_SOURCE 200809L
#include <blake3.h>
#include <stdint.h>
#include <string.h>

#include "capi_dl.h"

#define BLOCK 65536

static int named(int argc, char** argv, const char* kind, long long block) {
  const size_t k = strlen(kind);
  for (int i = 6; i < argc; ++i)
    if (!strncmp(argv[i], kind, k) && atoll(argv[i] + k) == block) return 1;
  return 0;
}

static int report(rerid_error* e, const char* what) {
  if (!e) return 0;
  FN(rerid_error_print); FN(rerid_error_free);
  char text[4096];
  p_rerid_error_print(e, text, sizeof text);
  fprintf(stderr, "store_writer: %s: %s\n", what, text);
  p_rerid_error_free(e);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  load_library(argv[1]);
  FN(rerid_keyring_create); FN(rerid_keyring_add_slot); FN(rerid_keyring_free); FN(rerid_builder_new);
  FN(rerid_builder_path); FN(rerid_builder_writer_id); FN(rerid_builder_keyring); FN(rerid_builder_open_or_create);
  FN(rerid_builder_close); FN(rerid_write_batch); FN(rerid_flush); FN(rerid_close);
  FILE* image = fopen(argv[5], "rb");
  if (!image) return 2;
  char slot[1024];
  snprintf(slot, sizeof slot, "ckms=%s", argv[4]);
  rerid_keyring* keyring = p_rerid_keyring_create();
  rerid_builder* b = p_rerid_builder_new();
  p_rerid_builder_path(b, argv[2]);
  p_rerid_builder_writer_id(b, argv[3]);
  rerid_store* store = NULL;
  int rc = report(p_rerid_keyring_add_slot(keyring, slot), "key ring");
  if (!rc) rc = report(p_rerid_builder_keyring(b, keyring, 1), "builder key ring");
  if (!rc) rc = report(p_rerid_builder_open_or_create(b, &store), "open or create");
  p_rerid_keyring_free(keyring);
  p_rerid_builder_close(b);
  static uint8_t data[BLOCK];
  size_t n;
  for (long long block = 0; !rc && (n = fread(data, 1, BLOCK, image)) > 0; ++block) {
    size_t zero = 0;
    while (zero < n && data[zero] == 0) ++zero;
    if (zero == n || named(argc, argv, "skip=", block)) continue;
    uint8_t key[32];
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data, n);
    blake3_hasher_finalize(&h, key, sizeof key);
    const uint8_t* blocks[1] = {data};
    const uint32_t lengths[1] = {(uint32_t)(named(argc, argv, "half=", block) ? n / 2 : n)};
    rc = report(p_rerid_write_batch(store, key, blocks, lengths, 1, RERID_KEY_KIND_DIGEST32, 0, 0), "write batch");
  }
  fclose(image);
  if (store) {
    if (!rc) rc = report(p_rerid_flush(store), "flush");
    const int closed = report(p_rerid_close(store), "close");
    if (!rc) rc = closed;
  }
  const int checks = finish();
  return rc ? rc : checks;
}
