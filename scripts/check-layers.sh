#!/bin/sh
# The layers of src/, checked from the includes: batch on top of cli and the library (lib), cli
# a client of the library alone, then apng over png, and gif (which never includes either),
# then store and settings at the bottom; inside gif, the block-level input uses no other unit of
# the decoder. Prints every include that points the wrong way.
set -eu
cd "$(dirname "$0")/.."
status=0

allowed() { # folder -> the folders its files may include
    case "$1" in
    batch) echo "batch cli lib" ;;
    cli) echo "cli lib settings" ;;
    lib) echo "lib apng gif png store settings" ;;
    apng) echo "apng png store settings" ;;
    gif) echo "gif store settings" ;;
    png) echo "png store settings" ;;
    store) echo "store" ;;
    settings) echo "settings" ;;
    esac
}

for file in src/*/*.h src/*/*.cpp; do
    folder="$(basename "$(dirname "$file")")"
    for target in $(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file"); do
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
exit "$status"
