#!/usr/bin/env bash
# The per-user MSI under Wine, in a Wine prefix of its own (installs must not reach the other
# tests' prefix):
#   1. an older version installed without properties: its files and shortcut, no ini file, no
#      FirmID, and the program starts;
#   2. this version over it with every property: one installed product, the new files, each ini
#      key and FirmID as given, and the program fills its tree from the test support server,
#      which it can only reach through the given host, port and transport key;
#   3. the older version again: refused, nothing changed;
#   4. uninstall: the files, the ini file, the shortcut and FirmID are gone; a file the user put
#      in the folder stays.
#
#   msi_test.sh TENDRIONHOST_EXE HOST_PROBE_EXE TEST_SERVER
set -euo pipefail
exe=$(realpath "$1") probe=$(realpath "$2") server=$(realpath "$3")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
server_pid=""
export WINEPREFIX=$root/build/wineprefix-installer
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "msi_test: $*" >&2; exit 1; }
wine() { timeout 300 "$root/scripts/wine-run" "$@"; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# A fresh prefix each run, created with its output going to a file (see wine-run).
rm -rf "$WINEPREFIX"
wine cmd /c exit >/dev/null 2>&1 </dev/null || true

version=$(sed -n 's/^project(TendrionHost VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
old_version=1.0.0
python3 "$root/packaging/render.py" --bom "$root/packaging/OLVASSEL.txt.in" "$work/OLVASSEL.txt" \
  "VERSION=$version"
# The older build's program differs from this one's in its bytes (data after the image).
cp "$exe" "$work/old.exe"
printf 'older build' >>"$work/old.exe"
"$root/packaging/build-msi" "$old_version" "$work/old.exe" "$work/OLVASSEL.txt" "$work/old.msi"
"$root/packaging/build-msi" "$version" "$exe" "$work/OLVASSEL.txt" "$work/new.msi"

user=$(ls "$WINEPREFIX/drive_c/users" | grep -v '^Public$' | head -n 1)
home=$WINEPREFIX/drive_c/users/$user
folder=$home/AppData/Local/Programs/TendrionHost
shortcut="$home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Távsegítség kérése.lnk"
installed_exe=$(winpath "$folder/TendrionHost.exe")

# The installed products named TendrionHost, as "version" lines.
products() {
  local hive
  for hive in HKCU HKLM; do
    wine reg query "$hive\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall" /s 2>/dev/null |
      tr -d '\r' | awk '/^HKEY/ { name = ""; version = "" }
        /DisplayName +REG_SZ/ { sub(/.*REG_SZ +/, ""); name = $0 }
        /DisplayVersion +REG_SZ/ { sub(/.*REG_SZ +/, ""); version = $0 }
        name == "TendrionHost" && version != "" { print version; name = "" }'
  done
}
firm_id() { wine reg query 'HKCU\Qel\TendrionHost' /v FirmID 2>/dev/null | tr -d '\r' | grep -a FirmID; }
probe() { wine "$probe" "$installed_exe" "$(winpath "$work/report.txt")" "$@" >/dev/null 2>&1; }

echo "msi_test: 1. older version, no properties"
wine msiexec /i "$(winpath "$work/old.msi")" /qn >/dev/null 2>&1 || fail "installing the older version failed"
cmp -s "$folder/TendrionHost.exe" "$work/old.exe" || fail "the older version's program is not installed"
cmp -s "$folder/OLVASSEL.txt" "$work/OLVASSEL.txt" || fail "the read-me is not installed"
[[ -f $shortcut ]] || fail "no Start-menu shortcut: $(ls "$(dirname "$shortcut")")"
# The shortcut points at the installed program (a .lnk keeps the path as UTF-16 or ANSI text).
grep -a -q 'TendrionHost\.exe' "$shortcut" ||
  iconv -f UTF-16LE -t UTF-8 "$shortcut" 2>/dev/null | grep -a -q 'TendrionHost\.exe' ||
  fail "the shortcut does not name TendrionHost.exe"
[[ ! -e $folder/TendrionHost.ini ]] || fail "an install without properties wrote: $(cat "$folder/TendrionHost.ini")"
[[ -z $(firm_id) ]] || fail "an install without FIRMID wrote $(firm_id)"
[[ $(products) == "$old_version" ]] || fail "installed products after the first install: $(products)"
probe || fail "the installed program did not show its window: $(cat "$work/report.txt" 2>/dev/null)"
# No FirmID: the caption has no " - " part.
[[ $(cat "$work/report.txt") == "caption: Távsegítség kérése ($version)" ]] ||
  fail "caption without settings: $(cat "$work/report.txt")"

echo "msi_test: 2. this version over it, every property set"
key='Kulcs-Probe_0123456789abcdefgh'
"$server" --key "$key" --list $'[SD]Kovács Anna\r\n[HM]Béta\r\n' --port-file "$work/port" \
  >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")
sha=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
signer=FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210
firm='Próba Kft. 7'
wine msiexec /i "$(winpath "$work/new.msi")" /qn SERVERURL=127.0.0.1 SERVERPORT="$port" \
  DOWNLOADSERVER=http://127.0.0.1:9/modul MODULESHA256=$sha MODULESIGNER=$signer \
  SOFTWARESUPPORTLINE='+36 30 111 2222' CENTRALLINE='+36 1 333 4444' TRANSPORTKEY="$key" \
  FIRMID="$firm" >/dev/null 2>&1 || fail "installing this version over the older one failed"
[[ $(products) == "$version" ]] || fail "installed products after the upgrade: $(products | tr '\n' ' ')"
cmp -s "$folder/TendrionHost.exe" "$exe" || fail "the upgrade left the older program in place"
expected=$(printf '%s\n' "[TendrionHost]" "ServerURL=127.0.0.1" "ServerPort=$port" \
  "DownloadServer=http://127.0.0.1:9/modul" "ModuleSHA256=$sha" "ModuleSigner=$signer" \
  "SoftwareSupportLine=+36 30 111 2222" "CentralLine=+36 1 333 4444" "TransportKey=$key" | sort)
actual=$(tr -d '\r' <"$folder/TendrionHost.ini" | grep -v '^$' | sort)
[[ $actual == "$expected" ]] || fail "ini file: expected
$expected
got
$actual"
[[ $(firm_id) =~ FirmID\ +REG_SZ\ + ]] || fail "FirmID: $(firm_id)"
probe --tree || fail "the program did not fill its tree: $(cat "$work/report.txt" 2>/dev/null)"
expected_report="caption: Távsegítség kérése ($version) - $firm
tree:
[-] Szoftveres munkatársak
  [-] Asztali számítógépek
    Kovács Anna <selected>
[-] Hardveres munkatársak
  [-] Hordozható eszközök
    Béta"
[[ $(cat "$work/report.txt") == "$expected_report" ]] || fail "with every setting, the program showed
$(cat "$work/report.txt")
expected
$expected_report"

echo "msi_test: 3. the older version over this one is refused"
if wine msiexec /i "$(winpath "$work/old.msi")" /qn >/dev/null 2>&1; then
  fail "the older version installed over the newer one"
fi
[[ $(products) == "$version" ]] || fail "installed products after the refused downgrade: $(products)"
cmp -s "$folder/TendrionHost.exe" "$exe" || fail "the refused downgrade changed the program"

echo "msi_test: 4. uninstall"
printf 'my own notes' >"$folder/jegyzet.txt"
wine msiexec /x "$(winpath "$work/new.msi")" /qn >/dev/null 2>&1 || fail "uninstalling failed"
left=$(cd "$folder" && ls -A)
[[ $left == "jegyzet.txt" ]] || fail "after uninstall the folder holds: $left"
[[ $(cat "$folder/jegyzet.txt") == "my own notes" ]] || fail "the user's file changed"
[[ ! -e $shortcut ]] || fail "the shortcut is still there"
[[ -z $(firm_id) ]] || fail "FirmID is still there: $(firm_id)"
[[ -z $(products) ]] || fail "still installed: $(products)"
echo "msi_test: passed"
