/* What the C test programs share: librerid.so loaded with dlopen only (as the agent loads it),
 * symbols looked up by name with the prototypes of capi/rerid.h, and counted checks. For one
 * translation unit per program; not thread-safe. */
#ifndef RERID_TESTS_CAPI_DL_H
#define RERID_TESTS_CAPI_DL_H

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "capi/rerid.h"

static int failures = 0;
#define CHECK(cond)                                                             \
  do {                                                                          \
    if (!(cond)) {                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);  \
      ++failures;                                                               \
    }                                                                           \
  } while (0)

static void* lib;

/* Exits with 2 when the library cannot be loaded. */
static void load_library(const char* path) {
  lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    exit(2);
  }
}

/* A missing symbol ends the program with 2, as a missing export fails the agent's load. */
static void* sym(const char* name) {
  void* p = dlsym(lib, name);
  if (!p) {
    fprintf(stderr, "missing symbol %s\n", name);
    exit(2);
  }
  return p;
}

/* FN(rerid_flush) declares p_rerid_flush with the header's prototype. */
#define FN(name) __typeof__(&name) p_##name = (__typeof__(&name))sym(#name)

/* The exit code of a program that ran its checks. */
static int finish(void) {
  dlclose(lib);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}

#endif
