# Shared by the TLS end-to-end tests: certificates made with the openssl command line, stunnel
# in front of the test support server, and a capturing relay. Source it after setting work (a
# fresh folder) and pids (an array of the processes to stop at exit); define fail first.

wait_file() { for _ in $(seq 200); do [[ -s $1 ]] && return 0; sleep 0.05; done; fail "no $1"; }

# make_certs: in $work, a test authority (ca.pem, ca.der) and certificates for localhost
# (good), an expired one (expired), one for another host (otherhost) and a self-made one
# (selfmade), each NAME.pem with NAME.key; sha NAME prints a certificate's SHA-256.
make_certs() {
  (
    cd "$work"
    ossl() { openssl "$@" 2>>openssl.log || fail "openssl $1 failed: $(tail -3 openssl.log)"; }
    newkey() { ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
    # The authority signs with RSA. With an ECDSA authority, Wine now and then judged a valid
    # chain untrusted (twice in about fifteen runs; the cause is not established); with RSA it
    # has not happened since.
    ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca.key
    # A name of its own per run: a root store holds only one authority of a name for certain.
    ossl req -x509 -new -key ca.key -out ca.pem -days 30 \
      -subj "/CN=Tendrion Test Authority $(date +%s%N)" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    ossl x509 -in ca.pem -outform DER -out ca.der
    mkdir -p ca/new
    : >ca/index.txt
    echo 1000 >ca/serial
    cat >ca.cnf <<CNF
[ca]
default_ca = test
[test]
dir = $work/ca
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
certificate = $work/ca.pem
private_key = $work/ca.key
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
CNF
    # leaf NAME SAN START END: a certificate of the test authority
    leaf() {
      newkey "$1.key"
      ossl req -new -key "$1.key" -out "$1.csr" -subj "/CN=${2#DNS:}"
      printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
        "$2" >"$1.ext"
      ossl ca -batch -config ca.cnf -notext -in "$1.csr" -out "$1.pem" -extfile "$1.ext" \
        -startdate "$3" -enddate "$4"
    }
    now=$(date -u +%s)
    stamp() { date -u -d "@$(($now + $1))" +%Y%m%d%H%M%SZ; }
    leaf good DNS:localhost "$(stamp -86400)" "$(stamp $((20 * 86400)))"
    leaf expired DNS:localhost "$(stamp $((-40 * 86400)))" "$(stamp $((-10 * 86400)))"
    leaf otherhost DNS:other.example "$(stamp -86400)" "$(stamp $((20 * 86400)))"
    newkey selfmade.key
    ossl req -x509 -new -key selfmade.key -out selfmade.pem -days 20 -subj "/CN=localhost" \
      -addext "subjectAltName=DNS:localhost" -addext "extendedKeyUsage=serverAuth"
  )
}
sha() { openssl x509 -in "$work/$1.pem" -outform DER | sha256sum | cut -d' ' -f1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# stunnel_start NAME: stunnel with NAME.pem in front of the server; sets tunnel_port, tunnel_pid
stunnel_start() {
  local attempt
  for attempt in 1 2 3 4 5; do
    tunnel_port=$(free_port)
    cat >"stunnel-$1.conf" <<CONF
foreground = yes
pid =
debug = 5
[tendrion]
accept = 127.0.0.1:$tunnel_port
connect = 127.0.0.1:$server_port
cert = $work/$1.pem
key = $work/$1.key
CONF
    stunnel4 "stunnel-$1.conf" >"stunnel-$1.log" 2>&1 &
    tunnel_pid=$!
    pids+=("$tunnel_pid")
    for _ in $(seq 200); do
      grep -q 'Configuration successful' "stunnel-$1.log" && return 0
      kill -0 "$tunnel_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$tunnel_pid" 2>/dev/null || true
    wait "$tunnel_pid" 2>/dev/null || true
  done
  fail "stunnel does not start: $(tail -5 "stunnel-$1.log")"
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# relay_start TARGET_PORT CAPTURE [--cut N]: sets relay_port, relay_pid
relay_start() {
  rm -f relay.port
  python3 "$here/tls_relay.py" relay.port "$@" &
  relay_pid=$!
  pids+=("$relay_pid")
  wait_file relay.port
  relay_port=$(cat relay.port)
}


# trust_test_authority HELPER: makes the test authority trusted in the Wine prefix and waits until
# a chain built for it says so.
trust_test_authority() {
  local ca
  ca=$(winepath -w "$work/ca.der" 2>/dev/null) || fail "winepath failed for $work/ca.der"
  timeout 120 "$root/scripts/wine-run" "$1" add "$ca" >trust.log 2>&1 ||
    fail "cannot trust the test authority: $(cat trust.log)"
  for _ in $(seq 20); do
    timeout 120 "$root/scripts/wine-run" "$1" check "$ca" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  fail "the test authority does not become trusted"
}
