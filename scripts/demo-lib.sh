# Helpers shared by scripts/demo (the application alone) and scripts/demo-system (the whole system
# in the simulation). Sourced, not run. The caller sets build_dir (absolute) and demo_dir.

# Waits up to $3 seconds for a line of the file $1 that contains $2 (after its first $4 lines, when
# given), and prints it. On time-out it says what was awaited and where to look, and fails.
wait_for_line() {
  local file=$1 text=$2 seconds=$3 skip=${4:-0} line=""
  for _ in $(seq $((seconds * 10))); do
    line=$(tail -n +"$((skip + 1))" "$file" 2>/dev/null | grep -F -m1 -- "$text" || true)
    [ -n "$line" ] && break
    sleep 0.1
  done
  if [ -z "$line" ]; then
    echo "The demo waited ${seconds}s for \"$text\" in vain; see $file" >&2
    return 1
  fi
  printf '%s\n' "$line"
}

# Waits up to $1 seconds until the command after it succeeds; fails with the message $2.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  for _ in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  echo "The demo waited ${seconds}s for $what in vain." >&2
  return 1
}

# Starts Xvfb on a free display and exports DISPLAY for it; sets xvfb_pid. It never resets: a
# server whose last client leaves resets and turns away whoever connects in that moment, and the
# demo's X tools come and go beside the application and the tray host.
start_virtual_screen() {
  local display_file
  display_file=$(mktemp)
  Xvfb -displayfd 3 -noreset -screen 0 "$1" -nolisten tcp 3>"$display_file" 2>/dev/null &
  xvfb_pid=$!
  wait_until 10 "the virtual screen to start" test -s "$display_file"
  export DISPLAY=":$(head -n1 "$display_file")"
  rm -f "$display_file"
}

# Saves the whole virtual screen as $demo_dir/$1 and prints its path.
snapshot() {
  "$build_dir/app/velquist-screenshot" "$demo_dir/$1" 2>/dev/null
  echo "   screenshot: $demo_dir/$1"
}

# The stand-in family service on loopback, with the options given. It writes its CA to
# $demo_dir/devservice-ca.pem and its requests to $demo_dir/devservice.log; sets service_pid and
# service_api (its API base URL).
start_service() {
  local log="$demo_dir/devservice.log" listening
  : >"$log"
  "$build_dir/devservice/devservice" --ca-out "$demo_dir/devservice-ca.pem" "$@" >"$log" 2>&1 &
  service_pid=$!
  listening=$(wait_for_line "$log" "devservice: listening on " 10) || return 1
  service_api=$(sed -n 's/^devservice: listening on .*, API base URL \(.*\)$/\1/p' <<<"$listening")
}

# The application's user defaults in $1 (its XDG_CONFIG_HOME): only the API base URL override and
# the demo-only key naming the service's CA (the product never sets it). A fresh service knows no
# device, so every demo starts unenrolled.
write_app_defaults() {
  mkdir -p "$1/velquist"
  printf '[General]\ncom.velquist.apiBaseURL="%s"\ncom.velquist.demo.trustedCAFile="%s"\n' \
    "$service_api" "$demo_dir/devservice-ca.pem" >"$1/velquist/com.velquist.childmac.ini"
}

# The application's main window, waited for up to 30 seconds: the widest of its visible windows
# (its tray icon, when a tray host embeds it, is one too).
app_window() {
  local windows window width widest=0 found=""
  windows=$(timeout 30 xdotool search --sync --onlyvisible --name "Velquist Child") || return 1
  for window in $windows; do
    width=$(xdotool getwindowgeometry --shell "$window" | sed -n 's/^WIDTH=//p')
    if [ "${width:-0}" -gt "$widest" ]; then
      widest=$width
      found=$window
    fi
  done
  [ -n "$found" ] && echo "$found"
}

# On the enrollment screen the only focusable control is "Start Enrollment": one Tab reaches it,
# space presses it.
press_start_enrollment() {
  xdotool windowfocus --sync "$(app_window)" key Tab key space
}

# Scrolls the home window: $1 is "down" or "up", $2 the number of wheel steps.
scroll_home() {
  local button=5
  [ "$1" = up ] && button=4
  local window
  window=$(app_window)
  for _ in $(seq "$2"); do
    xdotool mousemove --window "$window" 240 400 click "$button"
  done
  sleep 1 # the view settles
}
