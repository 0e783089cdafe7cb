/*
 * Follows a chain of nested util errors to its innermost variant and classifies that one as
 * not-found.
 */
#include "primitives/util_error.h"

namespace rerid::util {

bool UtilError::is_not_found(const UtilError& e) {
  const UtilError* cur = &e;
  while (cur->kind() == Kind::UtilNestedError) cur = static_cast<const UtilError*>(cur->nested_source());
  return cur->kind() == Kind::IOError && cur->io_source()->is_not_found();
}

}  // namespace rerid::util
