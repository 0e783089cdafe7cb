// make-test-pki <folder>: writes the standard test certificate set (see test_pki.h) into the folder.
#include <cstdio>
#include <exception>

#include "test_pki.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-test-pki <folder>\n");
    return 2;
  }
  try {
    testbed::TestPki::Create(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-test-pki: %s\n", e.what());
    return 1;
  }
  return 0;
}
