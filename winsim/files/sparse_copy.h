// Whole-file copies that take no more room than their data: a reflink (FICLONE) where the file
// system shares extents, else a copy that writes only the source's data runs that are not all
// zeros and leaves holes elsewhere. Stateless; safe from any thread while the source stays still.
#pragma once

#include <filesystem>

namespace winsim {

// Makes (or replaces) `to` with the bytes of `from`. 0, or the errno of the first failure (EIO for a
// source that ended early); a failed copy may leave a partial `to` behind.
int CopyFileSparse(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace winsim
