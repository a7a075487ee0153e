#!/bin/sh
# Proves the ways a user gets lumivert: an install from source into a prefix, the library linked
# from it (shared and static), the man pages, the Python package installed by pip into a virtual
# environment, and the Debian packages, built, inspected, installed with apt-get and run.
# Usage: scripts/check-package.sh [BUILD]; without BUILD, build/ is configured and built first.
# LUMIVERT_DEPS_READY=1 says the dependencies were installed by the caller.
set -eu
cd "$(dirname "$0")/.."
top="$(pwd)"
[ "${LUMIVERT_DEPS_READY:-}" = 1 ] || scripts/install-deps.sh
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ $# -eq 0 ]; then
    cmake -S . -B build
    cmake --build build -j "$(nproc)"
fi
build="$(cd "${1:-build}" && pwd)"

echo "== install from source into a prefix"
cmake --install "$build" --prefix "$work/prefix"
test -x "$work/prefix/bin/lumivert"
test -f "$work/prefix/share/man/man1/lumivert.1.gz"
test -x "$work/prefix/bin/lumivert-batch"
test -x "$work/prefix/bin/lumivert-apng"
test -f "$work/prefix/share/man/man1/lumivert-apng.1.gz"
test -f "$work/prefix/share/man/man1/lumivert-batch.1.gz"
mkdir "$work/run" && cp samples/sample.gif "$work/run/"
(cd "$work/run" && "$work/prefix/bin/lumivert" -p sample.gif)
test -f "$work/run/sample.png" && test -f "$work/run/sample.p01"

echo "== the library from the prefix"
test -f "$work/prefix/include/lumivert.h"
test -f "$work/prefix/share/man/man3/lumivert.3.gz"
# Debian's multiarch folder, lib/x86_64-linux-gnu for instance.
multiarch="$(gcc -print-multiarch)"
libdir="$work/prefix/lib/$multiarch"
test -f "$libdir/liblumivert.a"
soname="$(objdump -p "$libdir/liblumivert.so" | sed -n 's/^ *SONAME *//p')"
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
# lumivert.pc's folders are the install's, as plain absolute paths: no "..", "." or "//", which
# pkg-config would hand on to compilers and build files as they are.
plain_paths() { # PKG_CONFIG_PATH ("" for pkg-config's own), the prefix lumivert.pc must give
    for variable in prefix libdir includedir; do
        value="$(PKG_CONFIG_PATH="$1" pkg-config --variable="$variable" lumivert)"
        case "$value/" in
        *//* | */./* | */../*) echo "lumivert.pc: $variable=$value is not a plain path"; exit 1 ;;
        /*) ;;
        *) echo "lumivert.pc: $variable=$value is not absolute"; exit 1 ;;
        esac
    done
    test "$(PKG_CONFIG_PATH="$1" pkg-config --variable=prefix lumivert)" = "$2"
    test "$(PKG_CONFIG_PATH="$1" pkg-config --variable=libdir lumivert)" = "$2/lib/$multiarch"
    test "$(PKG_CONFIG_PATH="$1" pkg-config --variable=includedir lumivert)" = "$2/include"
}
PKG_CONFIG_PATH="$libdir/pkgconfig"
export PKG_CONFIG_PATH
plain_paths "$PKG_CONFIG_PATH" "$work/prefix"
# Under a prefix given with a trailing "/" and a "..", the same plain paths.
cmake --install "$build" --prefix "$work/other/../again/" --component development >/dev/null
plain_paths "$work/again/lib/$multiarch/pkgconfig" "$work/again"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$work/convert.c" -o "$work/convert" $(pkg-config --cflags --libs lumivert)
mkdir "$work/library"
LD_LIBRARY_PATH="$libdir" "$work/convert" samples/sample.gif "$work/library"
cmp "$work/library/sample.png" "$work/run/sample.png"
cmp "$work/library/sample.p01" "$work/run/sample.p01"
# The same program linked statically, from the archive and what lumivert.pc's private part
# names, and nothing loaded at run time.
# shellcheck disable=SC2046
cc -std=c99 -static "$work/convert.c" -o "$work/convert-static" $(pkg-config --static --cflags --libs lumivert)
if readelf -d "$work/convert-static" | grep -q NEEDED; then
    echo "the static program needs shared libraries:"; readelf -d "$work/convert-static"; exit 1
fi
mkdir "$work/static"
"$work/convert-static" samples/sample.gif "$work/static"
cmp "$work/static/sample.png" "$work/run/sample.png"
cmp "$work/static/sample.p01" "$work/run/sample.p01"
# A program with names of its own that the library's internals use too still links.
printf 'const char version_string[] = "mine";
const char build_line[] = "mine";
const unsigned char cp437_to_latin1[256];
' >"$work/names.c"
# shellcheck disable=SC2046
cc -std=c99 -static "$work/convert.c" "$work/names.c" -o "$work/convert-names" $(pkg-config --static --cflags --libs lumivert)

echo "== the Python module from the prefix"
module_dir="$(ls -d "$work/prefix/lib/python3."*/dist-packages)"
test -f "$module_dir/lumivert/py.typed"
PYTHONPATH="$module_dir" /usr/bin/python3 -c '
import lumivert, sys
images, _ = lumivert.convert(open("samples/sample.gif", "rb").read(), "sample.gif", software=True)
sys.exit(0 if [(i.name, i.png) for i in images] == [(n, open(sys.argv[1] + "/" + n, "rb").read()) for n in ("sample.png", "sample.p01")] else 1)
' "$work/run"

echo "== the Python package through pip, offline, in a virtual environment"
# The venv sees Debian's packages (setuptools, wheel, pytest) but installs into its own folder.
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
# The wheel, with the extension and the types in it, is built once and installed.
"$work/venv/bin/pip" wheel --no-build-isolation --no-index --no-deps -w "$work/wheels" "$top"
"$work/venv/bin/python" -c '
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
for wanted in ("lumivert/__init__.py", "lumivert/batch.py", "lumivert/py.typed", "lumivert/_lumivert.pyi"):
    assert wanted in names, (wanted, names)
assert any(n.startswith("lumivert/_lumivert.") and n.endswith(".so") for n in names), names
' "$work/wheels"/lumivert-*.whl
"$work/venv/bin/pip" install --no-index --no-deps "$work/wheels"/lumivert-*.whl
"$work/venv/bin/python" -c '
import importlib.metadata, lumivert, sys
assert lumivert.__file__.startswith(sys.prefix), lumivert.__file__
assert importlib.metadata.version("lumivert") == lumivert.__version__, lumivert.__version__
'
LUMIVERT_BUILD="$build" LUMIVERT_SAMPLE="$top/samples/sample.gif" PYTHONDONTWRITEBYTECODE=1 \
    "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$top/python/tests"
# mypy finds the package's types (py.typed) from the venv: a typed user script passes --strict,
# and a wrong argument is caught.
mypy --strict --no-incremental --cache-dir /dev/null --python-executable "$work/venv/bin/python" \
    python/tests/typed_use.py
printf 'import lumivert\nlumivert.convert(b"", threads="4")\n' >"$work/wrong.py"
if mypy --no-incremental --cache-dir /dev/null --python-executable "$work/venv/bin/python" "$work/wrong.py" >"$work/mypy.txt"; then
    echo "mypy took a str for threads"; exit 1
fi
grep -q 'Argument "threads" to "convert" has incompatible type "str"' "$work/mypy.txt"
# Against the installed library instead: the prefix's, found by pkg-config.
/usr/bin/python3 -m venv --system-site-packages "$work/venv-installed"
LUMIVERT_LIBRARY=installed "$work/venv-installed/bin/pip" install --no-build-isolation --no-index --no-deps "$top"
readelf -d "$work/venv-installed/lib/python3."*/site-packages/lumivert/_lumivert.*.so | grep -q 'NEEDED.*liblumivert\.so\.1'
LD_LIBRARY_PATH="$libdir" "$work/venv-installed/bin/python" -c '
import lumivert, sys
images = lumivert.convert(open("samples/sample.gif", "rb").read(), "sample.gif").images
sys.exit(0 if [(i.name, i.png) for i in images] == [(n, open(sys.argv[1] + "/" + n, "rb").read()) for n in ("sample.png", "sample.p01")] else 1)
' "$work/run"

echo "== man pages"
for page in man/*.1 man/*.3; do
    warnings="$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)"
    if [ -n "$warnings" ]; then
        echo "$page warnings:"; echo "$warnings"; exit 1
    fi
done

echo "== Debian packages"
(cd "$build" && rm -f ./*.deb && cpack -G DEB)
for package in lumivert liblumivert1 liblumivert-dev python3-lumivert; do
    deb="$(ls "$build"/"$package"_*.deb)"
    dpkg-deb -I "$deb"
    dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/$package.contents"
    cat "$work/$package.contents"
    # Every package has its copyright file, and the Debian changelog of the package's version
    # under a native package's name.
    grep -qx "./usr/share/doc/$package/copyright" "$work/$package.contents"
    dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/changelog.gz" | gzip -dc >"$work/changelog"
    test "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$(dpkg-deb -f "$deb" Version)"
done
has() { # package, then the patterns of files it must hold
    package="$1"; shift
    for pattern in "$@"; do
        grep -qx "$pattern" "$work/$package.contents" || { echo "$package lacks $pattern"; exit 1; }
    done
}
lacks() { # package, then a pattern of files it must not hold
    if grep -x "$2" "$work/$1.contents"; then echo "$1 holds $2"; exit 1; fi
}
has lumivert './usr/bin/lumivert' './usr/bin/lumivert-apng' './usr/bin/lumivert-batch' \
    './usr/share/man/man1/lumivert.1.gz' './usr/share/man/man1/lumivert-apng.1.gz' \
    './usr/share/man/man1/lumivert-batch.1.gz'
lacks lumivert '.*\(lib\|include\|man3\|python\).*'
has liblumivert1 "./usr/lib/$multiarch/liblumivert.so.1.[0-9.]*"
lacks liblumivert1 '.*\(\.a\|\.h\|\.pc\|/bin/.*\|/liblumivert\.so\)'
has liblumivert-dev './usr/include/lumivert.h' "./usr/lib/$multiarch/liblumivert.a" \
    "./usr/lib/$multiarch/liblumivert.so" "./usr/lib/$multiarch/pkgconfig/lumivert.pc" \
    './usr/share/man/man3/lumivert.3.gz'
lacks liblumivert-dev '.*\.so\.1.*'
has python3-lumivert './usr/lib/python3/dist-packages/lumivert/__init__.py' \
    './usr/lib/python3/dist-packages/lumivert/batch.py' \
    './usr/lib/python3/dist-packages/lumivert/py.typed' \
    './usr/lib/python3/dist-packages/lumivert/_lumivert.cpython-.*\.so'
deb_of() { ls "$build"/"$1"_*.deb; }
field() { dpkg-deb -f "$(deb_of "$1")" "$2"; }
for package in lumivert liblumivert1 python3-lumivert; do
    for needed in libpng16-16 zlib1g libdeflate0 libstdc++6; do
        field "$package" Depends | grep -q "$needed" || { echo "$package: no $needed"; exit 1; }
    done
done
# GNU parallel serves lumivert-batch -S alone.
field lumivert Recommends | grep -qx parallel
if field lumivert Depends | grep -q parallel; then echo "lumivert depends on parallel"; exit 1; fi
field liblumivert-dev Depends | grep -q 'liblumivert1 (= '
field python3-lumivert Depends | grep -q 'python3 (>= 3\.'
# The library's ldconfig runs from a dpkg trigger, and dpkg-shlibdeps finds it by its shlibs.
dpkg-deb --ctrl-tarfile "$(deb_of liblumivert1)" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig'
dpkg-deb --ctrl-tarfile "$(deb_of liblumivert1)" | tar -xO ./shlibs | grep -q '^liblumivert 1 liblumivert1 '
# The development package's lumivert.pc gives /usr's folders.
mkdir "$work/development"
dpkg-deb -x "$(deb_of liblumivert-dev)" "$work/development"
plain_paths "$work/development/usr/lib/$multiarch/pkgconfig" /usr
# lintian: the contact address (in the packages and in their changelog) is a placeholder, known.
if command -v lintian >/dev/null; then
    lintian --fail-on error --suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog \
        "$(deb_of lumivert)" "$(deb_of liblumivert1)" "$(deb_of liblumivert-dev)" "$(deb_of python3-lumivert)"
fi
if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall "$(deb_of liblumivert1)" \
        "$(deb_of liblumivert-dev)" "$(deb_of lumivert)" "$(deb_of python3-lumivert)"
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
    # The installed library, found by the dynamic linker's cache and by pkg-config's own path.
    /sbin/ldconfig -p | grep -q "liblumivert\.so\.1 .*=> .*/lib/$multiarch/liblumivert\.so\.1$"
    plain_paths "" /usr
    # shellcheck disable=SC2046
    cc -std=c99 "$work/convert.c" -o "$work/convert-installed" $(env -u PKG_CONFIG_PATH pkg-config --cflags --libs lumivert)
    mkdir "$work/installed"
    "$work/convert-installed" samples/sample.gif "$work/installed"
    cmp "$work/installed/sample.png" "$work/library/sample.png"
    (cd "$work" && /usr/bin/python3 -c 'import lumivert; print(lumivert.version, lumivert.__file__)')
else
    echo "not root: the packages were built and inspected but not installed"
fi
echo "package checks passed"
