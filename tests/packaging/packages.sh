#!/usr/bin/env bash
# The Debian packages as a user installs them: their dependencies and
# contents, lintian, the service unit, an upgrade from the single package of
# 0.1.0 and the packaged tessaly-agentd --check against a local server.
# Usage: packages.sh BUILD_DIR DEB...   (BUILD_DIR: the build they came from)
set -euo pipefail

build=$(realpath "$1")
shift
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server=""
cleanup() {
    [ -z "$server" ] || kill "$server" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "packages: FAILED: $*" >&2
    exit 1
}
step() { echo "packages: $*"; }

daemon_deb="" desktop_deb=""
for deb in "$@"; do
    case $(dpkg-deb -f "$deb" Package) in
        tessaly-agentd) daemon_deb=$(realpath "$deb") ;;
        tessaly-agent) desktop_deb=$(realpath "$deb") ;;
    esac
done
[ -n "$daemon_deb" ] && [ -n "$desktop_deb" ] || fail "need both tessaly-agentd and tessaly-agent"

step "dependencies"
daemon_depends=$(dpkg-deb -f "$daemon_deb" Depends)
desktop_depends=$(dpkg-deb -f "$desktop_deb" Depends)
echo "  tessaly-agentd: $daemon_depends"
echo "  tessaly-agent: $desktop_depends"
# Computed from the programs: the libraries they link, with versions.
grep -q 'libcurl4 (>= ' <<<"$daemon_depends" || fail "tessaly-agentd does not depend on libcurl4"
# sd_notify, for the Type=notify service; as old as the symbol, so with no
# version.
grep -Eq '(^|, )libsystemd0( |,|$)' <<<"$daemon_depends" || fail "tessaly-agentd does not depend on libsystemd0"
grep -q 'libqt6widgets6 (>= ' <<<"$desktop_depends" || fail "tessaly-agent does not depend on libqt6widgets6"
! grep -Eiq 'qt|libx|xcb|libgl|libegl|libopengl|wayland' <<<"$daemon_depends" ||
    fail "tessaly-agentd depends on a graphical library"
[ "$(dpkg-deb -f "$daemon_deb" Replaces)" = "tessaly-agent (<< 0.1.0-1)" ] || fail "tessaly-agentd: Replaces"
[ "$(dpkg-deb -f "$daemon_deb" Breaks)" = "tessaly-agent (<< 0.1.0-1)" ] || fail "tessaly-agentd: Breaks"

version=$(dpkg-parsechangelog -l "$here/../../packaging/changelog" -S Version)
for deb in "$daemon_deb" "$desktop_deb"; do
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
        fail "$(basename "$deb"): the changelog's latest entry is $version"
done

step "contents"
list() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort; }
list "$daemon_deb" >"$work/daemon.list"
list "$desktop_deb" >"$work/desktop.list"
cat >"$work/daemon.expected" <<LIST
/lib/systemd/system/tessaly-agentd.service
/usr/bin/tessaly-agentd
/usr/lib/sysusers.d/tessaly-agentd.conf
/usr/share/doc/tessaly-agentd/changelog.Debian.gz
/usr/share/doc/tessaly-agentd/copyright
/usr/share/man/man1/tessaly-agentd.1.gz
LIST
diff -u "$work/daemon.expected" "$work/daemon.list" || fail "tessaly-agentd: unexpected contents"
for f in /usr/bin/tessaly-agent /usr/share/applications/br.com.tessaly.agent.desktop \
    /usr/share/icons/hicolor/scalable/apps/tessaly-agent.svg /usr/share/man/man1/tessaly-agent.1.gz \
    /usr/share/doc/tessaly-agent/copyright /usr/share/doc/tessaly-agent/changelog.Debian.gz; do
    grep -qx "$f" "$work/desktop.list" || fail "tessaly-agent lacks $f"
done
# Everything the build installs is in exactly one of the two (an entry
# another part of the tree adds included).
DESTDIR="$work/installed" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/installed" && find . ! -type d | sed 's|^\./|/|' | sort) >"$work/installed.list"
sort "$work/daemon.list" "$work/desktop.list" | uniq -d >"$work/twice.list"
[ ! -s "$work/twice.list" ] || fail "in both packages: $(cat "$work/twice.list")"
sort "$work/daemon.list" "$work/desktop.list" | diff -u "$work/installed.list" - ||
    fail "the packages do not hold what the build installs"

mkdir "$work/daemon" "$work/desktop"
dpkg-deb -x "$daemon_deb" "$work/daemon"
dpkg-deb -x "$desktop_deb" "$work/desktop"
for f in "$work"/desktop/usr/share/applications/*.desktop \
    $(find "$work/desktop/usr/share/tessaly-agent" -name '*.desktop' 2>/dev/null); do
    desktop-file-validate "$f" || fail "desktop-file-validate $(basename "$f")"
done
for script in postinst prerm postrm; do
    dpkg-deb --ctrl-tarfile "$daemon_deb" | tar -xO "./$script" >"$work/$script"
    sh -n "$work/$script" || fail "tessaly-agentd $script: syntax"
done
grep -q 'rm -rf /var/lib/tessaly-agent' <(sed -n '/"purge"/,/^fi/p' "$work/postrm") ||
    fail "postrm: the state folder is not removed on purge"
! grep -Eq 'systemctl .*(start|enable)|deb-systemd-invoke (start|restart)' "$work/postinst" ||
    fail "postinst: the service must not be started or enabled on install"

step "lintian"
code=0
lintian --fail-on error,warning --tag-display-limit 0 "$daemon_deb" "$desktop_deb" >"$work/lintian.log" 2>&1 || code=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$code" = 0 ] || fail "lintian"

step "service unit"
unit="$work/daemon/lib/systemd/system/tessaly-agentd.service"
# verify also checks that ExecStart's program exists: the packaged one,
# where the unit would find it once installed.
sed "s|^ExecStart=/usr/bin/tessaly-agentd|ExecStart=$work/daemon/usr/bin/tessaly-agentd|" "$unit" \
    >"$work/tessaly-agentd.service"
MANPATH="$work/daemon/usr/share/man" systemd-analyze verify "$work/tessaly-agentd.service" 2>&1 |
    tee "$work/verify.log"
[ ! -s "$work/verify.log" ] || fail "systemd-analyze verify"
systemd-analyze security --offline=yes --threshold=25 "$unit" >"$work/security.log" ||
    { cat "$work/security.log"; fail "the unit's exposure is above 2.5"; }
tail -n 1 "$work/security.log"
grep -qx 'Environment=TESSALY_AGENT_DIR=/var/lib/tessaly-agent' "$unit" || fail "unit: data folder"
grep -qx 'RestartPreventExitStatus=2 3 4' "$unit" || fail "unit: restart on settings or a taken folder"
grep -qx 'Type=notify' "$unit" && grep -qx 'NotifyAccess=main' "$unit" || fail "unit: not started at the agent's word"

step "upgrade from the single package of 0.1.0"
# That package, as far as dpkg is concerned: the same name, the version,
# and both programs among its files.
old="$work/old"
mkdir -p "$old/DEBIAN" "$old/usr/bin" "$old/usr/share/applications"
printf 'Package: tessaly-agent\nVersion: 0.1.0\nArchitecture: %s\nMaintainer: Tessaly <contato@tessaly.com.br>\nDescription: old\n' \
    "$(dpkg-deb -f "$desktop_deb" Architecture)" >"$old/DEBIAN/control"
touch "$old/usr/bin/tessaly-agent" "$old/usr/bin/tessaly-agentd" "$old/usr/share/applications/br.com.tessaly.agent.desktop"
dpkg-deb --root-owner-group -b "$old" "$work/old.deb" >/dev/null
root="$work/root"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
# Unpacked only: no maintainer script runs on this machine. The headless
# package first, over the old one still holding its program: the order in
# which only Replaces avoids the file conflict (apt may choose it, and
# passes --auto-deconfigure for Breaks).
dpkg_root() { dpkg --root="$root" --force-not-root --force-script-chrootless --force-depends --log=/dev/null "$@"; }
dpkg_root --unpack "$work/old.deb" >/dev/null
dpkg_root --auto-deconfigure --unpack "$daemon_deb" "$desktop_deb" >"$work/upgrade.log" 2>&1 ||
    { cat "$work/upgrade.log"; fail "upgrade"; }
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -S /usr/bin/tessaly-agentd | cut -d: -f1)" = tessaly-agentd ] ||
    fail "upgrade: /usr/bin/tessaly-agentd does not belong to tessaly-agentd"
cmp -s "$root/usr/bin/tessaly-agentd" "$work/daemon/usr/bin/tessaly-agentd" || fail "upgrade: old tessaly-agentd left"

step "tessaly-agentd --check"
agentd="$work/daemon/usr/bin/tessaly-agentd"
python3 "$here/../app/fake_map_server.py" --port-file "$work/port" --record "$work/requests.jsonl" &
server=$!
# A minute: only a hang takes that long.
listening_by=$((SECONDS + 60))
until [ -s "$work/port" ] || ((SECONDS >= listening_by)); do sleep 0.1; done
[ -s "$work/port" ] || fail "the fake server did not start within 60 s"
unused=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
check() {  # expected_exit server key
    local dir="$work/check-$1"
    mkdir -p "$dir"
    printf '{"callsign": "PY3PKG", "api_key": "%s", "server": "%s", "udp_port": 12060}' "$3" "$2" >"$dir/config.json"
    local code=0
    TESSALY_AGENT_DIR="$dir" "$agentd" --check >"$dir/out" 2>&1 || code=$?
    sed 's/^/  /' "$dir/out"
    [ "$code" = "$1" ] || fail "--check exited $code, not $1"
    ! grep -q tsk_package "$dir/out" || fail "--check showed the API key"
}
check 0 "http://127.0.0.1:$(cat "$work/port")" tsk_package
grep -q '^Conectado como PY3PKG (Estação de teste) em [0-9]* ms\.$' "$work/check-0/out" || fail "--check: no success line"
check 3 "http://127.0.0.1:$(cat "$work/port")" ""
check 6 "http://127.0.0.1:$unused" tsk_package
grep -q '^tessaly-agentd: falhou: ' "$work/check-6/out" || fail "--check: no failure line"

echo "packages: passed"
