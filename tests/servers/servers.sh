# Sourced by the server launchers: the address table and the same start checks and stop for
# every server (servers.py does the work).
#
#   server_rows SET [SERVER...]    prints ADDRESS NAME SERVER [OPTION...] per row of the table
#   server_option ROW_OPTIONS KEY  prints the value of KEY=VALUE among a row's options
#   server_has_option ROW_OPTIONS WORD   true when the bare WORD is among a row's options
#   server_credentials SET         sets server_user, server_password and server_site
#   servers_free WHO ADDRESS...    fails (saying WHO must stop) if any address is taken
#   servers_wait SECONDS [--greeting] ADDRESS...   waits until every address answers
#   server_stop PID_FILE           stops the process the file names and removes the file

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

server_stop() {
  servers_py stop "$1"
}
