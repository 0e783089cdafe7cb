// UnreadablePart: a part of the store (a writer, superchunk or chunk directory) that a scan, a
// lookup or a walk could not read, with the failure. Its holder keeps it until the next scan, so
// that a key the part may hold is answered with an error naming the part instead of "absent", and a
// walk can say what it left out. Copyable value; copies share the failure. No locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "primitives/engine_errors.h"
#include "primitives/store_error.h"
#include "records/pindex.h"
#include "util/file_ops.h"

namespace rerid::db {

struct UnreadablePart {
  // "writer", "superchunk" or "chunk".
  std::string kind;
  util::path path;
  util::SharedError failure;
  // A chunk's own presence index when it still reads: a key it rules out is not in the part.
  std::optional<PIndex> filter;

  // False only when the key is certainly not in the part.
  bool may_hold(const Key32& key) const;
  // "<kind> <path> could not be read".
  std::string describe() const;
};

// The part's failure as a store error of operation `op`: the reason is describe() followed by
// `more`, the cause the part's failure.
ReridError unreadable_error(std::string op, const UnreadablePart& part, std::string_view more = {});
// The answer for a key found nowhere readable that `part` may hold.
ReridError block_in_unreadable_part(const UnreadablePart& part);

}  // namespace rerid::db
