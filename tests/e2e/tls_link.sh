#!/usr/bin/env bash
# The TLS tunnel end to end: the test support server behind stunnel with certificates made here
# by the openssl command line, the way a vendor would deploy it, and the command-line client
# through it. Every refusal must fail with its own message and reach nothing of the server, and
# a capture of the tunnel must hold none of the request.
#
#   tls_link.sh SERVER CLIENT [wine TRUST_HELPER]
#
# With "wine", CLIENT is the Windows client run under Wine (the system's TLS stack) and
# TRUST_HELPER adds the test authority to the Wine prefix's trusted roots for the run.
set -euo pipefail
server=$(realpath "$1")
client=$(realpath "$2")
mode=${3:-native}
trust_helper=${4:+$(realpath "$4")}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [[ $mode == wine && -s $work/ca.der ]]; then
    timeout 120 "$root/scripts/wine-run" "$trust_helper" remove "$(winepath -w "$work/ca.der" 2>/dev/null)" \
      >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "tls_link ($mode): $*" >&2; exit 1; }
cd "$work"

# shellcheck source=tls_lib.sh
. "$here/tls_lib.sh"
make_certs

# --- The test support server and the client ---------------------------------------------------
"$server" --list-file "$root/demo/staff-list.txt" --port-file server.port \
  --callback '[SD]Kovács Anna=true' --record record.jsonl >server.log 2>&1 &
pids+=($!)
wait_file server.port
server_port=$(cat server.port)
: >record.jsonl

if [[ $mode == wine ]]; then
  trust_test_authority "$trust_helper"
  run_client() { timeout 120 "$root/scripts/wine-run" "$client" "$@"; }
else
  # OpenSSL takes the system's roots from here.
  run_client() { SSL_CERT_FILE="$work/ca.pem" timeout 60 "$client" "$@"; }
fi

# --- Working tunnel: list and notify with a matching pin; capture of the tunnel ---------------
stunnel_start good
relay_start "$tunnel_port" tunnel.capture
pin_good=$(sha good)
run_client --host localhost --port "$relay_port" --tls-pin "$pin_good" list >list.txt 2>list.err ||
  fail "list through the tunnel failed: $(cat list.err)"
cmp -s list.txt "$root/demo/staff-list.txt" || fail "the list differs"
password='Tls-Pw-7731'
out=$(run_client --host localhost --port "$relay_port" --tls-pin "$(sha expired)" \
  --tls-pin "$(sed 's/../&:/g; s/:$//' <<<"${pin_good^^}")" \
  notify '[SD]Kovács Anna' '987 654 321' "$password" 'CÉG-9' 2>&1) || fail "notify failed: $out"
[[ $out == accepted* ]] || fail "notify printed: $out"
grep -q "$password" record.jsonl || fail "the server did not receive the request: $(cat record.jsonl)"
# Without a pin the test authority (trusted for this run) and the host name decide.
run_client --host localhost --port "$tunnel_port" --tls list >list2.txt 2>list2.err ||
  fail "list with the system's roots failed: $(cat list2.err)"
stop "$relay_pid"
stop "$tunnel_pid"
[[ -s tunnel.capture ]] || fail "the capture is empty"
for secret in "$password" '987 654 321' 'Blowfish' 'NotifyCallback' 'Kov'; do
  grep -qaF "$secret" tunnel.capture && fail "the capture of the tunnel holds \"$secret\""
done
# The same capture without the tunnel shows the protocol (so the capture does see the traffic).
relay_start "$server_port" plain.capture
run_client --host localhost --port "$relay_port" list >/dev/null 2>plain.err ||
  fail "list without TLS failed: $(cat plain.err)"
stop "$relay_pid"
grep -qaF '{"Blowfish":{}}' plain.capture || fail "the capture does not see the plain protocol"

# --- Refusals: each with its own message, and nothing reaches the server ----------------------
: >record.jsonl
# expect_failure LABEL EXPECTED_MESSAGE CLIENT_ARGS...
expect_failure() {
  local label=$1 expected=$2 status
  shift 2
  set +e
  run_client "$@" list >"$label.out" 2>"$label.err"
  status=$?
  set -e
  [[ $status -eq 1 ]] || fail "$label: exit status $status, stderr: $(cat "$label.err")"
  [[ $(tr -d '\r' <"$label.err") == "$expected" ]] ||
    fail "$label: expected \"$expected\", got \"$(cat "$label.err")\""
  [[ ! -s $label.out ]] || fail "$label printed: $(cat "$label.out")"
}
cert_says() { echo "The certificate of the server at localhost:$1 $2; its SHA-256 is $3"; }

stunnel_start good
expect_failure wrong-pin \
  "$(cert_says "$tunnel_port" "matches none of the pinned SHA-256 values (ServerCertSHA256)" "$pin_good")" \
  --host localhost --port "$tunnel_port" --tls-pin "$(sha expired)"
stop "$tunnel_pid"

stunnel_start expired
expect_failure expired \
  "$(cert_says "$tunnel_port" "has expired or is not valid yet" "$(sha expired)")" \
  --host localhost --port "$tunnel_port" --tls
stop "$tunnel_pid"

stunnel_start otherhost
expect_failure other-host \
  "$(cert_says "$tunnel_port" "is made out to another host name" "$(sha otherhost)")" \
  --host localhost --port "$tunnel_port" --tls
stop "$tunnel_pid"

stunnel_start selfmade
expect_failure self-made \
  "$(cert_says "$tunnel_port" "was not issued by an authority this computer trusts" "$(sha selfmade)")" \
  --host localhost --port "$tunnel_port" --tls
stop "$tunnel_pid"

expect_failure plain-server \
  "The server at localhost:$server_port closed the connection without answering the TLS greeting; it may be a server without TLS" \
  --host localhost --port "$server_port" --tls

stunnel_start good
relay_start "$tunnel_port" cut.capture --cut 60
expect_failure closed-mid-handshake \
  "The server at localhost:$relay_port closed the connection during the TLS handshake" \
  --host localhost --port "$relay_port" --tls
stop "$relay_pid"
stop "$tunnel_pid"

[[ ! -s record.jsonl ]] || fail "a refused connection reached the server: $(cat record.jsonl)"

# --- Deadlines through the tunnel ------------------------------------------------------------
# A server behind the tunnel that sends its answers from STEP on 4 bytes every 500 ms: one
# deadline spans the whole step (the connect time-out: name resolution, TCP, the TLS handshake,
# the filter handshake and the connect answer; the reply time-out: one request's whole answer),
# so the client gives up after its 3 s however steadily the bytes come.
# expect_deadline LABEL STEP EXPECTED_MESSAGE (@ stands for the tunnel's host:port)
expect_deadline() {
  local label=$1 step=$2 expected=$3 plain_port trickler started elapsed_ms status
  "$server" --fault trickle --trickle "4:500:$step" --list '[SD]Alfa' \
    --port-file "$label.port" >"$label.server.log" 2>&1 &
  trickler=$!
  pids+=("$trickler")
  wait_file "$label.port"
  plain_port=$server_port
  server_port=$(cat "$label.port")
  stunnel_start good
  server_port=$plain_port
  started=$(date +%s%N)
  set +e
  run_client --host localhost --port "$tunnel_port" --tls-pin "$pin_good" --timeout 3000 list \
    >"$label.out" 2>"$label.err"
  status=$?
  set -e
  elapsed_ms=$((($(date +%s%N) - started) / 1000000))
  stop "$tunnel_pid"
  stop "$trickler"
  [[ $status -eq 1 ]] || fail "$label: exit status $status, stderr: $(cat "$label.err")"
  [[ $(tr -d '\r' <"$label.err") == "${expected//@/localhost:$tunnel_port}" ]] ||
    fail "$label: expected \"${expected//@/localhost:$tunnel_port}\", got \"$(cat "$label.err")\""
  ((elapsed_ms >= 3000 && elapsed_ms < 12000)) || fail "$label took $elapsed_ms ms"
}
expect_deadline trickled-connect connect \
  "Cannot connect to @: the server did not answer the connect request within the connect time-out of 3 s"
expect_deadline trickled-list execute \
  "The server at @ did not send its whole answer to the request to run TServerMethods.GetClientNameList within the reply time-out of 3 s"

echo "tls_link ($mode): passed"
