#!/usr/bin/env bash
# The command-line client against the test support server: usage errors exit with 2, the key is
# 8-bit text, credentials come from a file or standard input, a trickling server is given up on
# within the time-out, and server text reaches a terminal with its control characters escaped.
set -euo pipefail
server=$1
client=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "dsclient_cli: $*" >&2; exit 1; }

# Starts a server with the given options; sets $port.
start() {
  rm -f "$work/port"
  "$server" --port-file "$work/port" --record "$work/record.jsonl" "$@" >"$work/server.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
  port=$(cat "$work/port")
}

expect_status() {  # expected status, then the client's arguments
  local want=$1; shift
  set +e
  "$client" "$@" >"$work/out" 2>"$work/err" </dev/null
  local got=$?
  set -e
  [[ $got -eq $want ]] || fail "$* exited $got, not $want: $(cat "$work/err")"
}

latin1_key='0123456789abcdefghijklmnopqdé'  # 29 characters, the last beyond ASCII
start --key "$latin1_key" --list $'[SD]Kovács Anna\r\n[SM]\e[31mSzabó\a Éva\r\n' \
  --callback '[SD]Kovács Anna=true'

# Usage errors.
expect_status 2 --host 127.0.0.1 --port 70000 list
expect_status 2 --host 127.0.0.1 --port 12ab list
expect_status 2 --host 127.0.0.1 --port "$port" --timeout 0 list
expect_status 2 --host 127.0.0.1 --port "$port" --timeout soon list
expect_status 2 --host 127.0.0.1 --port "$port" --key 'kulcs€' list
grep -q 'U+20AC' "$work/err" || fail "the key error does not name the character: $(cat "$work/err")"
expect_status 2 --host 127.0.0.1 --port "$port" --key-file - --credentials-file - notify X

# The key as 8-bit text, from the command line and from a file.
expect_status 1 --host 127.0.0.1 --port "$port" --timeout 3000 list
expect_status 0 --host 127.0.0.1 --port "$port" --key "$latin1_key" list
cmp -s "$work/out" <(printf '[SD]Kovács Anna\r\n[SM]\e[31mSzabó\a Éva\r\n') ||
  fail "a list through a pipe is not the server's bytes: $(od -c "$work/out" | head)"
printf '%s\r\n' "$latin1_key" >"$work/key.txt"
expect_status 0 --host 127.0.0.1 --port "$port" --key-file "$work/key.txt" list

# On a terminal the escape and the bell are shown, not obeyed.
script -qec "'$client' --host 127.0.0.1 --port $port --key '$latin1_key' list" /dev/null \
  >"$work/tty.txt" </dev/null
grep -qF '[SM]\x1B[31mSzabó\x07 Éva' "$work/tty.txt" ||
  fail "the terminal got: $(od -c "$work/tty.txt" | head)"

# Credentials from a file and from standard input, never from the command line.
printf 'ID-FILE-123\r\npw-file\r\n' >"$work/credentials.txt"
expect_status 0 --host 127.0.0.1 --port "$port" --key "$latin1_key" \
  --credentials-file "$work/credentials.txt" notify '[SD]Kovács Anna' 'CÉG'
grep -qF 'TeamViewerID\":\"ID-FILE-123\",\"TeamViewerPassword\":\"pw-file\",\"FirmID\":\"C\\u00C9G\"' \
  "$work/record.jsonl" ||
  fail "the file's credentials did not arrive: $(grep -a NotifyCallback "$work/record.jsonl" | tail -1)"
printf 'ID-STDIN-9\npw-stdin\n' | "$client" --host 127.0.0.1 --port "$port" \
  --key "$latin1_key" --credentials-file - notify '[SD]Kovács Anna' >"$work/out" 2>&1 ||
  fail "notify from standard input failed: $(cat "$work/out")"
grep -qF 'TeamViewerID\":\"ID-STDIN-9\",\"TeamViewerPassword\":\"pw-stdin\"' "$work/record.jsonl" ||
  fail "the credentials from standard input did not arrive"

# 8 bytes every 400 ms: the client gives up once its 1 s are over, not when the trickle ends.
start --fault trickle --trickle 8:400 --list '[SD]Kovács Anna'
started=$(date +%s%N)
expect_status 1 --host 127.0.0.1 --port "$port" --timeout 1000 list
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
want="Cannot connect to 127.0.0.1:$port: the server did not answer the connect request within the connect time-out of 1 s"
[[ $(cat "$work/err") == "$want" ]] || fail "the trickle ended in: $(cat "$work/err")"
(( elapsed_ms >= 1000 && elapsed_ms < 2000 )) || fail "the trickle took $elapsed_ms ms"
echo "dsclient_cli: passed (the trickle failed after $elapsed_ms ms)"
