#!/bin/sh
# The static library defines no plain (unmangled) name but lumivert_*, so that a program linking
# it may use any other name of its own; the shared library exports lumivert_* alone.
# Arguments: the static archive, the shared library.
set -eu
archive="$1"
shared="$2"
status=0
# Weak and hidden compiler-made names (DW.ref.__gxx_personality_v0, the sanitizers' __asan_*,
# __odr_asan.*, __tsan_*, __ubsan_*) are the toolchain's own reserved names.
plain="$(nm -g --defined-only "$archive" |
    awk 'NF == 3 && $3 !~ /^_Z/ && $3 !~ /^lumivert_/ && $3 !~ /^(DW\.ref\.|__(asan|odr_asan|tsan|ubsan|sancov)[_.])/ { print $3 }' |
    sort -u)"
if [ -n "$plain" ]; then
    echo "plain names defined in $archive:"
    echo "$plain"
    status=1
fi
exported="$(nm -D --defined-only "$shared" | awk '$3 !~ /^lumivert_/ && $3 !~ /^LUMIVERT_/ { print $3 }')"
if [ -n "$exported" ]; then
    echo "names exported by $shared beside lumivert_*:"
    echo "$exported"
    status=1
fi
exit "$status"
