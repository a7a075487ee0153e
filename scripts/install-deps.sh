#!/bin/sh
# Installs what lumivert needs to build and test on Debian 12. Safe to run again; works as root
# or through sudo.
set -eu
packages="cmake g++ clang libclang-rt-14-dev make pkg-config libpng-dev zlib1g-dev libgtest-dev libgif-dev libdeflate-dev apngdis pngcheck valgrind man-db groff-base parallel python3-pil python3-dev python3-pytest python3-distributed python3-venv python3-setuptools python3-wheel mypy emscripten nodejs chromium dpkg-dev lintian bzip2 openssh-server openssh-client slurm-wlm munge"
case "${1:-}" in
--bench) packages="$packages libbenchmark-dev hyperfine imagemagick graphicsmagick netpbm python3-pil time bc valgrind gnuplot-nox ffmpeg apngasm apngopt optipng" ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    exec sudo "$0" "$@"
fi
missing=""
# npm comes with some builds of nodejs and as a package of its own with Debian's.
command -v npm >/dev/null 2>&1 || missing=" npm"
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    export DEBIAN_FRONTEND=noninteractive
    # Another apt (an unattended upgrade, a second install) may hold the locks for minutes: apt
    # waits for dpkg's itself, and an update that finds the package lists locked is tried again.
    tries=1
    until apt-get -o DPkg::Lock::Timeout=300 update; do
        [ "$tries" -lt 30 ] || exit 1
        tries=$((tries + 1))
        sleep 10
    done
    # shellcheck disable=SC2086
    apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends $missing
fi
