#!/usr/bin/env bash
# Puts Wine's own fonts (Debian's fonts-wine: Tahoma, Marlett, ...) into the
# Wine prefix in WINEPREFIX, creating it if need be: Debian's Wine 8 leaves
# a new prefix's Fonts folder empty. Without Tahoma, "MS Shell Dlg" falls
# back to DejaVu Math TeX Gyre, whose glyph box is four times its line
# height, and Qt's line edits then draw their text above the field, out of
# sight. Windows itself always has Tahoma.
# Usage: WINEPREFIX=... wine_fonts.sh
set -euo pipefail
fonts=/usr/share/wine/fonts
if [ ! -f "$fonts/tahoma.ttf" ]; then
    echo "wine_fonts: no $fonts/tahoma.ttf (package fonts-wine; scripts/windows-deps installs it)" >&2
    exit 1
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=" /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
    # Its desktop may have started without a display: let it end, so that
    # the next program starts one on the display it is given.
    /usr/lib/wine/wineserver64 -w
fi
mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
cp -u "$fonts"/* "$WINEPREFIX/drive_c/windows/Fonts/"
