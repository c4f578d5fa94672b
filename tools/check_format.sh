#!/usr/bin/env bash
# Fails when a C or C++ source differs from what clang-format (Debian's) makes
# of it under the repository's .clang-format. `--fix` formats them in place.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/clang-format.$$; then
  grep -oE '^[^:]+:[0-9]+:[0-9]+: error' /tmp/clang-format.$$ | cut -d: -f1 | sort -u | sed 's/^/format differs: /' >&2
  rm -f /tmp/clang-format.$$
  echo "check_format: run tools/check_format.sh --fix" >&2
  exit 1
fi
rm -f /tmp/clang-format.$$
