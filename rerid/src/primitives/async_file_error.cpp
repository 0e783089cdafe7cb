/*
 * Unwraps nested asynchronous file errors to tell whether a missing file is the cause.
 */
#include "primitives/async_file_error.h"

namespace rerid::db::async_file {

bool AsyncWriterError::is_not_found(const AsyncWriterError& e) {
  const AsyncWriterError* cur = &e;
  while (cur->kind() == Kind::NestedError || cur->kind() == Kind::ReadNestedError ||
         cur->kind() == Kind::WriteNestedError) {
    cur = static_cast<const AsyncWriterError*>(cur->nested_source());
  }
  switch (cur->kind()) {
    case Kind::GeneralIOError:
    case Kind::ReadIOError:
    case Kind::WriteIOError: return cur->io_source()->is_not_found();
    // A failed reopen ends here too, although its source is an I/O error.
    default: return false;
  }
}

}  // namespace rerid::db::async_file
