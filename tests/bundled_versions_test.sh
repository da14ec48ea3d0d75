#!/usr/bin/env bash
# The README's table of bundled libraries names, for every shipping target,
# exactly the versions that scripts/build-deps pins: the source package
# version in the second column, its upstream version in each target's.
# Usage: tests/bundled_versions_test.sh [source-dir]
set -euo pipefail
# The table names what ships: not an OpenSSL tried in the pin's place.
unset VEXLOR_OPENSSL_PIN
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
readme=$root/README.md
table=$(sed -n '/<!-- bundled-versions: begin -->/,/<!-- bundled-versions: end -->/p' "$readme" |
  grep '^| [a-zA-Z]' | tail -n +2)
[ -n "$table" ] || { echo "no bundled-versions table in $readme" >&2; exit 1; }

bad=0
rows=0
while read -r package version; do
  rows=$((rows + 1))
  upstream=${version%%-*}
  row=$(grep -F "| $package $version |" <<< "$table" || true)
  if [ -z "$row" ]; then
    echo "README: no row for the pinned $package $version" >&2
    bad=$((bad + 1))
    continue
  fi
  # The cells after the first two: one per target, each the upstream version.
  IFS='|' read -r -a cells <<< "$row"
  targets=0
  for ((i = 3; i < ${#cells[@]}; i++)); do
    cell=$(xargs <<< "${cells[i]}")
    [ -n "$cell" ] || continue
    targets=$((targets + 1))
    if [ "$cell" != "$upstream" ]; then
      echo "README: $package is $cell for a target; the pin is $upstream ($version)" >&2
      bad=$((bad + 1))
    fi
  done
  [ "$targets" -eq 3 ] || { echo "README: $package has $targets targets, not 3" >&2; bad=$((bad + 1)); }
done < <("$root/scripts/build-deps" --pins)

listed=$(wc -l <<< "$table")
[ "$listed" -eq "$rows" ] || { echo "README lists $listed libraries; $rows are pinned" >&2; bad=$((bad + 1)); }
[ "$bad" -eq 0 ] || exit 1
echo "the README's table matches the $rows pinned sources"
