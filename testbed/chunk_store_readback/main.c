/* chunk-store-readback: checks that a local cache holds the blocks of a snapshot image, through
 * librerid's C functions only (capi/rerid.h, loaded with dlopen as the agent loads it), with keys
 * computed here: the BLAKE3 digest of each 64 KiB block of the image, or hex keys from a list.
 * Single-threaded; every handle it takes is freed before it exits.
 *
 * The store's file tree is checked by its independent checker, as it stands:
 *   python3 rerid/tests/db/check_store_tree.py <store> */
#define _POSIX_C_SOURCE 200809L
#include <blake3.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capi/rerid.h"

/* Derives or reads the keys a store should hold, asks the store for them in batches and reports
   the first one that is missing or has another length. main parses the options, loads the library
   into an Api table, opens the store and runs check_snapshot or check_keys. Both feed want, which
   queues keys in the shared Check and calls flush_batch whenever the batch is full; main must
   flush once more for the rest. Functions returning int give 0 to go on and 2 after printing a
   failure, while a missing block is recorded in Check.differs and does not stop the run. */
#define BLOCK 65536
#define KEY 32
/* Keys asked for in one library call. flush_batch searches the results linearly for each key, so
   its work can grow with the square of this number. */
#define BATCH 256

static const char kUsage[] =
    "usage: chunk-store-readback --store <folder> --writer <id> --passphrase-file <file>\n"
    "                            (--snapshot <image> [--blocks <file>] | --keys <file>)\n"
    "                            [--library <librerid.so>]\n"
    "Checks that the chunk store in <folder>, opened as the writer <id> that wrote the blocks (the\n"
    "agent's protected system id) with the device passphrase in <file> (its first line), holds every\n"
    "block of the snapshot image under the BLAKE3 digest of its bytes, with the block's length: the\n"
    "blocks numbered in --blocks (one 64 KiB block number a line), else every block of the image that\n"
    "is not all zeros. With --keys, every key of the file (64 hex digits at the start of a line, as\n"
    "b3sum prints them) must be present. The library is librerid.so beside this program unless\n"
    "--library names one. Prints the counts, then \"identical\" or the first block that is missing\n"
    "or stored with another length.\n"
    "It neither creates nor changes a store.\n"
    "Exit status: 0 identical, 1 a block missing or of another length, 2 a bad command line or a\n"
    "failure (library, store, writer, image).\n";

/* A NULL member means the option was not given. The strings are borrowed from argv, or from main's
   own buffer for the default library path, and are not freed. */
struct Options {
  const char* store;
  const char* writer;
  const char* passphrase_file;
  const char* snapshot;
  const char* blocks;
  const char* keys;
  const char* library;
};

/* Returns the exit status 2 so that callers can report and leave in one statement; detail may be
   NULL. */
static int fail(const char* what, const char* detail) {
  fprintf(stderr, "chunk-store-readback: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  return 2;
}

/* The library functions used, looked up by name with the header's prototypes. */
struct Api {
  void* handle;
  /* __typeof__ does not evaluate its operand, so these members take their types from the header
     without making the program link against the library. */
  __typeof__(&rerid_error_print) error_print;
  __typeof__(&rerid_error_free) error_free;
  __typeof__(&rerid_keyring_create) keyring_create;
  __typeof__(&rerid_keyring_add_slot) keyring_add_slot;
  __typeof__(&rerid_keyring_free) keyring_free;
  __typeof__(&rerid_builder_new) builder_new;
  __typeof__(&rerid_builder_path) builder_path;
  __typeof__(&rerid_builder_writer_id) builder_writer_id;
  __typeof__(&rerid_builder_keyring) builder_keyring;
  __typeof__(&rerid_builder_open_or_create) builder_open_or_create;
  __typeof__(&rerid_builder_close) builder_close;
  __typeof__(&rerid_read_data) read_data;
  __typeof__(&rerid_read_result_len) read_result_len;
  __typeof__(&rerid_read_result_get) read_result_get;
  __typeof__(&rerid_read_result_free) read_result_free;
  __typeof__(&rerid_close) close;
};

static int load_api(const char* path, struct Api* api) {
  /* RTLD_NOW resolves the library's symbols here, so an unresolved one shows up as a load failure
     and not in the middle of a check. */
  api->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!api->handle) return fail("cannot load the library", dlerror());
/* Stores through a void** because ISO C defines no conversion from dlsym's object pointer to a
   function pointer. The macro expands to a complete if statement, so the uses below need no
   semicolons, and the first name not found ends load_api. */
#define LOOK(field, name)                                          \
  if (!(*(void**)&api->field = dlsym(api->handle, #name))) {       \
    return fail("the library lacks", #name);                       \
  }
  LOOK(error_print, rerid_error_print) LOOK(error_free, rerid_error_free)
  LOOK(keyring_create, rerid_keyring_create) LOOK(keyring_add_slot, rerid_keyring_add_slot)
  LOOK(keyring_free, rerid_keyring_free) LOOK(builder_new, rerid_builder_new)
  LOOK(builder_path, rerid_builder_path) LOOK(builder_writer_id, rerid_builder_writer_id)
  LOOK(builder_keyring, rerid_builder_keyring) LOOK(builder_open_or_create, rerid_builder_open_or_create)
  LOOK(builder_close, rerid_builder_close) LOOK(read_data, rerid_read_data)
  LOOK(read_result_len, rerid_read_result_len) LOOK(read_result_get, rerid_read_result_get)
  LOOK(read_result_free, rerid_read_result_free) LOOK(close, rerid_close)
#undef LOOK
  return 0;
}

/* Reports and frees a library error; 2, or 0 when there was none. */
static int library_failure(const struct Api* api, const char* what, rerid_error* e) {
  if (!e) return 0;
  char text[4096];
  api->error_print(e, text, sizeof text);
  /* The text has been copied out by now, so the error can be freed before the message is printed. */
  api->error_free(e);
  return fail(what, text);
}

static int read_passphrase(const char* path, char* out, size_t size) {
  FILE* f = fopen(path, "r");
  if (!f) return fail(path, strerror(errno));
  const int ok = fgets(out, (int)size, f) != NULL;
  fclose(f);
  if (!ok) return fail(path, "no passphrase in it");
  /* Cuts at the first CR or LF, so files with either line ending give the same passphrase:
     "abc\r\n" becomes "abc". */
  out[strcspn(out, "\r\n")] = '\0';
  if (!*out) return fail(path, "the passphrase is empty");
  return 0;
}

/* The store opened as the agent opens it, as the writer that wrote the blocks (presence is asked of
 * the own writer's index). The store and that writer's folder ("w." + id) must exist: opening would
 * create either. */
static int open_store(const struct Api* api, const struct Options* o, rerid_store** store) {
  struct stat st;
  if (stat(o->store, &st) != 0 || !S_ISDIR(st.st_mode)) return fail(o->store, "no store folder");
  char writer_folder[4096];
  snprintf(writer_folder, sizeof writer_folder, "%s/w.%s", o->store, o->writer);
  /* A slash in the id would make the path name something deeper than a writer's folder directly
     below the store, so it counts as no such writer. */
  if (strchr(o->writer, '/') || stat(writer_folder, &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(o->store, "the store has no such writer");
  /* slot is 16 bytes larger than passphrase, which leaves room for the five characters of "ckms="
     in front of the longest passphrase. */
  char passphrase[1024], slot[1040];
  int rc = read_passphrase(o->passphrase_file, passphrase, sizeof passphrase);
  if (rc) return rc;
  snprintf(slot, sizeof slot, "ckms=%s", passphrase);
  memset(passphrase, 0, sizeof passphrase);
  rerid_keyring* keyring = api->keyring_create();
  rc = library_failure(api, "key ring", api->keyring_add_slot(keyring, slot));
  memset(slot, 0, sizeof slot);
  rerid_builder* b = api->builder_new();
  api->builder_path(b, o->store);
  api->builder_writer_id(b, o->writer);
  /* Each step runs only if the ones before it succeeded, but control still reaches the two
     releases below, so the key ring and the builder are given back on failure too. */
  if (!rc) rc = library_failure(api, "the store does not open with this passphrase", api->builder_keyring(b, keyring, 0));
  if (!rc) rc = library_failure(api, "open the store", api->builder_open_or_create(b, store));
  api->keyring_free(keyring);
  api->builder_close(b);
  return rc;
}

/* The keys to check, each with its block number (-1 for listed keys) and expected length. */
struct Wanted {
  uint8_t key[KEY];
  int64_t block;
  uint32_t length;
};

/* State of one run. The first pending entries of batch wait to be asked for, and pending is below
   BATCH whenever want is entered. The counters cover flushed keys only, so they are complete after
   main's last flush_batch. */
struct Check {
  const struct Api* api;
  rerid_store* store;
  struct Wanted batch[BATCH];
  size_t pending;
  uint64_t checked, present;
  int differs;  /* the first missing or different block was printed */
};

/* hex must hold 2 * KEY + 1 = 65 bytes, since the last sprintf also writes the terminating zero. */
static void print_key(const uint8_t* key, char* hex) {
  for (int i = 0; i < KEY; ++i) sprintf(hex + 2 * i, "%02x", key[i]);
}

/* Asks the store for the pending keys in one presence read, then looks each one up in the results.
   A library failure ends both loops and is returned; main then prints no counts or verdict. */
static int flush_batch(struct Check* c) {
  if (!c->pending) return 0;
  /* The library takes the keys as one packed array, so they are copied out of the Wanted entries,
     which also carry block and length. */
  uint8_t keys[BATCH * KEY];
  for (size_t i = 0; i < c->pending; ++i) memcpy(keys + i * KEY, c->batch[i].key, KEY);
  rerid_read_result* result = NULL;
  int rc = library_failure(c->api, "presence read", c->api->read_data(c->store, keys, c->pending, RERID_READ_PRESENCE, &result));
  const size_t found = rc ? 0 : c->api->read_result_len(result);
  for (size_t i = 0; i < c->pending && !rc; ++i) {
    const struct Wanted* w = &c->batch[i];
    int held = 0;
    uintptr_t length = 0;
    /* Results are matched by key and not by position, so neither their order nor gaps for absent
       keys matter. The loop stops at the match, which leaves length holding that entry's value. */
    for (size_t j = 0; j < found && !held && !rc; ++j) {
      uintptr_t key = 0;
      rc = library_failure(c->api, "presence result", c->api->read_result_get(result, j, &key, &length));
      held = !rc && memcmp((const void*)key, w->key, KEY) == 0;
    }
    ++c->checked;
    /* Keys from a list come with block -1 and no known length, so being present is enough for
       them. */
    if (held && (w->block < 0 || length == w->length)) {
      ++c->present;
      continue;
    }
    /* Only the first difference is printed; later ones show up in the counts alone. */
    if (!c->differs && !rc) {
      char hex[2 * KEY + 1];
      print_key(w->key, hex);
      if (!held && w->block < 0) printf("key %s missing from the store\n", hex);
      else if (!held) printf("block %lld missing from the store (key %s)\n", (long long)w->block, hex);
      else printf("block %lld stored with %lu bytes, its block has %u (key %s)\n", (long long)w->block,
                  (unsigned long)length, w->length, hex);
    }
    c->differs = 1;
  }
  c->api->read_result_free(result);
  c->pending = 0;
  return rc;
}

/* Copies the key, so the caller may reuse its buffer. There must be a free slot on entry, which
   holds because a full batch is flushed, and thereby emptied, before this returns. A key queued
   twice is checked and counted twice. */
static int want(struct Check* c, const uint8_t* key, int64_t block, uint32_t length) {
  struct Wanted* w = &c->batch[c->pending++];
  memcpy(w->key, key, KEY);
  w->block = block;
  w->length = length;
  return c->pending == BATCH ? flush_batch(c) : 0;
}

/* Hashes one block of the image and queues its digest. The last block may be short, and then only
   the bytes read are hashed and expected: an image of 100,000 bytes has block 0 with 65,536 bytes
   and block 1 with 34,464. */
static int want_block(struct Check* c, FILE* image, int64_t block, int only_nonzero) {
  static uint8_t data[BLOCK];
  if (fseeko(image, (off_t)block * BLOCK, SEEK_SET) != 0) return fail("image", strerror(errno));
  const size_t n = fread(data, 1, BLOCK, image);
  if (ferror(image)) return fail("image", strerror(errno));
  /* A listed block that does not exist is an error in the list, whereas the scan of a whole image
     simply has nothing to check there. */
  if (n == 0) return only_nonzero ? 0 : fail("block past the image's end", NULL);
  /* Applies to the whole-image scan only; a block named in the list is looked up even if it is all
     zeros. */
  if (only_nonzero) {
    size_t i = 0;
    while (i < n && data[i] == 0) ++i;
    if (i == n) return 0;
  }
  blake3_hasher h;
  uint8_t key[KEY];
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data, n);
  blake3_hasher_finalize(&h, key, KEY);
  return want(c, key, block, (uint32_t)n);
}

static int check_snapshot(struct Check* c, const struct Options* o) {
  FILE* image = fopen(o->snapshot, "rb");
  if (!image) return fail(o->snapshot, strerror(errno));
  int rc = 0;
  if (o->blocks) {
    FILE* list = fopen(o->blocks, "r");
    if (!list) rc = fail(o->blocks, strerror(errno));
    char line[64];
    while (!rc && list && fgets(line, sizeof line, list)) {
      char* end = NULL;
      errno = 0;
      const long long block = strtoll(line, &end, 10);
      /* Refuses lines without digits, including blank ones, as well as negative numbers, values
         strtoll reports as out of range and trailing text. Both "12\n" and "12\r\n" pass, as does
         a last line with no line end. */
      if (end == line || block < 0 || errno || (*end && *end != '\n' && *end != '\r')) {
        rc = fail(o->blocks, "a block number a line is expected");
      } else {
        rc = want_block(c, image, block, 0);
      }
    }
    if (list) fclose(list);
  } else {
    fseeko(image, 0, SEEK_END);
    /* Rounds up so that a short last block counts: (100,000 + 65,535) / 65,536 = 2. */
    const int64_t blocks = (ftello(image) + BLOCK - 1) / BLOCK;
    for (int64_t b = 0; b < blocks && !rc; ++b) rc = want_block(c, image, b, 1);
  }
  fclose(image);
  return rc;
}

static int check_keys(struct Check* c, const char* path) {
  FILE* list = fopen(path, "r");
  if (!list) return fail(path, strerror(errno));
  char line[4096];
  int rc = 0;
  while (!rc && fgets(line, sizeof line, list)) {
    uint8_t key[KEY];
    /* The run of hex digits must be exactly 64 long, so a 65th digit is refused. strchr also finds
       the terminating zero, which lets a last line without a newline through, and line[2 * KEY] is
       read only once the length is known. */
    int ok = strspn(line, "0123456789abcdefABCDEF") == 2 * KEY && strchr(" \t\r\n", line[2 * KEY]);
    for (int i = 0; ok && i < KEY; ++i) ok = sscanf(line + 2 * i, "%2hhx", &key[i]) == 1;
    rc = ok ? want(c, key, -1, 0) : fail(path, "a line does not start with a 64-digit hex key");
  }
  fclose(list);
  return rc;
}

static int parse(int argc, char** argv, struct Options* o) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
      fputs(kUsage, stdout);
      exit(0);
    }
    /* Picks the member the value goes to, so all options share the checks below. If an option is
       repeated, the last value counts. */
    const char** slot = !strcmp(a, "--store") ? &o->store : !strcmp(a, "--writer") ? &o->writer
                        : !strcmp(a, "--passphrase-file") ? &o->passphrase_file
                        : !strcmp(a, "--snapshot") ? &o->snapshot : !strcmp(a, "--blocks") ? &o->blocks
                        : !strcmp(a, "--keys") ? &o->keys : !strcmp(a, "--library") ? &o->library : NULL;
    if (!slot) return fail("unknown option (see --help)", a);
    if (i + 1 == argc) return fail("a value is wanted after", a);
    *slot = argv[++i];
  }
  if (!o->store || !o->writer || !o->passphrase_file) return fail("--store, --writer and --passphrase-file are wanted", NULL);
  /* The two negations are equal when both options are given or neither is, so this demands exactly
     one. */
  if (!o->snapshot == !o->keys) return fail("one of --snapshot and --keys is wanted", NULL);
  if (o->blocks && !o->snapshot) return fail("--blocks goes with --snapshot", NULL);
  return 0;
}

int main(int argc, char** argv) {
  struct Options o = {0};
  int rc = parse(argc, argv, &o);
  if (rc) return rc;
  char beside[4096];
  if (!o.library) {
    /* readlink adds no terminating zero, and the 16 bytes held back leave room for it and for
       "librerid.so", 12 bytes with its zero, which replaces the program's name after the last
       slash. */
    const ssize_t n = readlink("/proc/self/exe", beside, sizeof beside - 16);
    if (n <= 0) return fail("cannot find this program's folder", strerror(errno));
    beside[n] = '\0';
    strcpy(strrchr(beside, '/') + 1, "librerid.so");
    o.library = beside;
  }
  struct Api api;
  if ((rc = load_api(o.library, &api)) != 0) return rc;
  /* Being static, it starts zeroed, which gives the empty batch and the zero counters the checks
     rely on. */
  static struct Check c;
  c.api = &api;
  if ((rc = open_store(&api, &o, &c.store)) == 0) {
    rc = o.snapshot ? check_snapshot(&c, &o) : check_keys(&c, o.keys);
    /* Asks for the last, partly filled batch: of 300 keys, want has flushed 256 and 44 are left
       for this call. */
    if (!rc) rc = flush_batch(&c);
    /* The store is closed even after a failed check, and a failure while closing sets the exit
       status only if nothing failed earlier. */
    const int closed = library_failure(&api, "close the store", api.close(c.store));
    if (!rc) rc = closed;
  }
  if (!rc) {
    printf("blocks: %llu checked, %llu present with their lengths, %llu missing or different\n",
           (unsigned long long)c.checked, (unsigned long long)c.present,
           (unsigned long long)(c.checked - c.present));
    puts(c.differs ? "differs" : "identical");
    rc = c.differs ? 1 : 0;
  }
  /* Comes last because the functions in api point into the library and cannot be called once it is
     unloaded. */
  dlclose(api.handle);
  return rc;
}
