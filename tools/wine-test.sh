#!/usr/bin/env bash
# Runs one Windows test program under the project's Wine harness (the CTest
# emulator). Now and then Wine fails to start a program at all: it ends at once
# with a failure code and prints nothing, not even a test program's first line.
# That one case, and only it, is started once more; any run that printed
# something stands as it is, so a real failure is never retried away.
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for attempt in 1 2; do
  wine "$@" 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  if ((status == 0)) || [ -s "$out" ] || ((attempt == 2)); then
    exit "$status"
  fi
  echo "wine-test: Wine did not start $1 (exit $status, no output); starting it once more" >&2
done
