#!/usr/bin/env bash
# The Windows installer under Wine, in a fresh Wine prefix (a fresh user):
# "setup.exe /S" installs per user with the start with Windows, the licence
# and the notices of the libraries linked in; the installed program, on the
# default data folder, forwards a datagram; the uninstaller removes the program, its shortcut and its registry entries and
# keeps the data folder.
# Usage: installer_windows.sh SETUP.exe [ARTIFACT_DIR]
set -euo pipefail

program=$(realpath "$1")  # the installer
out=$(mkdir -p "${2:-smoke-windows}" && realpath "${2:-smoke-windows}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=smoke_lib.sh
source "$here/smoke_lib.sh"
smoke_setup installer
wine_setup "$work/wine"

start_display
start_server

# Wine's tools have a limit each; setup.exe and the uninstaller, which
# unpack or remove the whole program, twice as long.
bounded() { timeout "$patience" "$@"; }
unix_path() { bounded "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
windows_var() { bounded "$wine" cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
# A reg query that does not come back fails the test: it is no "not there".
reg_has() {
    local code=0
    bounded "$wine" reg query "$1" /v "$2" >/dev/null 2>&1 || code=$?
    [ "$code" -ne 124 ] || fail "reg query $1 /v $2 did not finish within $patience s"
    [ "$code" -eq 0 ]
}

step "installer: silent install"
code=0
timeout $((patience * 2)) "$wine" "$program" /S >"$out/installer.log" 2>&1 || code=$?
[ "$code" -ne 124 ] || fail "setup.exe /S did not finish within $((patience * 2)) s"
[ "$code" -eq 0 ] || fail "setup.exe /S failed"
programs=$(unix_path "$(windows_var LOCALAPPDATA)\\Programs\\TessalyAgent")
appdata=$(unix_path "$(windows_var APPDATA)")
[ -f "$programs/tessaly-agent.exe" ] || fail "installer: no $programs/tessaly-agent.exe"
[ -f "$programs/Desinstalar.exe" ] || fail "installer: no uninstaller"
# Shipped stripped: no debug sections, no symbol table (they stay in the build).
if x86_64-w64-mingw32-objdump -h "$programs/tessaly-agent.exe" | grep -q '\.debug'; then
    fail "installer: the program carries debug sections"
fi
x86_64-w64-mingw32-nm "$programs/tessaly-agent.exe" 2>&1 | grep -q 'no symbols' ||
    fail "installer: the program carries its symbol table"
[ -f "$programs/LICENSE.txt" ] && grep -q 'MIT License' "$programs/LICENSE.txt" || fail "installer: no licence"
for notice in 'GNU LESSER GENERAL PUBLIC LICENSE' 'Upstream-Name: qtbase' 'Upstream-Name: curl' \
    'Upstream-Name: nlohmann-json' 'Upstream-Name: fmt' 'TESSALY_WINDOWS_QT'; do
    grep -q "$notice" "$programs/THIRD-PARTY-NOTICES.txt" 2>/dev/null || fail "installer: notices without $notice"
done
[ -f "$appdata/Microsoft/Windows/Start Menu/Programs/Tessaly Agent.lnk" ] || fail "installer: no Start-menu entry"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TessalyAgent'
reg_has "$run_key" "Tessaly Agent" || fail "installer: no start with Windows"
bounded "$wine" reg query "$run_key" /v "Tessaly Agent" 2>/dev/null | grep -qi 'Programs\\TessalyAgent\\tessaly-agent.exe" --minimized' ||
    fail "installer: the start with Windows names another program, or not --minimized"
reg_has "$uninstall_key" UninstallString || fail "installer: not listed among the installed programs"

step "installer: the installed program forwards a datagram"
dir="$appdata/TessalyAgent"
port=$(free_udp_port)
write_config "$dir" "$port"
"$wine" "$programs/tessaly-agent.exe" >"$out/installer-program.log" 2>&1 &
agent=$!
pids+=("$agent")
poll visible '^Tessaly Agent — PY3SMK$' || fail "installed: the window did not show the first status"
forward_one installed
shot installer-program
wine_end_session
await_exit "$agent"
# Wine's next session runs the start with Windows: the program comes back
# by itself, quietly (the port opens, no window shows), and the uninstaller
# must not find it running.
poll udp_open "$port" || fail "installed: the start with Windows did not start it"
step "installer: started with Windows"
hidden '^Tessaly Agent — PY3SMK$' || fail "installed: the start with Windows showed the window"
shot installer-autostart
pkill -KILL -f 'TessalyAgent.tessaly-agent\.exe' || true
poll hidden '^Tessaly Agent — PY3SMK$' || fail "installed: the program did not end"

step "installer: silent uninstall keeps the data folder"
# _?= runs it in place and waits for its work (without it, it goes on from a
# copy of itself, which Wine does not start); it then keeps its own file.
code=0
timeout $((patience * 2)) "$wine" "$programs/Desinstalar.exe" /S "_?=$(windows_var LOCALAPPDATA)\Programs\TessalyAgent" \
    >"$out/uninstaller.log" 2>&1 || code=$?
[ "$code" -ne 124 ] || fail "Desinstalar.exe /S did not finish within $((patience * 2)) s"
[ "$code" -eq 0 ] || fail "Desinstalar.exe /S failed"
[ ! -e "$programs/tessaly-agent.exe" ] || fail "uninstaller: the program is still there"
[ ! -e "$programs/THIRD-PARTY-NOTICES.txt" ] || fail "uninstaller: the notices are still there"
! reg_has "$uninstall_key" UninstallString || fail "uninstaller: still listed among the installed programs"
! reg_has "$run_key" "Tessaly Agent" || fail "uninstaller: the start with Windows is still there"
[ ! -e "$appdata/Microsoft/Windows/Start Menu/Programs/Tessaly Agent.lnk" ] || fail "uninstaller: the Start-menu entry is still there"
[ -f "$dir/config.json" ] || fail "uninstaller: the settings are gone"

echo "installer: passed"
