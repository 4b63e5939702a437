#!/usr/bin/env bash
# deps.sh: installs what building and testing need, when something is missing.
# Sourced by demo.sh and test.sh. As root it installs with apt-get; otherwise it says what to
# install and carries on (the build then fails where a tool is really missing).
orvik_packages=(cmake g++ make ninja-build pkg-config python3 googletest libgtest-dev
                zlib1g-dev libpng-dev libjpeg-dev libjpeg-turbo-progs qpdf poppler-utils
                mupdf-tools python3-pytest clang)

orvik_missing_packages() {
    local missing=()
    local p
    for p in "${orvik_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep 'install ok installed' >/dev/null ||
            missing+=("$p")
    done
    echo "${missing[@]}"
}

orvik_install_deps() {
    if ! command -v dpkg-query >/dev/null 2>&1; then
        echo "deps: not a Debian system; install: ${orvik_packages[*]}" >&2
        return 0
    fi
    local missing
    missing=$(orvik_missing_packages)
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "deps: missing packages (install them as root): $missing" >&2
        return 0
    fi
    echo "deps: installing $missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq $missing >/dev/null
}
