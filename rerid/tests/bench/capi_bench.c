/* Write throughput of the C interface: 64 KiB blocks through rerid_write_batch in batches of the
 * agent's default size, then rerid_flush, for each codec setting, against a plain sequential write
 * (then fsync) of the same bytes into a file in the same folder, and against the mode's own work
 * done by its library in one thread on the same blocks: the compressor's call (lz4 at level 1,
 * snappy), AES-128-GCM through OpenSSL for encryption, both in turn for a codec with encryption.
 * Blocks are half compressible (random bytes and repeated runs, in turns). Times cover the writes
 * up to the flush (the store) or the fsync (the file); opening and closing are not counted.
 * "disk bound": the library ratio the store would have if it wrote the bytes it stores at the rate
 * of its own "none" mode in the same run (its rate of putting bytes on this disk): what the disk
 * allows a mode at most.
 * Usage: rerid_capi_bench [DIR] [MiB] (see bench_run.h). */
#define _XOPEN_SOURCE 700
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <lz4.h>
#include <openssl/evp.h>
#include <snappy-c.h>

#include "testbed/bench_run/bench_run.h"
#include "capi/rerid.h"

enum {
  kBlockSize = 64 * 1024,
  kPoolBlocks = 256, /* 16 MiB of distinct block contents, reused under distinct keys */
  kBatch = 128,      /* the agent's default batch size */
  kRun = 512,        /* bytes per random stretch and per repeated run */
};

enum work { kWorkNone, kWorkLz4, kWorkSnappy, kWorkGcm, kWorkSnappyGcm };

struct mode {
  const char* name;
  const char* compression;
  const char* slot;   /* NULL: no key ring, so no encryption */
  enum work anchor;   /* the library work the mode's rate is set beside */
  const char* label;
};

static const struct mode kModes[] = {
    {"none", "none", NULL, kWorkNone, "-"},
    {"lz4", "lz4", NULL, kWorkLz4, "lz4 -1"},
    {"snappy", "snappy", NULL, kWorkSnappy, "snappy"},
    {"encryption", "none", "ckms=bench-device-passphrase", kWorkGcm, "aes-128-gcm"},
    {"snappy+encryption", "snappy", "ckms=bench-device-passphrase", kWorkSnappyGcm, "snappy, gcm"},
};

static uint64_t splitmix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void fail_with(const char* what, rerid_error* e) {
  static char text[65536];
  rerid_error_print(e, text, sizeof text);
  rerid_error_free(e);
  for (char* c = text; *c; ++c)
    if (*c == '\n') *c = ' '; /* one line */
  bench_fail("%s: %s", what, text);
}

static void fail_errno(const char* path) { bench_fail("%s: %s", path, strerror(errno)); }

/* Seconds for writing blocks 0..n-1 (block i holds pool[i % kPoolBlocks]) to `file`, synced. */
static double plain_write(const char* file, uint8_t* const* pool, uint64_t n) {
  double start = now_seconds();
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail_errno(file);
  for (uint64_t i = 0; i < n; ++i) {
    bench_check();
    const uint8_t* p = pool[i % kPoolBlocks];
    size_t left = kBlockSize;
    while (left > 0) {
      ssize_t w = write(fd, p + (kBlockSize - left), left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) fail_errno(file);
      left -= (size_t)w;
    }
  }
  if (fsync(fd) != 0 || close(fd) != 0) fail_errno(file);
  return now_seconds() - start;
}

/* Seconds for the library work `w` over blocks 0..n-1 in one thread (kWorkNone: 0). */
static double library_work(enum work w, uint8_t* const* pool, uint64_t n) {
  if (w == kWorkNone) return 0;
  static uint8_t out[2 * kBlockSize]; /* above both compressors' bounds for one block */
  static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char iv[12] = {0}, tag[16];
  EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
  if (!gcm || EVP_EncryptInit_ex(gcm, EVP_aes_128_gcm(), NULL, key, NULL) != 1) bench_fail("aes-128-gcm set-up failed");
  uint64_t sink = 0;
  double start = now_seconds();
  for (uint64_t i = 0; i < n; ++i) {
    bench_check();
    const uint8_t* in = pool[i % kPoolBlocks];
    size_t len = kBlockSize;
    if (w == kWorkLz4) sink += (uint64_t)LZ4_compress_default((const char*)in, (char*)out, kBlockSize, (int)sizeof out);
    if (w == kWorkSnappy || w == kWorkSnappyGcm) {
      size_t packed = sizeof out;
      if (snappy_compress((const char*)in, kBlockSize, (char*)out, &packed) != SNAPPY_OK) bench_fail("snappy failed");
      sink += packed;
      if (packed < len) {
        len = packed;
        in = out;
      }
    }
    if (w == kWorkGcm || w == kWorkSnappyGcm) {
      int outl = 0;
      memcpy(iv, &i, sizeof i); /* a fresh nonce per block, as the store takes */
      if (EVP_EncryptInit_ex(gcm, NULL, NULL, NULL, iv) != 1 ||
          EVP_EncryptUpdate(gcm, out, &outl, in, (int)len) != 1 || EVP_EncryptFinal_ex(gcm, out + outl, &outl) != 1 ||
          EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
        bench_fail("aes-128-gcm failed");
      sink += tag[0];
    }
  }
  double seconds = now_seconds() - start;
  EVP_CIPHER_CTX_free(gcm);
  if (sink == 0) bench_fail("the library work produced nothing");
  return seconds;
}

static rerid_store* open_store(const char* root, const struct mode* m) {
  rerid_builder* b = rerid_builder_new();
  rerid_builder_path(b, root);
  rerid_builder_writer_id(b, "bench");
  rerid_error* e;
  if (m->slot) {
    rerid_keyring* kr = rerid_keyring_create();
    if ((e = rerid_keyring_add_slot(kr, m->slot)) != NULL) fail_with("keyring add slot", e);
    e = rerid_builder_keyring(b, kr, 1);
    rerid_keyring_free(kr);
    if (e) fail_with("builder keyring", e);
  }
  if ((e = rerid_builder_compression_algorithm(b, m->compression, 1)) != NULL) fail_with("compression", e);
  rerid_store* store = NULL;
  if ((e = rerid_builder_open_or_create(b, &store)) != NULL) fail_with("open or create", e);
  rerid_builder_close(b);
  return store;
}

/* Seconds for writing blocks 0..n-1 in batches and flushing; *stored is the store's size after. */
static double store_write(const char* root, const struct mode* m, const uint8_t* keys, uint8_t* const* pool,
                          uint64_t n, uint64_t* stored) {
  rerid_store* store = open_store(root, m);
  const uint8_t* data[kBatch];
  uint32_t lengths[kBatch];
  for (size_t i = 0; i < kBatch; ++i) lengths[i] = kBlockSize;
  rerid_error* e;
  double start = now_seconds();
  for (uint64_t first = 0; first < n; first += kBatch) {
    bench_check();
    size_t count = n - first < kBatch ? (size_t)(n - first) : kBatch;
    for (size_t i = 0; i < count; ++i) data[i] = pool[(first + i) % kPoolBlocks];
    e = rerid_write_batch(store, keys + first * 32, data, lengths, count, RERID_KEY_KIND_DIGEST32, 0, 0);
    if (e) fail_with("write batch", e);
  }
  if ((e = rerid_flush(store)) != NULL) fail_with("flush", e);
  double seconds = now_seconds() - start;
  if ((e = rerid_get_size(store, stored)) != NULL) fail_with("get size", e);
  if ((e = rerid_close(store)) != NULL) fail_with("close", e);
  return seconds;
}

int main(int argc, char** argv) {
  struct bench_options options;
  bench_parse(argc, argv, "rerid_capi_bench",
              "Block writes through the library's C functions in each codec and encryption mode against a plain\n"
              "sequential write of the same bytes, as ratios.",
              &options);
  const unsigned long long mib = options.mib;
  const uint64_t n = mib * 1024 * 1024 / kBlockSize;
  const double mb = (double)(n * kBlockSize) / 1e6;

  /* The plain file goes before each store is written, so the larger of the two is there at once:
   * the blocks with room for the store's own files. */
  const char* work = bench_scratch(&options, "rerid-capi-bench", mib * 1024 * 1024 / 4 * 5 + 64ULL * 1024 * 1024);
  char file[4200], root[4200];
  snprintf(file, sizeof file, "%s/plain", work);
  snprintf(root, sizeof root, "%s/store", work);

  uint64_t seed = 0x5EED;
  uint8_t* pool[kPoolBlocks];
  for (int b = 0; b < kPoolBlocks; ++b) {
    pool[b] = malloc(kBlockSize);
    if (!pool[b]) bench_fail("out of memory");
    for (size_t at = 0; at < kBlockSize; at += kRun) {
      uint64_t r = splitmix(&seed);
      if ((at / kRun) % 2 == 1) {
        memset(pool[b] + at, (int)(r & 0xFF), kRun);
        continue;
      }
      for (size_t i = 0; i < kRun; i += 8) {
        memcpy(pool[b] + at + i, &r, 8);
        r = splitmix(&seed);
      }
    }
  }
  uint8_t* keys = malloc(n * 32);
  if (!keys) bench_fail("out of memory for %llu keys", (unsigned long long)n);
  for (uint64_t i = 0; i < n * 4; ++i) {
    uint64_t r = splitmix(&seed);
    memcpy(keys + i * 8, &r, 8);
  }

  printf("%llu MiB in 64 KiB blocks, batches of %d, in %s\n", mib, kBatch, work);
  printf("%-18s %11s %11s %7s %12s %12s %7s %15s %11s\n", "mode", "store MB/s", "plain MB/s", "ratio", "library",
         "library MB/s", "ratio", "stored/written", "disk bound");
  double raw_rate = 0; /* the "none" mode's store rate */
  for (size_t i = 0; i < sizeof kModes / sizeof *kModes; ++i) {
    const struct mode* m = &kModes[i];
    double plain = mb / plain_write(file, pool, n);
    remove(file);
    double work = library_work(m->anchor, pool, n);
    uint64_t stored = 0;
    double rate = mb / store_write(root, m, keys, pool, n, &stored);
    bench_remove_tree(root);
    printf("%-18s %11.1f %11.1f %7.3f", m->name, rate, plain, rate / plain);
    const double stored_share = (double)stored / (double)(n * kBlockSize);
    if (work > 0)
      printf(" %12s %12.1f %7.3f", m->label, mb / work, rate / (mb / work));
    else
      printf(" %12s %12s %7s", m->label, "-", "-");
    printf(" %15.3f", stored_share);
    if (m->anchor == kWorkNone) raw_rate = rate;
    if (work > 0 && stored_share > 0 && raw_rate > 0)
      printf(" %11.3f\n", raw_rate / stored_share / (mb / work));
    else
      printf(" %11s\n", "-");
    fflush(stdout);
  }

  free(keys);
  for (int b = 0; b < kPoolBlocks; ++b) free(pool[b]);
  return 0;
}
