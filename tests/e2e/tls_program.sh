#!/usr/bin/env bash
# The program itself through the TLS tunnel under Wine: stunnel with a test certificate in front
# of the test support server; the program's TLS tests (ui_tests.exe, TlsProgramTest) learn the
# ports and pins from the environment. The refusals run first and must reach nothing of the
# server.
#
#   tls_program.sh SERVER UI_TESTS_EXE TRUST_HELPER
#
# TRUST_HELPER adds the test authority to the Wine prefix's trusted roots for the run, so that
# an expired certificate and one for another host are refused for that reason alone.
set -euo pipefail
server=$(realpath "$1")
ui_tests=$(realpath "$2")
trust_helper=$(realpath "$3")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [[ -s $work/ca.der ]]; then
    timeout 120 "$root/scripts/wine-run" "$trust_helper" remove "$(winepath -w "$work/ca.der" 2>/dev/null)" \
      >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "tls_program: $*" >&2; exit 1; }
cd "$work"
# shellcheck source=tls_lib.sh
. "$here/tls_lib.sh"
make_certs

printf '[SD]Alfa\r\n[HM]Béta\r\n' >list.txt
"$server" --list-file list.txt --port-file server.port --record record.jsonl \
  --callback '[SD]Alfa=true' >server.log 2>&1 &
pids+=($!)
wait_file server.port
server_port=$(cat server.port)
: >record.jsonl
trust_test_authority "$trust_helper"
# A tunnel for each refused certificate, and one that hangs up in the handshake.
for name in expired otherhost selfmade; do
  stunnel_start "$name"
  export "TENDRION_TLS_${name^^}_PORT=$tunnel_port"
  export "TENDRION_TLS_${name^^}_PIN=$(sha "$name")"
done
stunnel_start good
relay_start "$tunnel_port" cut.capture --cut 60
export TENDRION_TLS_CUT_PORT=$relay_port

export TENDRION_TLS_PORT=$tunnel_port
export TENDRION_TLS_PLAIN_PORT=$server_port
TENDRION_TLS_PIN=$(sha good)
TENDRION_TLS_OTHER_PIN=$(sha selfmade)
export TENDRION_TLS_PIN TENDRION_TLS_OTHER_PIN
run_tests() {
  timeout 300 "$root/scripts/wine-run" "$ui_tests" --gtest_filter="$1" >"$2" 2>&1 ||
    fail "$1: $(tail -30 "$2")"
  grep -q '\[  PASSED  \] 1 test' "$2" || fail "$1 did not run: $(tail -30 "$2")"
  ! grep -q 'SKIPPED' "$2" || fail "$1 was skipped: $(tail -30 "$2")"
}
run_tests 'TlsProgramTest.Refusals*' refusals.log
[[ ! -s record.jsonl ]] || fail "a refused connection reached the server: $(cat record.jsonl)"
run_tests 'TlsProgramTest.MatchingPin*' matching.log
grep -q 'GetClientNameList' record.jsonl || fail "the server did not record the list request"

# The request through a capturing relay in front of stunnel: the server gets the password, the
# capture holds none of it.
relay_start "$tunnel_port" tunnel.capture
export TENDRION_TLS_RELAY_PORT=$relay_port
export TENDRION_TLS_PASSWORD='Tls-Pw-4411'
run_tests 'TlsProgramTest.RequestGoes*' request.log
grep -F '"DSAdmin.NotifyCallback"' record.jsonl | grep -qF "$TENDRION_TLS_PASSWORD" ||
  fail "the server did not receive the request: $(cat record.jsonl)"
[[ -s tunnel.capture ]] || fail "the capture is empty"
for secret in "$TENDRION_TLS_PASSWORD" '123456789' 'Blowfish' 'NotifyCallback' 'Alfa'; do
  grep -qaF "$secret" tunnel.capture && fail "the capture of the tunnel holds \"$secret\""
done
echo "tls_program: passed"
