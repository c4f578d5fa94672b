#!/usr/bin/env bash
# The whole suite on a fresh Debian 12 machine: installs what is missing, builds
# both trees, runs the native unit tests, then the Windows tests under Wine.
#
# As root the tests run in a private network namespace (loopback only): nothing
# outside can answer on the fixed ports the program uses, nothing inside can
# reach the network, and the cases that rearrange addresses run instead of
# being skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != --tests-only ]; then
  [ "$(id -u)" = 0 ] && bash "$root/tools/setup.sh"
  bash "$root/tools/build.sh"
  if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    exec unshare -n bash -c 'ip link set lo up && exec bash "$0" --tests-only' "$root/tools/test.sh"
  fi
  echo "test.sh: no private network namespace (not root); the tests share this machine's network" >&2
fi

source "$root/tools/wine-env.sh"
trap wine_down EXIT
wine_up

status=0
bash "$root/tools/check_format.sh" || status=1
(cd "$root/build/native" && ctest --output-on-failure -j "$(nproc)" </dev/null) || status=1
# Wine tests run one at a time: GUI tests share the display and the service ports.
# A failure is never retried here; tools/wine-test.sh starts a test program once
# more only when Wine did not start it at all.
(cd "$root/build/windows" && ctest --output-on-failure --timeout 600 </dev/null) || status=1
exit $status
