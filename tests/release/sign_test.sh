#!/usr/bin/env bash
# Signing with packaging/sign and a throwaway certificate made here: a test CA and a
# code-signing certificate it issued, given once as PKCS#12 and once as PEM with an encrypted
# key. osslsigncode accepts the signed program and MSI, refuses them altered, and apart from the
# signature their contents are the unsigned ones. The thumbprint printed is the certificate's.
#
#   sign_test.sh TENDRIONHOST_EXE
set -euo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "sign_test: $*" >&2; exit 1; }
sign() { "$root/packaging/sign" "$@"; }

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Throwaway test CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr \
  -subj "/CN=Throwaway test signer" >/dev/null 2>&1
printf 'extendedKeyUsage=codeSigning\nkeyUsage=critical,digitalSignature\n' >ext.cnf
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile ext.cnf -out signer.pem >/dev/null 2>&1
password='próba jelszó 42'
openssl pkcs12 -export -in signer.pem -inkey signer.key -certfile ca.pem -out signer.p12 \
  -passout "pass:$password"
cat signer.pem ca.pem >chain.pem
openssl pkey -in signer.key -aes256 -passout "pass:$password" -out signer-encrypted.key
expected=$(openssl x509 -in signer.pem -noout -fingerprint -sha256 | sed 's/.*=//; s/://g')

version=$(sed -n 's/^project(TendrionHost VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
python3 "$root/packaging/render.py" --bom "$root/packaging/OLVASSEL.txt.in" OLVASSEL.txt "VERSION=$version"
"$root/packaging/build-msi" "$version" "$exe" OLVASSEL.txt unsigned.msi
cp "$exe" unsigned.exe
cp unsigned.exe signed.exe
cp unsigned.msi signed.msi

if env -u TENDRION_SIGN_PKCS12 -u TENDRION_SIGN_CERT "$root/packaging/sign" configured; then
  fail "signing counts as configured without a certificate"
fi
osslsigncode verify -CAfile ca.pem -in unsigned.exe >/dev/null 2>&1 && fail "an unsigned program verifies"

TENDRION_SIGN_PKCS12=signer.p12 TENDRION_SIGN_PASSWORD=$password sign signed.exe
thumbprint=$(TENDRION_SIGN_PKCS12=signer.p12 TENDRION_SIGN_PASSWORD=$password sign thumbprint)
[[ $thumbprint == "$expected" ]] || fail "PKCS#12 thumbprint $thumbprint, expected $expected"
TENDRION_SIGN_CERT=chain.pem TENDRION_SIGN_KEY=signer-encrypted.key TENDRION_SIGN_PASSWORD=$password \
  sign signed.msi
thumbprint=$(TENDRION_SIGN_CERT=chain.pem TENDRION_SIGN_KEY=signer-encrypted.key sign thumbprint)
[[ $thumbprint == "$expected" ]] || fail "PEM thumbprint $thumbprint, expected $expected"

for f in signed.exe signed.msi; do
  osslsigncode verify -CAfile ca.pem -in "$f" >"$f.verify" 2>&1 ||
    fail "osslsigncode does not accept $f: $(tail -n 5 "$f.verify")"
  grep -q 'Throwaway test signer' "$f.verify" || fail "$f is not signed by the test signer"
done

# The program: without its signature it is the unsigned file, byte for byte.
osslsigncode remove-signature -in signed.exe -out stripped.exe >/dev/null
cmp -s stripped.exe unsigned.exe || fail "the signed program differs beyond its signature"
# The MSI: every table and stream as before, plus the signature stream.
mkdir dump-unsigned dump-signed
msidump -t -s -d dump-unsigned unsigned.msi >/dev/null
msidump -t -s -d dump-signed signed.msi >/dev/null
# The stream's name begins with a control character.
signature=$(find dump-signed/_Streams -name '*DigitalSignature')
[[ -n $signature && -s $signature ]] || fail "the MSI has no signature stream"
rm "$signature"
diff -r dump-unsigned dump-signed >/dev/null || fail "the signed MSI differs beyond its signature"

# An altered byte in the signed program is found.
python3 - <<'EOF'
data = bytearray(open("signed.exe", "rb").read())
data[len(data) // 3] ^= 0x01
open("tampered.exe", "wb").write(data)
EOF
osslsigncode verify -CAfile ca.pem -in tampered.exe >/dev/null 2>&1 && fail "an altered program verifies"
echo "sign_test: passed"
