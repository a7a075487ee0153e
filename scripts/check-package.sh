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

echo "== the library from the prefix"
test -f "$work/prefix/include/lumivert.h"
test -f "$work/prefix/share/man/man3/lumivert.3"
ls "$work/prefix/lib"*/liblumivert.a >/dev/null
soname="$(objdump -p "$work/prefix/lib"*/liblumivert.so | sed -n 's/^ *SONAME *//p')"
test "$soname" = liblumivert.so.1
# The installed header compiles alone as C99 and as C++.
printf '#include <lumivert.h>\nint main(void) { return lumivert_version() == 0; }\n' >"$work/header.c"
cp "$work/header.c" "$work/header.cpp"
cc -std=c99 -Wall -Wextra -Werror -pedantic -I"$work/prefix/include" -c "$work/header.c" -o "$work/header-c.o"
c++ -Wall -Wextra -Werror -I"$work/prefix/include" -c "$work/header.cpp" -o "$work/header-cpp.o"
# A small program built with what pkg-config says converts the sample to the program's files.
cat >"$work/convert.c" <<'PROGRAM'
#include <lumivert.h>
#include <stdio.h>
#include <string.h>

static int save(void *user, const char *name, const unsigned char *png, size_t length) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", (const char *)user, name);
    FILE *file = fopen(path, "wb");
    if (file == NULL) return 1;
    int failed = fwrite(png, 1, length, file) != length;
    return fclose(file) != 0 || failed;
}

int main(int argc, char **argv) {
    static unsigned char gif[1 << 20];
    if (argc != 3) return 2;
    FILE *input = fopen(argv[1], "rb");
    size_t length = input == NULL ? 0 : fread(gif, 1, sizeof gif, input);
    lumivert_pool *pool = lumivert_pool_create(0);
    lumivert_context *context = lumivert_context_create(pool);
    lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0);
    lumivert_result result;
    int status = lumivert_convert_memory(context, gif, length, "sample.gif", save, argv[2], &result);
    lumivert_context_free(context);
    lumivert_pool_free(pool);
    printf("%s: %d images, status %d\n", lumivert_version(), result.images, status);
    return status;
}
PROGRAM
PKG_CONFIG_PATH="$(ls -d "$work/prefix/lib"*/pkgconfig)"
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$work/convert.c" -o "$work/convert" $(pkg-config --cflags --libs lumivert)
mkdir "$work/library"
LD_LIBRARY_PATH="$(dirname "$(ls "$work/prefix/lib"*/liblumivert.so)")" "$work/convert" samples/sample.gif "$work/library"
cmp "$work/library/sample.png" "$work/run/sample.png"
cmp "$work/library/sample.p01" "$work/run/sample.p01"

echo "== the Python module from the prefix"
module_dir="$(dirname "$(ls "$work/prefix/lib/python3."*/dist-packages/lumivert.cpython-*.so)")"
test -f "$module_dir/lumivert.pyi"
PYTHONPATH="$module_dir" /usr/bin/python3 -c '
import lumivert, sys
images, _ = lumivert.convert(open("samples/sample.gif", "rb").read(), "sample.gif", software=True)
sys.exit(0 if [(i.name, i.png) for i in images] == [(n, open(sys.argv[1] + "/" + n, "rb").read()) for n in ("sample.png", "sample.p01")] else 1)
' "$work/run"

echo "== man pages"
for page in man/*.1 man/*.3; do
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
grep -q '\./usr/include/lumivert.h$' "$work/contents"
grep -q '\./usr/lib/.*liblumivert.so.1.0.6$' "$work/contents"
grep -q '\./usr/lib/.*liblumivert.a$' "$work/contents"
grep -q '\./usr/lib/.*pkgconfig/lumivert.pc$' "$work/contents"
grep -q '\./usr/share/man/man3/lumivert.3' "$work/contents"
grep -q '\./usr/lib/python3/dist-packages/lumivert.cpython-.*\.so$' "$work/contents"
grep -q '\./usr/lib/python3/dist-packages/lumivert.pyi$' "$work/contents"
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
    man -w 3 lumivert
    pkg-config --exists lumivert
    (cd "$work" && /usr/bin/python3 -c 'import lumivert; print(lumivert.version)')
else
    echo "not root: the package was built and inspected but not installed"
fi
echo "package checks passed"
