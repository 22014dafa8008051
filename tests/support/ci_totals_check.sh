#!/usr/bin/env bash
# The closing line of .ci/run counts a sample log right: 40 ctest suites of
# two builds with two failed, one fuzz target crashed, one end-to-end run
# failed, and a package part with two problems counted once.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
got="$("$here/../../.ci/totals" "$here/ci_sample.log")"
if [[ "$got" != "44 5" ]]; then
  echo "ci totals: '$got' for the sample log, not '44 5' (passed, failed)"
  exit 1
fi
echo "ci totals: 44 passed, 5 failed, as the sample log holds"
