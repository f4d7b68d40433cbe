# Shared by the scripts: repository root, builds, a private Wine prefix and a virtual display.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$ROOT/build/wineprefix}

log() { printf '\n==> %s\n' "$*" >&2; }

build_preset() {  # build_preset NAME [targets...]
  local preset=$1
  shift
  cmake --preset "$preset" >"$ROOT/build/configure-$preset.log" 2>&1 || {
    cat "$ROOT/build/configure-$preset.log" >&2
    return 1
  }
  if (($#)); then
    cmake --build --preset "$preset" --target "$@"
  else
    cmake --build --preset "$preset"
  fi
}

# Creates the Wine prefix once (its first start must not have its output captured).
wine_prefix() {
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    log "creating the Wine prefix $WINEPREFIX (once, about 20 s)"
    "$ROOT/scripts/wine-run" cmd /c exit >/dev/null 2>&1 </dev/null || true
  fi
}

XVFB_PID=""
# Starts a virtual display unless one is there; sets DISPLAY.
start_display() {
  if [[ -n ${DISPLAY:-} ]] && xdpyinfo >/dev/null 2>&1; then return 0; fi
  local n
  for n in $(seq 90 120); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do
      xdpyinfo >/dev/null 2>&1 && return 0
      sleep 0.1
    done
    kill "$XVFB_PID" 2>/dev/null || true
  done
  echo "cannot start Xvfb" >&2
  return 1
}

stop_display() {
  if [[ -n $XVFB_PID ]]; then kill "$XVFB_PID" 2>/dev/null || true; fi
}

stop_wine() { WINEPREFIX=$WINEPREFIX wineserver -k 2>/dev/null || true; }
