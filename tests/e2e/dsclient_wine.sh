#!/usr/bin/env bash
# The Windows command-line client under Wine against the native test support server: the staff
# list arrives whole, a request is accepted, a refused one fails with the server's verdict.
set -euo pipefail
server=$1
client=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

"$server" --list-file "$root/demo/staff-list.txt" --port-file "$work/port" \
  --callback '[SD]Kovács Anna=true' --callback '[SM]Szabó Éva=false:true' \
  --record "$work/record.jsonl" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")

fail() { echo "dsclient_wine: $*" >&2; exit 1; }
run() { timeout 120 "$root/scripts/wine-run" "$client" --host 127.0.0.1 --port "$port" "$@"; }

run list >"$work/list.txt" 2>"$work/list.err" || fail "list failed: $(cat "$work/list.err")"
cmp -s "$work/list.txt" "$root/demo/staff-list.txt" || fail "the list differs: $(od -c "$work/list.txt" | head)"

out=$(run notify '[SD]Kovács Anna' '123 456 789' 'pw1' 'CÉG-1' 2>&1) || fail "notify failed: $out"
[[ $out == accepted* ]] || fail "notify printed: $out"
grep -q 'Kovács Anna' "$work/record.jsonl" || fail "the server did not record the client id"

set +e
out=$(run notify '[SM]Szabó Éva' '1' 'pw' 2>&1)
status=$?
set -e
[[ $status -eq 1 && $out == *"NotifyCallback error"* ]] || fail "refusal: status $status, output $out"
echo "dsclient_wine: passed"
