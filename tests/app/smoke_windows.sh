#!/usr/bin/env bash
# Runs the Windows program (tessaly-agent.exe) under Wine on Xvfb against a
# local fake map server, as a user would start it:
#   tray     with a tray host (trayer): starts, listens, forwards a datagram,
#            shows its tray icon; closing the window hides it; a second
#            start shows the hidden window and ends; the tray menu's "Sair"
#            ends it;
#   minimized with a tray host, --minimized: no window; a left click on the
#            tray icon shows it;
#   held     with DAEMON given: tessaly-agentd.exe holds the UDP port on
#            another data folder, and the program names it in its log;
#   notray   without one: the same start and forwarding;
#   logoff   a Windows log-off (Wine's end of session) stops it with the
#            contact it could not send still queued.
# Screenshots of both tabs and the tray go to ARTIFACT_DIR.
# Usage: smoke_windows.sh PROGRAM.exe [ARTIFACT_DIR [DAEMON.exe]]
set -euo pipefail

program=$(realpath "$1")
out=$(mkdir -p "${2:-smoke-windows}" && realpath "${2:-smoke-windows}")
daemon=${3:+$(realpath "$3")}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=smoke_lib.sh
source "$here/smoke_lib.sh"
smoke_setup windows
wine_setup

# Starts the program on a fresh data directory and waits until its window
# shows the first status; sets `agent`, `dir` and `port`.
start_agent() {  # mode [server]
    local mode=$1
    dir="$work/$mode"
    port=$(free_udp_port)
    write_config "$dir" "$port" "${2:-}"
    TESSALY_AGENT_DIR="Z:$dir" "$wine" "$program" >"$out/windows-$mode.log" 2>&1 &
    agent=$!
    pids+=("$agent")
    poll visible '^Tessaly Agent — PY3SMK$' || fail "$mode: the window did not show the first status"
}

start_display
start_server

step "windows: with a tray host"
start_tray_host
start_agent tray
forward_one tray
shot windows-status
xdotool key --window "$(window_of '^Tessaly Agent — PY3SMK$')" ctrl+Tab
sleep 0.5
shot windows-config
has_wine_tray_icon() { [ -n "$(wine_tray_icon)" ]; }
poll has_wine_tray_icon || fail "tray: no tray icon"
icon=$(wine_tray_icon)
close_window "$(window_of '^Tessaly Agent — PY3SMK$')"
poll hidden '^Tessaly Agent — PY3SMK$' || fail "tray: closing did not hide the window"
running "$agent" || fail "tray: closing the window ended the program"
shot windows-tray-hidden

step "windows: a second start shows the hidden window"
TESSALY_AGENT_DIR="Z:$dir" "$wine" "$program" >"$out/windows-again.log" 2>&1 &
again=$!
pids+=("$again")
await_exit "$again"
[ "$code" -eq 0 ] || fail "again: the second start ended with code $code"
poll visible '^Tessaly Agent — PY3SMK$' || fail "again: the second start did not show the window"
running "$agent" || fail "again: the second start ended the first"

step "windows: the tray menu's Sair"
close_window "$(window_of '^Tessaly Agent — PY3SMK$')"
poll hidden '^Tessaly Agent — PY3SMK$' || fail "tray: closing did not hide the window"
tray_menu_quit "$icon" windows-tray-menu
await_exit "$agent"
[ "$code" -eq 0 ] || fail "tray: exit code $code after Sair"

step "windows: started with --minimized"
dir="$work/minimized"
port=$(free_udp_port)
write_config "$dir" "$port"
TESSALY_AGENT_DIR="Z:$dir" "$wine" "$program" --minimized >"$out/windows-minimized.log" 2>&1 &
agent=$!
pids+=("$agent")
poll udp_open "$port" || fail "minimized: UDP port $port did not open"
logged_listening() { grep -q "Escutando o N1MM na porta UDP $port" "$dir/agent.log"; }
poll logged_listening || fail "minimized: agent.log lacks the log"
poll has_wine_tray_icon || fail "minimized: no tray icon"
sleep 0.5  # only so the screenshot shows whatever would have shown
shot windows-minimized
hidden '^Tessaly Agent' || fail "minimized: the window shows"
xdotool mousemove --window "$(wine_tray_icon)" 8 8 click 1
poll visible '^Tessaly Agent — PY3SMK$' || fail "minimized: a left click on the tray icon did not show the window"
sleep 0.5  # only so the screenshot shows the window drawn
shot windows-minimized-click
xdotool key --window "$(window_of '^Tessaly Agent — PY3SMK$')" ctrl+Tab
sleep 0.5
shot windows-minimized-config
wine_end_session
await_exit "$agent"

if [ -n "$daemon" ]; then
    step "windows: the UDP port held by tessaly-agentd.exe"
    held_dir="$work/held-daemon"
    port=$(free_udp_port)
    write_config "$held_dir" "$port"
    TESSALY_AGENT_DIR="Z:$held_dir" "$wine" "$daemon" --no-log-file >"$out/windows-held-daemon.log" 2>&1 &
    holder=$!
    pids+=("$holder")
    poll udp_open "$port" || fail "held: tessaly-agentd.exe did not open UDP port $port"
    # Wine hands the socket to the holder only once it reads from it, and
    # names no holder before that: one contact read settles it.
    send_datagram "$port"
    holder_read() { grep -q "(na fila)" "$out/windows-held-daemon.log"; }
    poll holder_read || fail "held: tessaly-agentd.exe did not read the contact sent to it"
    dir="$work/held"
    write_config "$dir" "$port"
    TESSALY_AGENT_DIR="Z:$dir" "$wine" "$program" >"$out/windows-held.log" 2>&1 &
    agent=$!
    pids+=("$agent")
    poll visible '^Tessaly Agent — PY3SMK$' || fail "held: the window did not show the first status"
    refused() { grep -Eq "porta UDP $port: bind: " "$dir/agent.log"; }
    poll refused || fail "held: the log does not say the port could not be opened"
    grep -Eq "porta UDP $port: bind: .* \(em uso por tessaly-agentd\.exe, PID [0-9]+\)" "$dir/agent.log" ||
        fail "held: the log does not name tessaly-agentd.exe as the holder"
    sleep 0.5  # only so the screenshot shows the last rendering
    shot windows-held
    wine_end_session
    await_exit "$agent"
    kill "$holder" 2>/dev/null || true
fi
stop_tray_host

step "windows: without a tray host"
start_agent notray
forward_one notray
shot windows-notray
wine_end_session
await_exit "$agent"

step "windows: log-off with a contact that could not be sent"
# Nothing listens on port 9 of the loopback: every upload fails.
start_agent logoff http://127.0.0.1:9
poll udp_open "$port" || fail "logoff: UDP port $port did not open"
send_datagram "$port"
poll test -s "$dir/queue.jsonl" || fail "logoff: the contact was not queued"
wine_end_session
await_exit "$agent"
python3 -c 'import json, sys; assert [json.loads(l) for l in open(sys.argv[1]) if l.strip()]' "$dir/queue.jsonl" ||
    fail "logoff: the queued contact is gone or queue.jsonl is damaged"
! ls "$dir" | grep -q '\.tmp' || fail "logoff: a temporary file was left behind"

echo "smoke: passed; screenshots in $out"
