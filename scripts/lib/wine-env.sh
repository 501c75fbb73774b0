# Sourced by scripts/wine-run and scripts/wine-session: the Wine prefixes of a Windows build folder
# and the Wine sessions that run in them.
#
# A batch session (scripts/wine-session) has a fresh prefix of its own in `$build/wine-session`
# and a wineserver that stays up until the session's stop. A program run with scripts/wine-run
# and KAVO_WINE_SESSION=1 (the unit tests under CTest) joins it; any other uses the prefix its
# caller chose, or the build's lasting prefix `$build/wineprefix`, made once, and never meets the
# batch session.
build="${KAVO_BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/windows}"
session="$build/wine-session"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"

# Whether the process `pid` runs. One that has ended but is not yet reaped by its parent, which
# for a server whose starter is gone may take a while, counts as ended.
wine_alive() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [[ "${stat%% *}" != Z ]]
}

# The pid of the batch session's wineserver, when it runs.
wine_session_server() {
  local pid
  pid=$(cat "$session/server.pid" 2>/dev/null) && wine_alive "$pid" && echo "$pid"
}

# Whether this program belongs to the batch session.
wine_in_session() {
  [[ "${KAVO_WINE_SESSION:-}" == 1 ]]
}

if wine_in_session; then
  export WINEPREFIX="$session/prefix"
fi
export WINEPREFIX="${WINEPREFIX:-$build/wineprefix}"

# One process creates the prefix; parallel callers wait for it. The mark is written only once the
# prefix is whole: Wine writes system.reg early, while it is still setting the prefix up.
wine_prefix_ready() {
  local ready="$WINEPREFIX/.kavo-ready"
  [[ -f "$ready" ]] && return 0
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [[ ! -f "$ready" ]]; then
      wineboot -i >/dev/null 2>&1 && wineserver -w && touch "$ready"
    fi
  ) 9>"$build/.wineprefix.lock"
}

# Whether a session of this prefix runs: its server has a socket in a folder named after the
# prefix's device and inode, under /tmp/.wine-UID or a /tmp/wine-XXXXXX folder of its own.
wine_session_up() {
  local dev ino server
  read -r dev ino < <(stat -c '%d %i' "$WINEPREFIX")
  server=$(printf 'server-%x-%x' "$dev" "$ino")
  compgen -G "/tmp/.wine-$(id -u)/$server/socket" >/dev/null || compgen -G "/tmp/wine-*/$server/socket" >/dev/null
}

# Outside a batch session, Wine starts its service and driver processes with the first program of
# a session, and they write to that program's standard error for as long as they run, their crash
# reports included; the session ends, and they with it, when its last program does. A holder is a
# command prompt, started first, that reads from the fifo `dir/hold` until its one writer, a
# sleep, is ended: it keeps those messages out of every other program's output, and the session
# up between programs. Returns once the prompt runs.
wine_hold_session() {
  local dir=$1 i
  mkfifo "$dir/hold" || return 1
  sleep 86400 >"$dir/hold" 2>/dev/null </dev/null &
  echo $! >"$dir/hold.pid"
  wine cmd <"$dir/hold" >"$dir/hold.out" 2>/dev/null &
  for ((i = 0; i < 1200; i++)); do
    [[ -s "$dir/hold.out" ]] && return 0
    sleep 0.1
  done
  echo "wine: la sesión no arrancó en 120 s" >&2
  wine_release_session "$dir"
  return 1
}

# Ends a holder: its prompt reads the end of its input and exits.
wine_release_session() {
  local dir=$1
  [[ -f "$dir/hold.pid" ]] && kill "$(cat "$dir/hold.pid")" 2>/dev/null
  rm -f "$dir/hold.pid"
}
