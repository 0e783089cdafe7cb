/*
 * Answers for a part of the store that would not read: whether it might still hold a key, and
 * store errors that name the part and carry its failure as their cause.
 */
#include "db/unreadable.h"

#include "primitives/debug_text.h"
#include "records/index_kinds.h"

namespace rerid::db {

bool UnreadablePart::may_hold(const Key32& key) const {
  // With no filter nothing can be ruled out.
  return !filter || index_kinds::pindex_may_contain(*filter, key);
}

std::string UnreadablePart::describe() const { return kind + " " + util::display_path(path) + " could not be read"; }

ReridError unreadable_error(std::string op, const UnreadablePart& part, std::string_view more) {
  return ReridError::other_error(std::move(op), part.describe() + std::string(more), util::any_cause(part.failure));
}

ReridError block_in_unreadable_part(const UnreadablePart& part) {
  return unreadable_error("read block", part, " and may hold the block");
}

}  // namespace rerid::db
