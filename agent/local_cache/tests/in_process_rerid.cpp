// The table of the C layer linked into the test program itself (rerid_c.cpp over rerid_capi), so a
// test can give the store engine its own file operations.
#include "recording_rerid.h"

namespace lc_test {

const ReridApi& InProcessRerid() {
  static const ReridApi api = [] {
    ReridApi table;
#define VODUZO_RERID_LINKED(name) table.name = &::rerid_##name;
    VODUZO_RERID_FUNCTIONS(VODUZO_RERID_LINKED)
#undef VODUZO_RERID_LINKED
    return table;
  }();
  return api;
}

}  // namespace lc_test
