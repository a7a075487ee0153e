#!/bin/sh
# Builds liblumivert for WebAssembly with Debian's emscripten, then the JavaScript package (its
# `npm pack` tarball in build-wasm/) and the page (build-wasm/web/, served by
# scripts/serve-web.sh). zlib, libpng and libdeflate are compiled from Debian's own source
# packages at the versions pinned below, the same code the native build links, so that both
# give the same bytes. Safe to run again: finished steps are kept. With --sources, only fetches
# the source packages (the one step that uses apt).
set -eu
cd "$(dirname "$0")/.."
root="$(pwd)"
out="$root/build-wasm"
jobs="${LUMIVERT_WASM_JOBS:-6}"
# WebAssembly SIMD runs in every current browser (Chromium 91, Firefox 89, Safari 16.4 on) and in
# Node from 16.4, so each module is built once, with it: an older engine cannot load the package.
simd="-msimd128"
# Debian's emscripten runs its optimizer on Debian's acorn, which node does not find by itself.
export NODE_PATH=/usr/share/nodejs
export PUPPETEER_SKIP_DOWNLOAD=1

# Package, version, SHA-256 of its .dsc. dpkg-source checks every other file of the source
# package against the checksums the .dsc lists.
sources="
zlib 1:1.2.13.dfsg-1 3fa1e6b2fc525062aa88207dda52fed8e045373c809d362fe8a2bfbf7cf515a8
libpng1.6 1.6.39-2+deb12u5 7b86211030a34deb6b0a2cd7e1d9db0fe92443fd30cab537fb89b1e7f7c9f188
libdeflate 1.14-1 1f82791c5ac5623ed110e09cc991471deebfe4c419414392d1242e122c6f4c19
"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The same archives as the machine's binary packages, for their sources.
add_source_entries() {
    list=/etc/apt/sources.list.d/lumivert-deb-src.sources
    [ -f "$list" ] && return 0
    tmp="$(mktemp)"
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk 'BEGIN { RS = ""; ORS = "\n\n" }
             /Types:[^\n]*deb/ && /URIs:[^\n]*debian/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
            "$file" >>"$tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
        grep -E '^deb +[^[]*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
            awk '{ print "Types: deb-src\nURIs: " $2 "\nSuites: " $3 "\nComponents: " $4 "\n" }' >>"$tmp"
    fi
    as_root cp "$tmp" "$list"
    as_root chmod 644 "$list"
    rm -f "$tmp"
    as_root apt-get update -q
}

fetch_sources() {
    mkdir -p "$out/deps"
    echo "$sources" | while read -r package version sha; do
        [ -n "$package" ] || continue
        dsc="${package}_${version#*:}.dsc"
        if [ ! -f "$out/deps/$dsc" ]; then
            add_source_entries
            (cd "$out/deps" && apt-get source -qq --download-only "$package=$version" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
        fi
        echo "$sha  $out/deps/$dsc" | sha256sum -c --quiet
        if [ ! -d "$out/deps/$package" ]; then
            rm -rf "$out/deps/unpack"
            # The .dsc's signature needs Debian's keyring, which a build machine need not have:
            # the pinned checksum above vouches for it instead.
            dpkg-source -x "$out/deps/$dsc" "$out/deps/unpack" >"$out/deps/unpack.log" 2>&1 || {
                cat "$out/deps/unpack.log"
                exit 1
            }
            mv "$out/deps/unpack" "$out/deps/$package"
        fi
    done
}

# One static library from the C files named, compiled in parallel.
emcc_library() {
    library="$1"
    cflags="$2"
    shift 2
    objects="$(dirname "$library")/objects-$(basename "$library" .a)"
    mkdir -p "$objects"
    for source in "$@"; do echo "$source"; done |
        xargs -P "$jobs" -I{} sh -c 'emcc $0 -c "{}" -o "$1/$(basename "{}" .c).o"' "$cflags" "$objects"
    rm -f "$library"
    emar rcs "$library" "$objects"/*.o
}

# The dependencies, once with and once without threads: emscripten links only objects that
# agree on shared memory.
build_dependencies() {
    variant="$1"
    threads_flag="$2"
    prefix="$out/$variant/prefix"
    flags="-O3 $simd $threads_flag"
    # As Debian builds zlib for amd64: the match search compares two bytes at a time and finds the
    # same matches. Without it the page took 1.46 times as long on the bench corpus's photo.
    zlib_flags="$flags -DUNALIGNED_OK"
    # Libraries built with other flags are built again.
    recipe="$flags; zlib: $zlib_flags"
    [ -f "$prefix/lib/libdeflate.a" ] && [ "$(cat "$prefix/recipe" 2>/dev/null)" = "$recipe" ] && return 0
    rm -rf "$prefix"
    mkdir -p "$prefix/lib" "$prefix/include"
    zlib="$out/deps/zlib"
    emcc_library "$prefix/lib/libz.a" "$zlib_flags -I$zlib" \
        "$zlib"/adler32.c "$zlib"/compress.c "$zlib"/crc32.c "$zlib"/deflate.c "$zlib"/infback.c \
        "$zlib"/inffast.c "$zlib"/inflate.c "$zlib"/inftrees.c "$zlib"/trees.c "$zlib"/uncompr.c \
        "$zlib"/zutil.c
    cp "$zlib"/zlib.h "$zlib"/zconf.h "$prefix/include/"
    png="$out/deps/libpng1.6"
    cp "$png"/scripts/pnglibconf.h.prebuilt "$prefix/include/pnglibconf.h"
    cp "$png"/png.h "$png"/pngconf.h "$prefix/include/"
    emcc_library "$prefix/lib/libpng.a" "$flags -I$prefix/include -DPNG_ARM_NEON_OPT=0" \
        "$png"/png.c "$png"/pngerror.c "$png"/pngget.c "$png"/pngmem.c "$png"/pngpread.c \
        "$png"/pngread.c "$png"/pngrio.c "$png"/pngrtran.c "$png"/pngrutil.c "$png"/pngset.c \
        "$png"/pngtrans.c "$png"/pngwio.c "$png"/pngwrite.c "$png"/pngwtran.c "$png"/pngwutil.c
    deflate="$out/deps/libdeflate"
    cp "$deflate"/libdeflate.h "$prefix/include/"
    emcc_library "$prefix/lib/libdeflate.a" "$flags -I$deflate" "$deflate"/lib/*.c
    echo "$recipe" >"$prefix/recipe"
}

# liblumivert itself, from the same CMake list of sources as the native build.
build_library() {
    variant="$1"
    threads_flag="$2"
    prefix="$out/$variant/prefix"
    mkdir -p "$out/$variant"
    log="$out/$variant/configure.log"
    emcmake cmake -S "$root" -B "$out/$variant/lib" -DCMAKE_BUILD_TYPE=Release \
        -DLUMIVERT_TESTS=OFF -DLUMIVERT_PYTHON=OFF \
        -DCMAKE_C_FLAGS="$simd $threads_flag" -DCMAKE_CXX_FLAGS="$simd $threads_flag" \
        -DCMAKE_FIND_ROOT_PATH="$prefix" -DZLIB_ROOT="$prefix" \
        -DPNG_PNG_INCLUDE_DIR="$prefix/include" -DPNG_LIBRARY="$prefix/lib/libpng.a" \
        -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" \
        -DDEFLATE_LIBRARY="$prefix/lib/libdeflate.a" -Wno-dev >"$log" 2>&1 || {
        cat "$log"
        exit 1
    }
    cmake --build "$out/$variant/lib" --target lumivert_core -j "$jobs" -- --no-print-directory >/dev/null
}

# The module: the C glue and the libraries, one .js loader and its .wasm.
link_module() {
    variant="$1"
    name="$2"
    shift 2
    prefix="$out/$variant/prefix"
    mkdir -p "$out/js/wasm"
    emcc -O3 $simd "$@" -I"$root/src" "$root/src/wasm/lumivert_wasm.c" "$root/src/wasm/platform.c" \
        "$out/$variant/lib/liblumivert.a" "$prefix/lib/libpng.a" "$prefix/lib/libz.a" \
        "$prefix/lib/libdeflate.a" \
        -sMODULARIZE=1 -sEXPORT_ES6=1 -sEXPORT_NAME=createLumivertModule \
        -sENVIRONMENT=web,worker,node -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=2GB \
        --extern-pre-js "$root/js/node-names.js" --post-js "$root/js/heap.js" \
        -sEXPORTED_FUNCTIONS=_malloc,_free,_lumivert_output_name \
        -sDYNAMIC_EXECUTION=0 -sTEXTDECODER=2 \
        -o "$out/js/wasm/$name.mjs"
}

fetch_sources
[ "${1:-}" != --sources ] || exit 0
build_dependencies single ""
build_library single ""
link_module single lumivert
build_dependencies threads "-pthread"
build_library threads "-pthread"
# Seven workers beside the calling thread: the pool's eight threads, started with the module
# because a worker cannot start while the conversion holds the thread that starts it.
link_module threads lumivert-mt -pthread -sPTHREAD_POOL_SIZE=7 -Wno-pthreads-mem-growth

# The npm package: the wrapper, its types and both modules. The pthread workers' loader is a
# classic script, which Node reads as CommonJS only when its folder says so.
cp js/lumivert.js js/lumivert.cjs js/engine.js js/lumivert.d.ts js/package.json js/README.md "$out/js/"
# The same declarations for require() callers, whose TypeScript reads them as CommonJS.
cp js/lumivert.d.ts "$out/js/lumivert.d.cts"
echo '{ "type": "commonjs" }' >"$out/js/wasm/package.json"
rm -f "$out"/lumivert-*.tgz
(cd "$out" && npm pack --silent ./js >/dev/null)

# The page's zip library and the test's browser driver, at the versions of the lock file.
if [ ! -d js/node_modules ] || [ js/package-lock.json -nt js/node_modules ]; then
    (cd js && npm ci --silent --no-audit --no-fund) && touch js/node_modules
fi

# The page: static files, the package beside them, the zip library as its browser module.
rm -rf "$out/web"
mkdir -p "$out/web/vendor"
cp web/* "$out/web/"
cp -r "$out/js" "$out/web/lumivert"
rm -f "$out/web/lumivert/package.json" "$out/web/lumivert/README.md" "$out/web/lumivert/lumivert.d.ts" \
    "$out/web/lumivert/lumivert.d.cts" "$out/web/lumivert/lumivert.cjs"
cp js/node_modules/fflate/esm/browser.js "$out/web/vendor/fflate.js"
echo "built $out/web and $(ls "$out"/lumivert-*.tgz)"
