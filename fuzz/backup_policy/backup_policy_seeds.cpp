// Seeds of the backup policy target: policy texts written with picojson, the JSON library the agent
// reads them with (throttling limits and a schedule type; limits past 32 bits and of other types).
#include <picojson.h>

#include "fuzz/support/fuzz_support.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  picojson::object policy;
  policy["disk"] = picojson::value(40.0);
  policy["disk_full"] = picojson::value(120.5);
  policy["network"] = picojson::value(100.0);
  policy["backup_hours"] = picojson::value("business");
  sink.Add("throttling", picojson::value(policy).serialize());
  policy["disk"] = picojson::value(-3e12);
  policy["disk_full"] = picojson::value("fast");
  policy["network"] = picojson::value(true);
  policy.erase("backup_hours");
  sink.Add("odd-limits", picojson::value(policy).serialize(true));
}
