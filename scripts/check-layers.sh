#!/bin/sh
# The layers of src/, checked from the includes: the programs (cli, batch) and the Python module
# are clients of the library's public header alone, lib/lumivert.h, through every header they
# include, however deep; below the library's face (lib) come apng over png, and gif (which never
# includes either), then store and settings at the bottom; inside gif, the block-level input uses
# no other unit of the decoder. Prints every include that points the wrong way.
set -eu
cd "$(dirname "$0")/.."
status=0

allowed() { # folder -> the folders its files may include
    case "$1" in
    batch) echo "batch lib" ;;
    cli) echo "cli lib" ;;
    lib) echo "lib apng gif png store settings" ;;
    apng) echo "apng png store settings" ;;
    gif) echo "gif store settings" ;;
    png) echo "png store settings" ;;
    store) echo "store" ;;
    settings) echo "settings" ;;
    esac
}

includes() { # file -> the project headers it includes, as paths under src/
    sed -n 's/^#include "\([^"]*\)".*/\1/p' "$1"
}

for file in src/*/*.h src/*/*.cpp; do
    folder="$(basename "$(dirname "$file")")"
    for target in $(includes "$file"); do
        target_folder="${target%%/*}"
        case " $(allowed "$folder") " in
        *" $target_folder "*) ;;
        *) echo "$file includes $target: $folder may not depend on $target_folder"; status=1 ;;
        esac
        case "$file:$target" in
        src/gif/input.*:gif/input.h) ;;
        src/gif/input.*:gif/*) echo "$file includes $target: the block-level input uses no other unit of the decoder"; status=1 ;;
        esac
    done
done

# The clients: every header reached from their files, through their own headers, is their own
# or the public one.
for file in src/cli/*.h src/cli/*.cpp src/batch/*.h src/batch/*.cpp python/*.c; do
    [ -f "$file" ] || continue
    folder="$(basename "$(dirname "$file")")"
    seen=""
    pending="$(includes "$file")"
    while [ -n "$pending" ]; do
        next=""
        for target in $pending; do
            case " $seen " in *" $target "*) continue ;; esac
            seen="$seen $target"
            case "$target" in
            lib/lumivert.h) ;;
            "$folder"/*)
                if [ -f "src/$target" ]; then
                    next="$next $(includes "src/$target")"
                fi
                ;;
            *) echo "$file reaches $target: a client of the library includes lib/lumivert.h alone"; status=1 ;;
            esac
        done
        pending="$next"
    done
done
exit "$status"
