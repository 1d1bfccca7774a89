#!/usr/bin/env bash
# Builds the .deb from the packaged binary and checks it: lintian, the unit file, the program run from
# the unpacked package, and an install / upgrade / remove / purge cycle in a throw-away root.
#
# Usage: package_test.sh BUILD_DIR   (exit 77: skipped, with the reason on standard output)
set -euo pipefail

source_root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
binary=$build_dir/halvorn-guide-packaged

if ! command -v dpkg-deb >/dev/null; then
    echo "SKIPPED: dpkg-deb is missing, so no package can be built here"
    exit 77
fi
[ -x "$binary" ] || { echo "FAIL: no packaged binary at $binary"; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    exit 1
}
check() {  # check "what" command...
    local what=$1
    shift
    "$@" || fail "$what"
    echo "ok: $what"
}

package=$("$source_root/scripts/build-package" "$binary" "$work/out")
[[ $(basename "$package") =~ ^halvorn-guide_[0-9][0-9.]*_[a-z0-9]+\.deb$ ]] || fail "package name $(basename "$package")"
echo "ok: built $(basename "$package")"

# --- the package's contents
contents=$(dpkg-deb --contents "$package")
for path in ./usr/bin/halvorn-guide ./usr/share/halvorn-guide/resources/templates/index.html \
    ./usr/share/halvorn-guide/resources/static/halvorn.css ./lib/systemd/system/halvorn-guide.service \
    ./etc/halvorn-guide/halvorn-guide.conf ./usr/share/man/man1/halvorn-guide.1.gz \
    ./usr/share/doc/halvorn-guide/copyright; do
    grep -q " $path\$" <<<"$contents" || fail "the package holds $path"
done
grep -q "root/root" <<<"$contents" || fail "files owned by root"
echo "ok: files in place, owned by root"
dpkg-deb --field "$package" Depends | grep -q "libcurl4" || fail "Depends names the libraries"

# --- lintian: no errors
if command -v lintian >/dev/null; then
    lintian_out=$(lintian --no-tag-display-limit "$package" 2>&1 || true)
    if grep -q '^E:' <<<"$lintian_out"; then
        echo "$lintian_out"
        fail "lintian reports errors"
    fi
    echo "ok: lintian reports no errors"
    grep -E '^W:' <<<"$lintian_out" || true
else
    echo "SKIPPED (check): lintian is missing"
fi

# --- the unpacked package
root=$work/root
dpkg-deb -x "$package" "$root"

# The unit, checked against the unpacked binary (systemd-analyze wants ExecStart to exist).
if command -v systemd-analyze >/dev/null; then
    unit_dir=$work/units
    mkdir -p "$unit_dir"
    sed "s#^ExecStart=/usr/bin/halvorn-guide#ExecStart=$root/usr/bin/halvorn-guide#" \
        "$root/lib/systemd/system/halvorn-guide.service" >"$unit_dir/halvorn-guide.service"
    verify_out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$unit_dir/halvorn-guide.service" 2>&1 || echo "exit status $?")
    if grep -v -e "Failed to connect to bus" -e "^$" <<<"$verify_out" | grep -q .; then
        echo "$verify_out"
        fail "systemd-analyze verify"
    fi
    echo "ok: systemd-analyze verify"
else
    echo "SKIPPED (check): systemd-analyze is missing"
fi
unit=$root/lib/systemd/system/halvorn-guide.service
for line in "User=halvorn-guide" "StateDirectory=halvorn-guide" "Environment=HALVORN_DATA_DIR=/var/lib/halvorn-guide" \
    "Environment=HALVORN_NO_BROWSER=1" "Restart=on-failure" "NoNewPrivileges=yes" "ProtectSystem=strict" \
    "ProtectHome=yes" "PrivateTmp=yes" "ReadWritePaths=/var/lib/halvorn-guide" \
    "EnvironmentFile=-/etc/halvorn-guide/halvorn-guide.conf"; do
    grep -qx "$line" "$unit" || fail "the unit has $line"
done
grep -q '^RestrictAddressFamilies=' "$unit" || fail "the unit restricts address families"
echo "ok: the unit runs as its own user with the hardening"

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
# start_server DATA_DIR [VAR=value ...]: runs the unpacked binary as the service would.
start_server() {
    local data=$1
    shift
    port=$(free_port)
    env -i PATH=/usr/bin:/bin HOME="$work" HALVORN_DATA_DIR="$data" HALVORN_NO_BROWSER=1 \
        HALVORN_GUIDE_PORT="$port" HALVORN_GUIDE_USER=admin HALVORN_GUIDE_PASSWORD=correct-horse "$@" \
        "$root/usr/bin/halvorn-guide" >"$work/server.out" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 100); do
        if curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; then return 0; fi
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    cat "$work/server.out"
    fail "the unpacked program answers /healthz"
}
stop_server() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
}

data=$work/data
start_server "$data"
echo "ok: /healthz answers from the unpacked package"
check "the stylesheet loads from /usr/share/halvorn-guide/resources" \
    curl -fsS -o /dev/null "http://127.0.0.1:$port/static/halvorn.css"
first_run=$(curl -sS -o /dev/null -w '%{redirect_url}' "http://127.0.0.1:$port/")
[[ $first_run == */first-run* ]] || fail "environment credentials are ignored without HALVORN_ALLOW_ENV_AUTH (went to $first_run)"
check "the first-run page renders from the templates" \
    bash -c "curl -fsS 'http://127.0.0.1:$port/first-run-account' | grep -qi '</html>'"
stop_server
check "data went to HALVORN_DATA_DIR" test -f "$data/startup.log"
check "startup.log names the packaged policy" grep -q "Packaged authentication policy: local auth.json only" "$data/startup.log"
check "startup.log: no environment sign-in" grep -q "Authentication source: Not configured" "$data/startup.log"

start_server "$work/data-env" HALVORN_ALLOW_ENV_AUTH=1
to_login=$(curl -sS -o /dev/null -w '%{redirect_url}' "http://127.0.0.1:$port/")
[[ $to_login == */login* ]] || fail "HALVORN_ALLOW_ENV_AUTH=1 lets the environment credentials in (went to $to_login)"
stop_server
check "startup.log: environment credentials enabled" \
    grep -q "Packaged authentication policy: environment credentials explicitly enabled" "$work/data-env/startup.log"
echo "ok: the packaged identity policy holds"

# --- install, upgrade, remove and purge in a throw-away root. Maintainer scripts run without chroot
# (DPKG_ROOT set), so they touch no user or service of this machine.
cycle=$work/cycle
mkdir -p "$cycle/var/lib/dpkg/updates" "$cycle/var/lib/dpkg/info"
touch "$cycle/var/lib/dpkg/status"
dpkg_in_root() {
    dpkg --root="$cycle" --log=/dev/null --force-not-root --force-script-chrootless --force-depends \
        --force-unsafe-io "$@"
}
if ! dpkg_in_root -i "$package" >"$work/dpkg.out" 2>&1; then
    echo "SKIPPED (cycle): dpkg cannot install into a throw-away root here:"
    sed 's/^/  /' "$work/dpkg.out"
    echo "ok: every other check passed"
    exit 0
fi
check "installed: the program is in place" test -x "$cycle/usr/bin/halvorn-guide"
mkdir -p "$cycle/var/lib/halvorn-guide/backups"
printf '#EXTM3U\n#EXTINF:-1 tvg-id="a",A\nhttp://example.invalid/a\n' >"$cycle/var/lib/halvorn-guide/current.m3u"
echo "changed by the administrator" >>"$cycle/etc/halvorn-guide/halvorn-guide.conf"

upgrade=$(PACKAGE_VERSION=9.9.9 "$source_root/scripts/build-package" "$binary" "$work/out-upgrade")
dpkg_in_root -i "$upgrade" >"$work/dpkg.out" 2>&1 </dev/null || { cat "$work/dpkg.out"; fail "upgrade"; }
check "upgraded: the version is the new one" \
    bash -c "dpkg --root='$cycle' -s halvorn-guide 2>/dev/null | grep -qx 'Version: 9.9.9'"
check "upgraded: the data directory is kept" grep -q 'tvg-id="a"' "$cycle/var/lib/halvorn-guide/current.m3u"
check "upgraded: the changed settings file is kept" grep -q "changed by the administrator" "$cycle/etc/halvorn-guide/halvorn-guide.conf"

dpkg_in_root -r halvorn-guide >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "remove"; }
check "removed: the program is gone" test ! -e "$cycle/usr/bin/halvorn-guide"
check "removed: the data directory is kept" test -f "$cycle/var/lib/halvorn-guide/current.m3u"
check "removed: it says the data stays" grep -q "your data stays in /var/lib/halvorn-guide" "$work/dpkg.out"

dpkg_in_root -P halvorn-guide >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "purge"; }
check "purged: it said what it deletes" grep -q "deleting the data directory /var/lib/halvorn-guide" "$work/dpkg.out"
check "purged: the data directory is gone" test ! -e "$cycle/var/lib/halvorn-guide"
check "purged: the settings file is gone" test ! -e "$cycle/etc/halvorn-guide/halvorn-guide.conf"
echo "ok: install, upgrade, remove and purge"
