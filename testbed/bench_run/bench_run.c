/* Reads a benchmark's command line, makes one scratch folder and removes it when the process ends.
   A run calls bench_parse, then bench_scratch, then bench_check between blocks. Normal exit,
   bench_fail and bench_check all meet in remove_scratch, which clears its shared state so that a
   second call does nothing. The signal handler only stores the number; bench_check does the
   removal outside it. The macro must precede the includes, as it makes nftw visible. */
#define _XOPEN_SOURCE 700
#include "testbed/bench_run/bench_run.h"

#include <errno.h>
#include <ftw.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

static const char* g_program = "bench";
static char g_scratch[4096]; /* empty until made */
static volatile sig_atomic_t g_signal;

static void usage(FILE* to, const char* what) {
  fprintf(to,
          "usage: %s [DIR] [MiB]\n"
          "%s\n"
          "DIR: an existing folder for the scratch data (default: $TMPDIR, else /tmp), which is removed\n"
          "afterwards, also when the run fails or is interrupted. MiB: how much to write, %llu to %llu\n"
          "(default %llu). Exit code 0 after the run, 1 on a failure, 2 for a bad command line.\n",
          g_program, what, 1ULL, BENCH_MAX_MIB, BENCH_DEFAULT_MIB);
}

static void bad_command_line(const char* what, const char* value) {
  fprintf(stderr, "%s: %s: %s (see %s --help)\n", g_program, what, value, g_program);
  exit(2);
}

/* Whole decimal digits within [1, BENCH_MAX_MIB]; 0 when the text is none. */
static unsigned long long parse_mib(const char* text) {
  unsigned long long value = 0;
  if (*text == '\0') return 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return 0;
    value = value * 10 + (unsigned long long)(*c - '0');
    /* Tested after each digit, so the value cannot wrap however long the text is: 1048576 passes
       and 1048577 is refused. */
    if (value > BENCH_MAX_MIB) return 0;
  }
  return value;
}

void bench_parse(int argc, char** argv, const char* program, const char* what, struct bench_options* out) {
  g_program = program;
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    usage(stdout, what);
    exit(0);
  }
  if (argc > 3) bad_command_line("unexpected argument", argv[3]);
  const char* tmp = getenv("TMPDIR");
  /* An empty TMPDIR counts as unset. */
  out->dir = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  out->mib = BENCH_DEFAULT_MIB;
  if (argc > 2) {
    out->mib = parse_mib(argv[2]);
    if (out->mib == 0) {
      char what[64];
      snprintf(what, sizeof what, "not a size in MiB from 1 to %llu", BENCH_MAX_MIB);
      bad_command_line(what, argv[2]);
    }
  }
  struct stat st;
  /* Tested before stat, so a mistyped option is reported as one; a folder whose name starts with
     '-' has to be given as "./-name". */
  if (out->dir[0] == '-') bad_command_line("unknown option", out->dir);
  if (stat(out->dir, &st) != 0 || !S_ISDIR(st.st_mode)) bad_command_line("not a folder", out->dir);
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  /* An entry that is already gone counts as removed; any other failure stops the walk. */
  return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

/* FTW_DEPTH visits contents before their folder, which remove() needs empty. FTW_PHYS does not
   follow symbolic links, so a link is removed and its target stays. */
void bench_remove_tree(const char* path) { nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

static void (*g_cleanup)(void);

void bench_on_cleanup(void (*cleanup)(void)) { g_cleanup = cleanup; }

static void remove_scratch(void) {
  void (*cleanup)(void) = g_cleanup;
  g_cleanup = NULL; /* once, also when the cleanup itself fails */
  if (cleanup) cleanup();
  if (g_scratch[0] == '\0') return;
  bench_remove_tree(g_scratch);
  g_scratch[0] = '\0';
}

static void on_signal(int sig) { g_signal = sig; }

void bench_check(void) {
  const int sig = g_signal;
  if (sig == 0) return;
  remove_scratch();
  fprintf(stderr, "%s: interrupted; the scratch data was removed\n", g_program);
  /* Restoring the default action and raising the signal again lets the parent see a death by
     signal. That skips the atexit handler, so the folder is removed above; _exit remains for when
     raise returns. */
  signal(sig, SIG_DFL);
  raise(sig);
  _exit(128 + sig);
}

void bench_fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "%s: ", g_program);
  /* Printed before the removal, because an argument may point to the scratch path, which
     remove_scratch empties. */
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  remove_scratch();
  exit(1);
}

const char* bench_scratch(const struct bench_options* options, const char* prefix, unsigned long long needed_bytes) {
  struct statvfs fs;
  if (statvfs(options->dir, &fs) != 0) bench_fail("cannot read the free space of %s: %s", options->dir, strerror(errno));
  const unsigned long long free_bytes = (unsigned long long)fs.f_bavail * fs.f_frsize;
  const unsigned long long mib = 1024ULL * 1024ULL;
  /* The message rounds the need up and the free space down, so a shortage below one MiB still
     shows two different numbers. */
  if (free_bytes < needed_bytes)
    bench_fail("%llu MiB need %llu MiB free in %s, which has %llu MiB", options->mib, (needed_bytes + mib - 1) / mib,
               options->dir, free_bytes / mib);

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  /* Interrupted system calls resume where they can, so the benchmark learns of the signal at its
     next bench_check. */
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGHUP, &action, NULL);
  atexit(remove_scratch);

  char path[sizeof g_scratch];
  if ((size_t)snprintf(path, sizeof path, "%s/%s-%ld", options->dir, prefix, (long)getpid()) >= sizeof path)
    bench_fail("the folder name %s is too long", options->dir);
  if (mkdir(path, 0755) != 0) bench_fail("cannot make %s: %s", path, strerror(errno));
  /* Recorded only after mkdir succeeded: if the folder already existed, bench_fail finds g_scratch
     empty and leaves that folder alone. */
  memcpy(g_scratch, path, sizeof path);
  return g_scratch;
}
