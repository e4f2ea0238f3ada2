# Shared by scripts/test, scripts/demo and the benchmarks. Source it; it sets no options.

KESTRIN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export KESTRIN_ROOT

# Installs the Debian packages of scripts/packages.txt that are missing. Quick when all are there.
kestrin_install_packages() {
  local wanted missing=()
  mapfile -t wanted < <(grep -v '^#' "$KESTRIN_ROOT/scripts/packages.txt" | grep -v '^$')
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  # The package may start its own daemon on port 21 of every address; the tests run their own.
  if [[ -f /run/proftpd.pid ]] && kill -0 "$(cat /run/proftpd.pid)" 2>/dev/null; then
    kill "$(cat /run/proftpd.pid)" || true
  fi
}

# Makes sure there is an X display: the one in DISPLAY, else a private Xvfb started here.
kestrin_ensure_display() {
  if [[ -n ${DISPLAY:-} ]] && xdpyinfo >/dev/null 2>&1; then
    return 0
  fi
  local n pid
  for n in 97 98 99 96 95 94 93 92 91 90; do
    # A display whose server has gone (killed, so it never removed its lock) is free again.
    if [[ -e /tmp/.X$n-lock ]]; then
      pid=$(tr -dc '0-9' </tmp/.X$n-lock 2>/dev/null || true)
      if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then
        rm -f "/tmp/.X$n-lock" "/tmp/.X11-unix/X$n"
      fi
    fi
    if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then
      Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
      KESTRIN_XVFB_PID=$!
      export DISPLAY=":$n"
      local i
      for i in $(seq 50); do
        xdpyinfo >/dev/null 2>&1 && return 0
        sleep 0.1
      done
      echo "Xvfb did not start on :$n" >&2
      return 1
    fi
  done
  echo "no free X display number" >&2
  return 1
}

kestrin_stop_display() {
  if [[ -n ${KESTRIN_XVFB_PID:-} ]]; then
    kill "$KESTRIN_XVFB_PID" 2>/dev/null || true
    unset KESTRIN_XVFB_PID
  fi
}

# Makes the Wine prefix (once) and keeps one wineserver up for the whole run, so that each Windows
# program starts in milliseconds instead of seconds.
kestrin_wine_up() {
  export WINEPREFIX=${1:-$KESTRIN_ROOT/build/windows/wineprefix}
  export WINEDEBUG=-all
  "$KESTRIN_ROOT/cmake/wine-run" cmd /c exit >/dev/null 2>&1 || true
  # Exits non-zero when a server for this prefix already runs, which is just as good.
  /usr/lib/wine/wineserver -p || true
  "$KESTRIN_ROOT/cmake/wine-run" cmd /c exit >/dev/null 2>&1 || true
}

kestrin_wine_down() {
  [[ -n ${WINEPREFIX:-} ]] && /usr/lib/wine/wineserver -k 2>/dev/null || true
}
