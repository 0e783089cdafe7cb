// Seeds of the work item target: scripts as an operator writes them (no program of the product writes
// one): an agent configuration update, each migration mode, and a record of a type scripts may not
// carry.
#include "fuzz/support/fuzz_support.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  sink.Add("configuration-update",
           "#NEWITEM\n1\njob-1\n--server=appliance.local\n--use-zirovad=true\n--local-cache-path=\\\\nas\\cache\n"
           "--local-cache-user-name=backup\r\n--local-cache-password=secret\n");
  sink.Add("migrations", "#NEWITEM\n4\nm-1\n--migration-mode=APPLIANCE_TO_D2C\n--server=cloud.example.com\n--perm-id=p-1\n"
                         "#NEWITEM\n4\nm-2\n--migration-mode=D2C_TO_APPLIANCE\n--server=192.168.1.10\n"
                         "#NEWITEM\n4\nm-3\n--migration-mode=MIGRATION\n--server=10.0.0.7\n");
  sink.Add("odd-types", "# a comment\n  +2x\nu\n#NEWITEM\n5\nv\nno equals sign\n");
}
