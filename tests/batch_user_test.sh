#!/bin/sh
# What lumivert-batch does where file modes stop a user who is not root (root passes them, so
# for root it skips): a journal record's outputs in a folder that may be written but not read
# are synced before the record as well.
#   tests/batch_user_test.sh BUILD_DIR SAMPLE_GIF SYNC_SHIM
set -u
build="$1"
batch="$build/lumivert-batch"
sample="$2"
shim="$3"
. "$(dirname "$0")/support/checks.sh"
. "$(dirname "$0")/support/sync_checks.sh"
[ "$(id -u)" -ne 0 ] || skip "file modes do not stop root: run as another user"

work="$(mktemp -d)"
trap 'chmod -R u+rwx "$work"; rm -rf "$work"' EXIT
cd "$work" || exit 1

mkdir tree blind
for i in 1 2 3 4 5 6; do cp "$sample" "tree/$i.gif"; done
chmod 0300 blind
env LD_PRELOAD="$shim" SYNC_SHIM_LOG="$work/shim.log" ASAN_OPTIONS=verify_asan_link_order=0 \
    "$batch" -j 2 -O blind -l blind.log tree > out 2> err
check "a folder it cannot read: the run converts" contains err "6 files: 6 converted, 0 failed"
check "a folder it cannot read: each output synced before its record" synced_before_records shim.log
finish
