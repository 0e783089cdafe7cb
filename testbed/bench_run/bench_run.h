/* The benchmarks' shared command line and scratch folder. Usage: <program> [DIR] [MiB], DIR an
 * existing folder (default: $TMPDIR, else /tmp), MiB decimal digits from 1 to BENCH_MAX_MIB
 * (default 1024). "-h" or "--help" prints the usage and exits 0; a bad command line prints one line
 * and exits 2; any later failure prints one line "<program>: <cause>" and exits 1. The scratch
 * folder is removed on every way out: a normal exit, bench_fail, and SIGINT, SIGTERM or SIGHUP
 * (seen between blocks through bench_check). For the benchmark's main thread; C and C++ alike. */
#ifndef TESTBED_BENCH_RUN_BENCH_RUN_H
#define TESTBED_BENCH_RUN_BENCH_RUN_H

#ifdef __cplusplus
extern "C" {
#endif

#define BENCH_DEFAULT_MIB 1024ULL
#define BENCH_MAX_MIB (1024ULL * 1024ULL) /* 1 TiB */

struct bench_options {
  const char* dir;
  unsigned long long mib;
};

/* Parses the command line of `program`; `what` (one line) says what it measures in the usage. */
void bench_parse(int argc, char** argv, const char* program, const char* what, struct bench_options* out);

/* Checks that the folder has room for `needed_bytes`, makes the scratch folder
 * "<dir>/<prefix>-<pid>", arranges its removal and the signal handling, and returns its path. */
const char* bench_scratch(const struct bench_options* options, const char* prefix, unsigned long long needed_bytes);

/* Runs `cleanup` once on every way out, before the scratch folder is removed: for a benchmark whose
 * child processes must end with it (their files lie in the scratch folder). One function; a later
 * call replaces it. */
void bench_on_cleanup(void (*cleanup)(void));

/* Removes a folder and everything below it (a part of the scratch data no longer needed). */
void bench_remove_tree(const char* path);

/* After an interrupting signal: removes the scratch folder, says so and ends the process with that
 * signal. Called between blocks. */
void bench_check(void);

/* One line "<program>: <cause>" on standard error, the scratch folder removed, exit 1. */
void bench_fail(const char* format, ...) __attribute__((format(printf, 1, 2), noreturn));

#ifdef __cplusplus
}
#endif

#endif
