// The other process of DBOpen.SecondOwnerOfAWriterIsRefusedInAnotherProcess, started by it while
// it holds the store at argv[1] open: tries the store three ways and prints each outcome on a line
// of its own (own writer, read-only, writer "other"), "ok" or the error chain without newlines.
// A program of its own, so the test list holds no case that only another case can run.
#include <algorithm>
#include <cstdio>
#include <string>

#include "db/db.h"
#include "util/error_chain.h"

namespace {

std::string outcome(const char* root, const std::string& writer_id, bool read_only) {
  rerid::db::DBOptions options;
  options.read_only = read_only;
  rerid::db::DBBuilder b;
  b.path(root);
  b.settings(options);
  b.writer_id = writer_id;
  auto r = rerid::db::DB::open(b);
  std::string text = r.ok() ? std::string("ok") : rerid::util::render_error_chain(r.error(), false);
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <store root held open by the caller>\n", argv[0]);
    return 2;
  }
  const std::string own = rerid::db::DBBuilder().writer_id;
  std::printf("%s\n%s\n%s\n", outcome(argv[1], own, false).c_str(), outcome(argv[1], own, true).c_str(),
              outcome(argv[1], "other", false).c_str());
  return 0;
}
