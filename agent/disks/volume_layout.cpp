/*
 * Compares volume keys character by character in lower case, so that "C:" and "c:" are one map
 * key.
 */
#include "agent/disks/volume_layout.h"

#include <algorithm>
#include <cctype>

namespace disk_manager {

bool VolumeKeyLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // tolower is undefined for negative values other than EOF, hence the casts from char.
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace disk_manager
