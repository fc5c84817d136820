#!/usr/bin/env bash
# Runs the real program under Xvfb against a local fake map server:
#   tray     with a tray host (trayer): starts, listens, forwards a datagram;
#            closing the window hides it; the tray menu's "Sair" ends it;
#   warning  with a tray host, the UDP port taken: the tray icon carries the
#            warning mark, its tooltip says why, and the log names the
#            program that holds the port;
#   notray   without one: the same, and closing the window ends it;
#   sigterm  SIGTERM ends it cleanly;
#   failed   a data directory that cannot be created: the error window,
#            and the program ends when it is closed;
#   again    with a tray host, and in notray: a second start on the same
#            data directory shows the running program's (hidden) window and
#            ends at once;
#   minimized with a tray host, --minimized: no window, a second such start
#            shows nothing, a left click on the tray icon shows the window;
#            agent.log holds the log; without a tray host it starts
#            minimized;
#   daemon   with DAEMON given: a second start while tessaly-agentd holds the
#            directory says so in the error window;
#   hidpi    at 200 % (QT_SCALE_FACTOR=2) on a larger screen: both tabs and
#            the tray icon, for the eye.
# Usage: smoke.sh PROGRAM FAKE_SERVER [ARTIFACT_DIR [DAEMON]]   FAKE_SERVER:
# the program tests/fake_server builds. Screenshots and logs go to
# ARTIFACT_DIR (default ./smoke).
set -euo pipefail

program=$(realpath "$1")
fake_server=$(realpath "$2")
out=$(mkdir -p "${3:-smoke}" && realpath "${3:-smoke}")
daemon=${4:+$(realpath "$4")}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=smoke_lib.sh
source "$here/smoke_lib.sh"
smoke_setup ""

# Starts the program on a fresh data directory and waits until its window
# shows the first status; sets `agent`, `dir` and `port` (PORT if given).
start_agent() {  # mode [port]
    local mode=$1
    dir="$work/$mode"
    port=${2:-$(free_udp_port)}
    write_config "$dir" "$port"
    TESSALY_AGENT_DIR="$dir" "$program" >"$out/$mode.log" 2>&1 &
    agent=$!
    pids+=("$agent")
    poll visible '^Tessaly Agent — PY3SMK$' || fail "$mode: the window did not show the first status"
}

# Forwards one datagram (see forward_one), then saves a screenshot.
forward_and_shoot() {
    forward_one "$1"
    shot "$1"
}

# Starts the program again on the running one's data directory: it must end
# with 0 at once, leave the lock to the first, and the first's window shows.
start_again() {
    local mode=$1
    TESSALY_AGENT_DIR="$dir" "$program" >"$out/$mode-again.log" 2>&1 &
    local again=$!
    pids+=("$again")
    await_exit "$again"
    [ "$code" -eq 0 ] || fail "$mode: the second start ended with code $code"
    poll visible '^Tessaly Agent — PY3SMK$' || fail "$mode: the second start did not show the window"
    running "$agent" || fail "$mode: the second start ended the first"
    [ "$(cat "$dir/agent.lock")" = "$agent" ] || fail "$mode: the lock file does not name the first program"
}

# The tray icon: the program's only window of at most 32 pixels.
tray_icon() {
    local w
    for w in $(xdotool search --onlyvisible --classname tessaly-agent); do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        if [ "$WIDTH" -le 32 ] && [ "$HEIGHT" -le 32 ]; then echo "$w"; fi
    done | head -n 1
}
is_tooltip() { xprop -id "$1" _NET_WM_WINDOW_TYPE | grep -q _NET_WM_WINDOW_TYPE_TOOLTIP; }
tooltip_shown() {
    local w
    for w in $(xdotool search --onlyvisible --classname tessaly-agent); do
        if is_tooltip "$w"; then return 0; fi
    done
    return 1
}

# The tray icon alone, eight times enlarged, to ARTIFACT_DIR/NAME.png;
# fails while there is no tray icon.
shoot_tray_icon() {  # name
    local icon
    icon=$(tray_icon)
    [ -n "$icon" ] || return 1
    eval "$(xdotool getwindowgeometry --shell "$icon")"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage png:- | convert png:- -scale 800% "$out/$1.png"
}
# Whether two of those pictures differ in any pixel.
differ() { [ "$(compare -metric AE "$out/$1.png" "$out/$2.png" null: 2>&1)" != 0 ]; }

# --- the display and the server
start_display
start_server

# --- with a tray host
start_tray_host

step "with a tray host"
start_agent tray
forward_and_shoot tray
poll shoot_tray_icon tray-icon || fail "tray: no tray icon"
close_window "$(window_of '^Tessaly Agent — PY3SMK$')"
poll hidden '^Tessaly Agent — PY3SMK$' || fail "tray: closing did not hide the window"
running "$agent" || fail "tray: closing the window ended the program"
import -window root "$out/tray-hidden.png"
# The tray menu: right-click the icon, wait for the menu's window, and
# click its last entry, "Sair", at the bottom.
icon=$(tray_icon)
[ -n "$icon" ] || fail "tray: no tray icon"
before=$(xdotool search --onlyvisible --classname tessaly-agent | sort)
# Tall enough for five entries, and not the icon's tooltip.
new_window() {
    local w
    for w in $(comm -13 <(echo "$before") <(xdotool search --onlyvisible --classname tessaly-agent | sort)); do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        if [ "$HEIGHT" -ge 60 ] && ! is_tooltip "$w"; then echo "$w"; fi
    done | head -n 1
}
menu_open() { [ -n "$(new_window)" ]; }
xdotool mousemove --window "$icon" 8 8 click 3
poll menu_open || fail "tray: the menu did not open"
menu=$(new_window)
import -window root "$out/tray-menu.png"
eval "$(xdotool getwindowgeometry --shell "$menu")"
xdotool mousemove --window "$menu" $((WIDTH / 2)) $((HEIGHT - 12)) click 1
await_exit "$agent"
[ "$code" -eq 0 ] || fail "tray: exit code $code after Sair"

# A program of its own: the balloon that hiding shows could otherwise take
# the right-click meant for the tray icon above.
step "with a tray host: a second start shows the hidden window"
start_agent again
close_window "$(window_of '^Tessaly Agent — PY3SMK$')"
poll hidden '^Tessaly Agent — PY3SMK$' || fail "again: closing did not hide the window"
start_again again
import -window root "$out/again.png"
kill -TERM "$agent"
await_exit "$agent"
[ "$code" -eq 0 ] || fail "again: exit code $code"

step "with a tray host: started with --minimized"
dir="$work/minimized"
port=$(free_udp_port)
write_config "$dir" "$port"
pings() { grep -c '"path":"/api/agent/v1/ping"' "$work/requests.jsonl" || true; }
pings_before=$(pings)
TESSALY_AGENT_DIR="$dir" "$program" --minimized >"$out/minimized.log" 2>&1 &
agent=$!
pids+=("$agent")
poll udp_open "$port" || fail "minimized: UDP port $port did not open"
has_tray_icon() { [ -n "$(tray_icon)" ]; }
poll has_tray_icon || fail "minimized: no tray icon"
# Past the start: the first ping reaches the server after the window would show.
more_pings() { [ "$(pings)" -gt "$pings_before" ]; }
poll more_pings || fail "minimized: the program did not ping the server"
hidden '^Tessaly Agent' || fail "minimized: the window shows"
shot minimized
TESSALY_AGENT_DIR="$dir" "$program" --minimized >"$out/minimized-again.log" 2>&1 &
again=$!
pids+=("$again")
await_exit "$again"
[ "$code" -eq 0 ] || fail "minimized: a second start with --minimized ended with code $code"
hidden '^Tessaly Agent' || fail "minimized: a second start with --minimized showed the window"
xdotool mousemove --window "$(tray_icon)" 8 8 click 1
poll visible '^Tessaly Agent — PY3SMK$' || fail "minimized: a left click on the tray icon did not show the window"
sleep 0.5  # only so the screenshot shows the window drawn
shot minimized-click
poll grep -q "Escutando o N1MM na porta UDP $port" "$dir/agent.log" || fail "minimized: agent.log lacks the log"
kill -TERM "$agent"
await_exit "$agent"
[ "$code" -eq 0 ] || fail "minimized: exit code $code"

step "with a tray host: the warning icon while the UDP port is taken"
port=$(free_udp_port)
python3 -c 'import socket, sys, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("", int(sys.argv[1]))); open(sys.argv[2], "w").write("bound"); time.sleep(300)' \
    "$port" "$work/held" &
holder=$!
pids+=("$holder")
poll test -s "$work/held" || fail "warning: could not take UDP port $port"
start_agent warning "$port"
poll grep -q "ERRO: não foi possível abrir a porta UDP $port: bind: .* (em uso por python3, PID $holder)\$" "$dir/agent.log" ||
    fail "warning: the log does not name the program holding the port"
icon_warns() { shoot_tray_icon tray-icon-warning && differ tray-icon tray-icon-warning; }
poll icon_warns || fail "warning: no tray icon, or it looks as when all is well"
# Told once, as the tray's balloon (Qt puts it away after 10 s; the tray
# host's own test checks it), which must be gone before the tooltip is
# looked for: it is a tooltip's kind of window too.
poll grep -q "AVISO: A porta UDP $port está fechada (em uso por python3, PID $holder): " "$dir/agent.log" ||
    fail "warning: the closed port was not told"
import -window root "$out/tray-warning-balloon.png"
no_balloon() { ! tooltip_shown; }
poll no_balloon || fail "warning: the balloon never went away"
xdotool mousemove --window "$(tray_icon)" 8 8
poll tooltip_shown || fail "warning: the tray icon shows no tooltip"
import -window root "$out/tray-warning.png"
xdotool mousemove 0 400
kill -TERM "$agent"
await_exit "$agent"
[ "$code" -eq 0 ] || fail "warning: exit code $code"
kill "$holder"
stop_tray_host

# --- without a tray host
step "without a tray host"
start_agent notray
forward_and_shoot notray
step "without a tray host: a second start"
start_again notray
close_window "$(window_of '^Tessaly Agent — PY3SMK$')"
await_exit "$agent"
[ "$code" -eq 0 ] || fail "notray: exit code $code after closing the window"
step "without a tray host: --minimized starts minimized"
write_config "$work/notray-minimized" "$(free_udp_port)"
TESSALY_AGENT_DIR="$work/notray-minimized" "$program" --minimized >"$out/notray-minimized.log" 2>&1 &
minimized_agent=$!
pids+=("$minimized_agent")
poll visible '^Tessaly Agent — PY3SMK$' || fail "notray-minimized: no window at all"
xprop -id "$(window_of '^Tessaly Agent — PY3SMK$')" WM_HINTS | grep -q 'Initial state is Iconic' ||
    fail "notray-minimized: the window is not minimized"
kill -TERM "$minimized_agent"
await_exit "$minimized_agent"
[ "$code" -eq 0 ] || fail "notray-minimized: exit code $code"

# --- SIGTERM
step "SIGTERM"
start_agent sigterm
poll udp_open "$port" || fail "sigterm: UDP port $port did not open"
kill -TERM "$agent"
await_exit "$agent"
[ "$code" -eq 0 ] || fail "sigterm: exit code $code"

# --- a data directory that cannot be created
step "data directory that cannot be created"
TESSALY_AGENT_DIR=/proc/tessaly-smoke/data "$program" >"$out/failed.log" 2>&1 &
agent=$!
pids+=("$agent")
poll visible '^Erro$' || fail "failed: no error dialog"
poll visible '^Tessaly Agent$' || fail "failed: no window titled Tessaly Agent"
import -window root "$out/failed.png"
close_window "$(window_of '^Erro$')"
poll hidden '^Erro$' || fail "failed: the error dialog did not close"
running "$agent" || fail "failed: closing the dialog ended the program"
close_window "$(window_of '^Tessaly Agent$')"
await_exit "$agent"
[ "$code" -ne 0 ] || fail "failed: exit code 0"

# --- a second start while tessaly-agentd holds the directory
if [ -n "$daemon" ]; then
    step "second start while tessaly-agentd runs"
    dir="$work/daemon"
    port=$(free_udp_port)
    write_config "$dir" "$port"
    TESSALY_AGENT_DIR="$dir" "$daemon" >"$out/daemon.log" 2>"$out/daemon-err.log" &
    daemon_pid=$!
    pids+=("$daemon_pid")
    poll grep -q "Escutando o N1MM na porta UDP $port" "$out/daemon.log" || fail "daemon: it did not start"
    TESSALY_AGENT_DIR="$dir" "$program" >"$out/daemon-desktop.log" 2>&1 &
    agent=$!
    pids+=("$agent")
    poll visible '^Erro$' || fail "daemon: no error dialog"
    poll visible '^Tessaly Agent$' || fail "daemon: no window titled Tessaly Agent"
    import -window root "$out/daemon.png"
    close_window "$(window_of '^Erro$')"
    # A window under a modal dialog ignores being closed.
    poll hidden '^Erro$' || fail "daemon: the error dialog did not close"
    close_window "$(window_of '^Tessaly Agent$')"
    await_exit "$agent"
    [ "$code" -ne 0 ] || fail "daemon: the desktop program ended with 0"
    running "$daemon_pid" || fail "daemon: the desktop program ended it"
    kill -TERM "$daemon_pid"
    await_exit "$daemon_pid"
    [ "$code" -eq 0 ] || fail "daemon: exit code $code after SIGTERM"
fi

# --- 200 %: a display of its own, large enough for the doubled window
step "at 200 %"
Xvfb -displayfd 3 -screen 0 1600x1400x24 -nolisten tcp -noreset 3>"$work/display2" 2>"$out/xvfb-hidpi.log" &
pids+=($!)
poll test -s "$work/display2" || fail "hidpi: Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display2")"
trayer --edge top --align right --widthtype request --height 48 --transparent false \
    >"$out/trayer-hidpi.log" 2>&1 &
pids+=($!)
poll xdotool search --classname trayer || fail "hidpi: trayer did not start"
export QT_SCALE_FACTOR=2
start_agent hidpi
unset QT_SCALE_FACTOR
forward_and_shoot hidpi
window=$(window_of '^Tessaly Agent — PY3SMK$')
eval "$(xdotool getwindowgeometry --shell "$window")"
[ "$WIDTH" -eq 1240 ] && [ "$HEIGHT" -eq 1280 ] || fail "hidpi: the window is ${WIDTH}x${HEIGHT}, not doubled"
timeout "$patience" xdotool windowfocus --sync "$window" || fail "hidpi: the window did not take the focus"
xdotool key ctrl+Tab
sleep 0.5  # only so the screenshot shows the other tab
import -window root "$out/hidpi-config.png"
kill -TERM "$agent"
await_exit "$agent"
[ "$code" -eq 0 ] || fail "hidpi: exit code $code"

echo "smoke: passed; screenshots in $out"
