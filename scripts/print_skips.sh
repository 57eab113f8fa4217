#!/usr/bin/env bash
# Lists the tests of the last ctest run in a build tree that were skipped, each with its reason, so
# that a green run also shows what it did not test (for example the fault suites of the sanitizer
# build, or the device-mapper test on a kernel without device-mapper).
# Usage: scripts/print_skips.sh BUILD_DIR
log=${1:?usage: print_skips.sh BUILD_DIR}/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); sub(/  #.*/, "", name);
                                reason = ""; last = ""; grab = 0; skipped = 0; inout = 0; next }
  /^Output:$/ { inout = 1; next }
  /^<end of output>$/ { inout = 0; next }
  inout && grab { reason = $0; grab = 0 }
  inout && /: Skipped$/ { grab = 1 }
  inout && /^\[  SKIPPED \] / { skipped = 1 }
  inout && NF && !/^\[/ && !/^Running main/ && !/^Note: / { last = $0 }
  /^Test Skipped|^Skip regular expression found|^Test Pass Reason:/ { }
  /^Test Skipped/ { skipped = 1 }
  /time elapsed:/ && name != "" {
    if (skipped) { n++; printf "  skipped: %s -- %s\n", name, reason != "" ? reason : last }
    name = ""
  }
  END { if (n) printf "%d test(s) skipped; the reasons above say what this run did not test\n", n }
' "$log"
