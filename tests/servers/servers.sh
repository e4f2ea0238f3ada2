# Sourced by the server launchers: the address table and the same start checks and stop for
# every server (servers.py does the work).
#
#   server_rows SET [SERVER...]    prints ADDRESS NAME SERVER [OPTION...] per row of the table
#   server_option ROW_OPTIONS KEY  prints the value of KEY=VALUE among a row's options
#   server_has_option ROW_OPTIONS WORD   true when the bare WORD is among a row's options
#   server_credentials SET         sets server_user, server_password and server_site
#   servers_free WHO ADDRESS...    fails (saying WHO must stop) if any address is taken
#   servers_wait SECONDS [--greeting] ADDRESS...   waits until every address answers
#   server_start WHO RUN_DIR NAME [--greeting] ADDRESS... -- COMMAND...
#                                  starts COMMAND, a server of ours, in the background (its pid
#                                  in RUN_DIR/NAME.pid, its output in RUN_DIR/NAME.out) and
#                                  returns once every ADDRESS answers and it still runs; else
#                                  shows its output, naming WHO, and fails
#   server_start_fault WHO SET ROOT LOGS RUN_DIR
#                                  the same for fault-ftpd.py with the scenarios of SET, serving
#                                  ROOT and logging into LOGS; it listens on the scenarios that
#                                  are not probed (probe=no) first, so the answers of the others
#                                  cover them too
#   server_stop PID_FILE           stops the process the file names and removes the file
#   server_random_file FILE SIZE   makes FILE of SIZE random bytes, unless it has that size already
#   server_lay_out ROOT SITE SIGNING_DIR SERVE
#                                  lays out what a row's serve=SERVE says under ROOT: the file
#                                  SIGNING_DIR/SERVE as SITE/Updates/UpdateContractor.exe;
#                                  no-updates-folder: SITE alone; no-file: an empty Updates folder;
#                                  cut-short: the first half of SIGNING_DIR/signed.exe. The folders
#                                  are made readable for the servers' sessions, which run as nobody.

servers_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

servers_py() {
  /usr/bin/python3 "$servers_here/servers.py" "$@"
}

server_rows() {
  servers_py rows "$@"
}

server_option() {
  local option
  for option in $1; do
    if [[ $option == "$2="* ]]; then
      printf '%s\n' "${option#*=}"
      return 0
    fi
  done
  return 0
}

server_has_option() {
  local option
  for option in $1; do
    [[ $option == "$2" ]] && return 0
  done
  return 1
}

server_credentials() {
  read -r server_user server_password server_site < <(servers_py credentials "$1")
  [[ -n $server_site ]]
}

servers_free() {
  local who=$1
  shift
  if ! servers_py free "$@"; then
    echo "$who: stop the servers of another build or run first" >&2
    return 1
  fi
}

servers_wait() {
  servers_py wait "$@"
}

server_start() {
  local who=$1 run=$2 name=$3
  shift 3
  local wait=()
  while [[ $# -gt 0 && $1 != -- ]]; do
    wait+=("$1")
    shift
  done
  shift
  setsid "$@" </dev/null >"$run/$name.out" 2>&1 &
  local pid=$!
  echo "$pid" >"$run/$name.pid"
  if ! servers_wait 15 "${wait[@]}"; then
    echo "$who: $name did not start; its output:" >&2
    cat "$run/$name.out" >&2
    return 1
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "$who: $name stopped; its output:" >&2
    cat "$run/$name.out" >&2
    return 1
  fi
}

server_start_fault() {
  local who=$1 set=$2 root=$3 logs=$4 run=$5 probed
  mapfile -t probed < <(server_rows "$set" fault | grep -v ' probe=no' | cut -d' ' -f1)
  server_start "$who" "$run" fault "${probed[@]}" -- \
    /usr/bin/python3 "$servers_here/fault-ftpd.py" "$root" "$logs" "$set"
}

server_stop() {
  servers_py stop "$1"
}

server_random_file() {
  local file=$1 size=$2
  if [[ ! -f $file ]] || (($(stat -c %s "$file") != size)); then
    head -c "$size" /dev/urandom >"$file.tmp"
    mv "$file.tmp" "$file"
  fi
}

server_lay_out() {
  local root=$1 site=$2 signing=$3 serve=$4
  local program=$root/$site/Updates/UpdateContractor.exe
  case $serve in
    no-updates-folder) mkdir -p "$root/$site" ;;
    no-file) mkdir -p "$root/$site/Updates" ;;
    cut-short)
      mkdir -p "$root/$site/Updates"
      head -c $(($(stat -c %s "$signing/signed.exe") / 2)) "$signing/signed.exe" >"$program"
      ;;
    *)
      mkdir -p "$root/$site/Updates"
      cp "$signing/$serve" "$program"
      ;;
  esac
  chmod -R a+rX "$root"
}
