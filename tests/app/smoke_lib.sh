# Shared by the smoke tests of the real program: the display, the fake map
# server, the tray host, and the checks made from outside (windows, UDP
# port, requests, files). Sourced; needs `program`, `out` and `here`, and
# `fake_server` where a native build gave one.

data_dir=$(cd "$here/../data" && pwd)
work=$(mktemp -d)
pids=()

smoke_cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    [ -z "${wineserver:-}" ] || "$wineserver" -k 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}

# Removes the artifacts of `prefix` of an earlier run and keeps the program
# off the developer's own desktop session and settings.
smoke_setup() {
    rm -f "$out/$1"*.png "$out/$1"*.log
    trap smoke_cleanup EXIT
    unset QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
    export XDG_RUNTIME_DIR="$work/runtime"
    mkdir -m 0700 "$XDG_RUNTIME_DIR"
}

step() { echo "smoke: $*"; }

fail() {
    echo "smoke: FAILED: $*" >&2
    [ -n "${DISPLAY:-}" ] && import -window root "$out/failure.png" 2>/dev/null || true
    for log in "$out"/*.log; do
        [ -s "$log" ] && sed "s|^|  $(basename "$log"): |" "$log" >&2
    done
    exit 1
}

# What must happen gets this many seconds (twice as many under Wine): only
# a hang runs out of them, never a slow or loaded machine. The first wait
# that runs out ends the test (fail), so one such wait at most adds to a
# run's time. TESSALY_TEST_PATIENCE sets it.
patience=${TESSALY_TEST_PATIENCE:-60}

# Polls a condition every 0.1 s until it holds, for at most `patience` s.
poll() {
    local end=$((${EPOCHREALTIME//[!0-9]/} + patience * 1000000))
    until "$@" >/dev/null 2>&1; do
        ((${EPOCHREALTIME//[!0-9]/} < end)) || return 1
        sleep 0.1
    done
}

shot() { import -window root "$out/$1.png"; }
visible() { xdotool search --onlyvisible --name "$1"; }
hidden() { ! xdotool search --onlyvisible --name "$1"; }
window_of() { xdotool search --onlyvisible --name "$1" | head -n 1; }
running() { kill -0 "$1" 2>/dev/null; }
stopped() { ! kill -0 "$1" 2>/dev/null; }
udp_open() { grep -qi ":$(printf '%04X' "$1") " /proc/net/udp; }
posts() { grep -c '"path":"/api/agent/v1/packets"' "$work/requests.jsonl" || true; }
more_posts() { [ "$(posts)" -gt "$1" ]; }
queue_empty() { [ ! -s "$1/queue.jsonl" ]; }
close_window() { python3 "$here/x11_close.py" "$1"; }

# Waits for the program to end; its exit code in `code`.
await_exit() {
    local pid=$1
    poll stopped "$pid" || fail "the program did not end"
    code=0
    wait "$pid" || code=$?
}

free_udp_port() {
    python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("", 0)); print(s.getsockname()[1])'
}

send_datagram() {
    python3 -c 'import socket, sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(open(sys.argv[1], "rb").read(), ("127.0.0.1", int(sys.argv[2])))' \
        "$data_dir/contactinfo-1.xml" "$1"
}

write_config() {  # dir udp_port [server]
    mkdir -p "$1"
    cat >"$1/config.json" <<JSON
{"callsign": "PY3SMK", "api_key": "tsk_smoke", "server": "${3:-http://127.0.0.1:$server_port}",
 "udp_port": $2, "station_name": "PC Smoke", "grid": "", "lat": "", "lon": ""}
JSON
}

# Checks that the UDP port opens and that one datagram reaches the server
# and leaves the queue; then saves a screenshot named after the mode.
forward_one() {
    local mode=$1
    poll udp_open "$port" || fail "$mode: UDP port $port did not open"
    local before
    before=$(posts)
    send_datagram "$port"
    poll more_posts "$before" || fail "$mode: the datagram was not forwarded"
    poll queue_empty "$dir" || fail "$mode: the forwarded message stayed queued"
    grep '"path":"/api/agent/v1/packets"' "$work/requests.jsonl" | tail -n 1 | grep -q 'contactinfo' ||
        fail "$mode: the upload did not carry the contact"
    sleep 0.5  # only so the screenshot shows the last rendering
}

# -noreset: when its last client leaves, Xvfb otherwise resets, and under
# load a program starting in that moment cannot open the display (16 of
# 300 connections failed so with both cores busy, none with -noreset).
start_display() {
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>"$out/xvfb.log" &
    pids+=($!)
    poll test -s "$work/display" || fail "Xvfb did not start"
    export DISPLAY=":$(head -n 1 "$work/display")"
}

# Every request it receives is a line of requests.jsonl.
start_server() {
    touch "$work/requests.jsonl"
    if [ -n "${fake_server:-}" ]; then
        # Its input is this script's: it ends with the script, whatever ends it.
        coproc server { exec "$fake_server" >"$work/requests.jsonl" 2>"$out/server.log"; }
        pids+=("$server_PID")
        listening() { grep -q '^{"port":[0-9]*}$' "$work/requests.jsonl"; }
        poll listening || fail "the fake server did not start"
        server_port=$(sed -n '1s/^{"port":\([0-9]*\)}$/\1/p' "$work/requests.jsonl")
    else
        # The Windows build makes no program for this machine: the stand-in
        # in Python.
        python3 "$here/fake_map_server.py" --port-file "$work/server_port" --record "$work/requests.jsonl" \
            2>"$out/server.log" &
        pids+=($!)
        poll test -s "$work/server_port" || fail "the fake server did not start"
        server_port=$(cat "$work/server_port")
    fi
}

start_tray_host() {
    trayer --edge top --align right --widthtype request --height 24 --transparent false \
        >"$out/trayer.log" 2>&1 &
    trayer_pid=$!
    pids+=("$trayer_pid")
    poll xdotool search --classname trayer || fail "trayer did not start"
}

stop_tray_host() {
    kill "$trayer_pid"
    wait "$trayer_pid" 2>/dev/null || true
}

# Right-clicks the tray icon, waits for the menu's window (tall enough for
# five entries: not the icon's tooltip) and clicks its last entry, "Sair".
tray_menu_quit() {  # icon screenshot_name [classname]
    local icon=$1 name=$2 class=${3:-}
    local search=(xdotool search --onlyvisible)
    if [ -n "$class" ]; then search+=(--classname "$class"); else search+=(--name ''); fi
    local before
    before=$("${search[@]}" | sort)
    new_menu() {
        local w
        for w in $(comm -13 <(echo "$before") <("${search[@]}" | sort)); do
            eval "$(xdotool getwindowgeometry --shell "$w")"
            if [ "$HEIGHT" -ge 60 ]; then
                echo "$w"
                return 0
            fi
        done
    }
    menu_open() { [ -n "$(new_menu)" ]; }
    xdotool mousemove --window "$icon" 8 8 click 3
    poll menu_open || fail "tray: the menu did not open"
    local menu
    menu=$(new_menu)
    shot "$name"
    eval "$(xdotool getwindowgeometry --shell "$menu")"
    xdotool mousemove --window "$menu" $((WIDTH / 2)) $((HEIGHT - 12)) click 1
}

# --- Wine

# A Wine prefix of the smoke test's own, kept between runs (making one takes
# a while), with its own server: Wine's desktop process, which holds the
# tray icons, must see this display.
wine_setup() {  # [prefix]
    wine=/usr/lib/wine/wine64
    wineserver=/usr/lib/wine/wineserver64
    export WINEPREFIX="${1:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaly-wine/smoke-$(echo "$out" | sha256sum | cut -c1-12)}"
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree=;mshtml="
    mkdir -p "$WINEPREFIX"
    "$(dirname "${BASH_SOURCE[0]}")/wine_prefix.sh"
    # Every program start and window goes through Wine's server as well.
    patience=$((patience * 2))
}

# The icon Wine docks into the tray host: a small window inside trayer.
wine_tray_icon() {
    local w
    for w in $(xdotool search --onlyvisible --name ''); do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        if [ "$WIDTH" -le 32 ] && [ "$HEIGHT" -le 32 ] && [ "$WIDTH" -ge 8 ]; then
            echo "$w"
            return 0
        fi
    done
}

# A log-off: Wine sends the end-of-session messages to every program.
# Whether wineboot itself succeeds is not the test's business, but it must
# come back.
wine_end_session() {
    local code=0
    timeout "$patience" "$wine" wineboot --end-session >/dev/null 2>&1 || code=$?
    [ "$code" -ne 124 ] || fail "Wine's end of session did not finish within $patience s"
}
