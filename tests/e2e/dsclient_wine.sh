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

# Usage errors exit with 2; credentials can come from a file.
set +e
run --port-is-not-an-option list >/dev/null 2>&1
status=$?
set -e
[[ $status -eq 2 ]] || fail "an unknown option exited $status"
printf 'ID-FILE-1\r\npw-file\r\n' >"$work/credentials.txt"
out=$(run --credentials-file "$(winepath -w "$work/credentials.txt" 2>/dev/null || echo "Z:$work/credentials.txt")" \
  notify '[SD]Kovács Anna' 2>&1) || fail "notify with a credentials file failed: $out"
grep -q 'ID-FILE-1' "$work/record.jsonl" || fail "the file's identifier did not arrive"

# 8 bytes every 400 ms: given up on after the 1 s time-out. Wine's start adds to the wall time,
# by seconds when its server has to start again, so the bound here is loose; the link tests time
# the deadlines themselves.
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
rm -f "$work/port"
"$server" --fault trickle --trickle 8:400 --list '[SD]A' --port-file "$work/port" \
  >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")
started=$(date +%s%N)
set +e
out=$(run --timeout 1000 list 2>&1)
status=$?
set -e
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
out=${out%$'\r'}  # the console's line end
want="Cannot connect to 127.0.0.1:$port: the server did not answer the connect request within the connect time-out of 1 s"
[[ $status -eq 1 && $out == "$want" ]] || fail "the trickle: status $status, output $out"
(( elapsed_ms < 8000 )) || fail "the trickle took $elapsed_ms ms"
echo "dsclient_wine: passed (the trickle failed after $elapsed_ms ms including Wine's start)"
