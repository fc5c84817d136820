#!/usr/bin/env bash
# Makes the Wine prefix in WINEPREFIX ready for the tests: Wine's own fonts
# (Debian's fonts-wine: Tahoma, Marlett, ...) in its Fonts folder, and the
# prefix created if it is not there yet. Every wait on Wine has a limit.
#
# Debian's Wine 8 leaves a new prefix's Fonts folder empty. Without Tahoma,
# "MS Shell Dlg" falls back to DejaVu Math TeX Gyre, whose glyph box is four
# times its line height, and Qt's line edits then draw their text above the
# field, out of sight. Windows itself always has Tahoma. Wine reads that
# folder at every start, so the fonts go in before or after the prefix is
# made alike.
#
# Run it while no persistent server (wineserver -p) holds this prefix: the
# new prefix is written to disk only when its server ends, and that is
# waited for.
# Usage: WINEPREFIX=... wine_prefix.sh
set -euo pipefail
fonts=/usr/share/wine/fonts
if [ ! -f "$fonts/tahoma.ttf" ]; then
    echo "wine_prefix: no $fonts/tahoma.ttf (package fonts-wine; scripts/windows-deps installs it)" >&2
    exit 1
fi
mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
cp -u "$fonts"/* "$WINEPREFIX/drive_c/windows/Fonts/"

[ ! -f "$WINEPREFIX/system.reg" ] || exit 0
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
if ! timeout 300 /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1; then
    echo "wine_prefix: wineboot --init did not create $WINEPREFIX within 300 s" >&2
    exit 1
fi
# The server writes the registry when it ends; its desktop may also have
# started without a display, and must end so that the next program starts
# one on the display it is given.
if ! timeout 120 /usr/lib/wine/wineserver64 -w; then
    echo "wine_prefix: Wine's server for $WINEPREFIX did not end within 120 s (a persistent server? stop it with wineserver -k)" >&2
    exit 1
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine_prefix: Wine ended without writing $WINEPREFIX/system.reg" >&2
    exit 1
fi
