#!/usr/bin/env bash
# The layering check passes on a tree whose includes point down and fails on each kind of wrong one.
set -uo pipefail
check=${1:?usage: layering_test.sh path/to/check-layering}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# tree <name> <file> <include>...: a tree with the allowed base files plus one file holding the includes.
tree() {
    local root=$work/$1
    mkdir -p "$root/util" "$root/web" "$root/app/core" "$root/app/model" "$root/app/guide" "$root/app/channels" \
        "$root/extensions/one" "$root/extensions/two" "$root/bootstrap"
    for header in util/text.hpp web/http.hpp app/core/app_module.hpp app/model/playlist.hpp \
        app/guide/matching.hpp app/channels/logos.hpp extensions/one/install.hpp extensions/two/install.hpp; do
        : >"$root/$header"
    done
    local file=$2
    shift 2
    mkdir -p "$(dirname "$root/$file")"
    for include in "$@"; do echo "#include $include" >>"$root/$file"; done
    echo "$root"
}

expect() {  # expect <pass|fail> <case> <file> <include>...
    local wanted=$1 name=$2
    shift 2
    local root output
    root=$(tree "$name" "$@")
    output=$("$check" "$root" 2>&1)
    local status=$?
    if { [ "$wanted" = pass ] && [ $status -ne 0 ]; } || { [ "$wanted" = fail ] && [ $status -eq 0 ]; }; then
        echo "FAIL: $name: expected $wanted, got status $status: $output"
        failures=$((failures + 1))
    fi
}

expect pass downward-includes app/guide/routes.cpp '"app/core/app_module.hpp"' '"app/model/playlist.hpp"' \
    '"web/http.hpp"' '"util/text.hpp"' '"app/guide/matching.hpp"' '<vector>'
expect pass extension-uses-subsystems extensions/one/install.cpp '"app/guide/matching.hpp"' '"app/channels/logos.hpp"'
expect pass bootstrap-uses-extensions bootstrap/bootstrap.cpp '"extensions/one/install.hpp"' '"extensions/two/install.hpp"'
expect fail util-includes-web util/fs.cpp '"web/http.hpp"'
expect fail core-includes-subsystem app/core/core.cpp '"app/guide/matching.hpp"'
expect fail subsystem-beside-subsystem app/guide/matching.cpp '"app/channels/logos.hpp"'
expect fail extension-beside-extension extensions/one/install.cpp '"extensions/two/install.hpp"'
expect fail subsystem-includes-extension app/guide/routes.cpp '"extensions/one/install.hpp"'
expect fail model-includes-core app/model/playlist.cpp '"app/core/app_module.hpp"'
expect fail beast-outside-server web/files.cpp '<boost/beast/http.hpp>'
expect fail curl-outside-client app/guide/fetch.cpp '<curl/curl.h>'

if [ $failures -ne 0 ]; then exit 1; fi
echo "layering check: all cases behave"
