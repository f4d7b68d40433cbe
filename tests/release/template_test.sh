#!/usr/bin/env bash
# The portable zip's ini template lists every key of the README's settings table and every key
# the MSI writes, each once, commented out so that a missing key keeps meaning the default.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "template_test: $*" >&2; exit 1; }
template=$root/packaging/TendrionHost.ini.in

grep -q '^\[TendrionHost\]$' "$template" || fail "no [TendrionHost] section"
active=$(grep -E '^[A-Za-z0-9]+=' "$template" || true)
[[ -z $active ]] || fail "keys that are not commented out: $active"
listed=$(sed -n 's/^;\([A-Za-z0-9]*\)=.*/\1/p' "$template" | sort)
duplicates=$(uniq -d <<<"$listed")
[[ -z $duplicates ]] || fail "listed more than once: $duplicates"

# The README's settings table: the rows between "## Settings" and the next heading.
readme_keys=$(awk '/^## Settings/ { on = 1; next } /^## / { on = 0 } on' "$root/README.md" |
  sed -n 's/^| `\([A-Za-z0-9]*\)` |.*/\1/p' | sort -u)
[[ -n $readme_keys ]] || fail "no keys found in the README's settings table"
msi_keys=$(sed -n 's/^  "[A-Z0-9]* \([A-Za-z0-9]*\)"$/\1/p' "$root/packaging/build-msi" | sort -u)
[[ $(wc -l <<<"$msi_keys") -eq 8 ]] || fail "the MSI's keys were not found: $msi_keys"
missing=$(comm -23 <(printf '%s\n' "$readme_keys" "$msi_keys" | sort -u) <(printf '%s\n' "$listed"))
[[ -z $missing ]] || fail "keys missing from the template: $missing"
echo "template_test: passed"
