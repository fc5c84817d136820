#!/usr/bin/env bash
# Runs TEST, the desktop tests that need a real tray host, on a display of
# their own (Xvfb) with trayer docking the icon, as a desktop session would.
# Without Xvfb, trayer or xdotool the tests run offscreen and skip, saying
# why.
# Usage: tray_host.sh TEST [ARTIFACT_DIR]
set -euo pipefail

test_program=$(realpath "$1")
out=$(mkdir -p "${2:-tray-host}" && realpath "${2:-tray-host}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=smoke_lib.sh
source "$here/smoke_lib.sh"
smoke_setup tray-host

for tool in Xvfb trayer xdotool; do
    if ! command -v "$tool" >/dev/null; then
        TESSALY_NO_TRAY_HOST="$tool is not installed" QT_QPA_PLATFORM=offscreen "$test_program"
        exit
    fi
done
start_display
start_tray_host
QT_QPA_PLATFORM=xcb "$test_program"
