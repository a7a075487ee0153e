#!/bin/sh
# Proves the ways a user gets lumivert: an install from source into a prefix, the man page, and
# the Debian package, built, inspected, installed with apt-get and run.
set -eu
cd "$(dirname "$0")/.."
top="$(pwd)"
scripts/install-deps.sh
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake -S . -B build
cmake --build build -j "$(nproc)"

echo "== install from source into a prefix"
cmake --install build --prefix "$work/prefix"
test -x "$work/prefix/bin/lumivert"
test -f "$work/prefix/share/man/man1/lumivert.1"
test -x "$work/prefix/bin/lumivert-batch"
test -x "$work/prefix/bin/lumivert-apng"
test -f "$work/prefix/share/man/man1/lumivert-apng.1"
test -f "$work/prefix/share/man/man1/lumivert-batch.1"
mkdir "$work/run" && cp samples/sample.gif "$work/run/"
(cd "$work/run" && "$work/prefix/bin/lumivert" -p sample.gif)
test -f "$work/run/sample.png" && test -f "$work/run/sample.p01"

echo "== man pages"
for page in man/*.1; do
    warnings="$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)"
    if [ -n "$warnings" ]; then
        echo "$page warnings:"; echo "$warnings"; exit 1
    fi
done

echo "== Debian package"
(cd build && rm -f lumivert_*.deb && cpack -G DEB)
deb="$(ls "$top"/build/lumivert_*.deb)"
dpkg-deb -I "$deb"
dpkg-deb -c "$deb" | tee "$work/contents"
grep -q '\./usr/bin/lumivert$' "$work/contents"
grep -q '\./usr/share/man/man1/lumivert.1$' "$work/contents"
grep -q '\./usr/bin/lumivert-batch$' "$work/contents"
grep -q '\./usr/bin/lumivert-apng$' "$work/contents"
grep -q '\./usr/share/man/man1/lumivert-apng.1$' "$work/contents"
grep -q '\./usr/share/man/man1/lumivert-batch.1$' "$work/contents"
dpkg-deb -f "$deb" Depends | grep -q 'libpng16-16'
dpkg-deb -f "$deb" Depends | grep -q 'zlib1g'
dpkg-deb -f "$deb" Depends | grep -q 'parallel'
dpkg-deb -f "$deb" Depends | grep -q 'libdeflate0'
if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall "$deb"
    rm -f "$work/run/sample.png" "$work/run/sample.p01"
    (cd "$work/run" && /usr/bin/lumivert -p sample.gif)
    test -f "$work/run/sample.png" && test -f "$work/run/sample.p01"
    rm -f "$work/run/sample.png" "$work/run/sample.p01"
    (cd "$work/run" && /usr/bin/lumivert-batch .)
    (cd "$work/run" && /usr/bin/lumivert-apng -p sample.gif && pngcheck sample.apng)
    test -f "$work/run/sample.png" && test -f "$work/run/sample.p01"
    man -w lumivert
    man -w lumivert-batch
    man -w lumivert-apng
else
    echo "not root: the package was built and inspected but not installed"
fi
echo "package checks passed"
