#!/bin/sh
# End-to-end tests of lumivert-batch over a generated folder tree: a few dozen GIFs in nested
# folders, some broken, with names that hold spaces, a newline, a leading dash and a byte that is
# not UTF-8.
#   tests/batch_test.sh BUILD_DIR SAMPLE_GIF
set -u
batch="$1/lumivert-batch"
sample="$2"
passed=0
failed=0

check() { # description, then a command that must succeed
    description="$1"
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $description"
    fi
}

contains() { # file, fixed text
    grep -F -q -- "$2" "$1"
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

odd_byte="$(printf 'caf\351')"
newline_name="$(printf 'two\nlines')"
make_tree() {
    rm -rf tree
    mkdir -p tree/a/b/c "tree/with space" tree/empty
    for i in 1 2 3 4 5 6 7 8 9 10; do
        cp "$sample" "tree/a/$i.gif"
        cp "$sample" "tree/a/b/$i.GIF"
        cp "$sample" "tree/a/b/c/$i.gif"
    done
    cp "$sample" "tree/with space/pic one.gif"
    cp "$sample" "tree/a/-dash.gif"
    cp "$sample" "tree/a/$newline_name.gif"
    cp "$sample" "tree/a/$odd_byte.gif"
    cp "$sample" tree/a/not-a-gif.txt
    head -c 40 "$sample" > tree/a/b/broken-header.gif
    # The second frame ends in the middle of its data: without -r the whole file fails.
    size="$(wc -c < "$sample")"
    head -c "$((size - 12))" "$sample" > tree/a/b/c/truncated.gif
}

# A first run: everything beside its input, the broken files named with their last message.
make_tree
"$batch" tree > out 2> err
status=$?
check "a run with broken files exits 1" [ "$status" -eq 1 ]
check "the summary counts the files" contains err "lumivert-batch: 36 files: 34 converted, 2 failed"
check "the broken header is named with its message" \
    contains err "  tree/a/b/broken-header.gif: EOF / read error on image data"
check "the truncated file is named with the read-error summary" \
    contains err "  tree/a/b/c/truncated.gif: image reading error, use option -r to recover 1 complete image"
check "nothing goes to standard output in a pipe" [ ! -s out ]
check "no progress bar in a pipe" sh -c '! grep -q "%" err'
for name in "tree/a/1" "tree/a/b/7" "tree/a/b/c/10" "tree/with space/pic one" "tree/a/-dash" \
    "tree/a/$newline_name" "tree/a/$odd_byte"; do
    check "$name converted beside its input" [ -f "$name.png" -a -f "$name.p01" ]
done
check "other files are left alone" [ ! -e tree/a/not-a-gif.png ]
check "the broken files give nothing" [ ! -e tree/a/b/broken-header.png -a ! -e tree/a/b/c/truncated.png ]
check "the job log has a line per file" [ "$(wc -l < lumivert-batch.log)" -eq 37 ]

# A resumed run converts nothing that succeeded and tries the failures again.
rm -f tree/a/1.png
"$batch" --resume tree > out 2> err
status=$?
check "a resumed run with the same failures exits 1" [ "$status" -eq 1 ]
check "a resumed run only retries the failures" \
    contains err "lumivert-batch: 36 files: 0 converted, 2 failed, 34 skipped"
check "a resumed run leaves converted files alone" [ ! -e tree/a/1.png ]
cp "$sample" tree/a/b/broken-header.gif
"$batch" --resume tree > out 2> err
check "a mended failure converts on the next resume" \
    contains err "lumivert-batch: 36 files: 1 converted, 1 failed, 34 skipped"
check "the mended file is converted" [ -f tree/a/b/broken-header.png ]

# Option letters, hosts, a separate job log.
make_tree
"$batch" -S : -j 3 -o r -l other.log tree/a/b/c "tree/with space" > out 2> err
status=$?
check "-o r converts everything" [ "$status" -eq 0 ]
check "-o r salvages the truncated file" [ -f tree/a/b/c/truncated.png ]
check "-S : runs on this machine" contains err "lumivert-batch: 12 files: 12 converted, 0 failed"
check "-l names the job log" [ "$(wc -l < other.log)" -eq 13 ]
make_tree
"$batch" -o d tree/a/b/c > out 2> err
check "-o d renames the converted inputs" [ -f tree/a/b/c/1.gi_ -a ! -e tree/a/b/c/1.gif ]
"$batch" -o x tree > out 2> err
status=$?
check "an unknown letter is a usage error" [ "$status" -eq 2 ]
check "an unknown letter is named" contains err "-o takes the letters"
check "a refused letter runs nothing" [ ! -e tree/a/1.png ]

# Dry runs, empty folders, usage errors.
make_tree
"$batch" --dry-run tree/a/b/c > out 2> err
status=$?
check "a dry run exits 0" [ "$status" -eq 0 ]
check "a dry run counts the files" contains err "lumivert-batch: 11 files would be converted"
check "a dry run prints the commands" [ "$(grep -c -- '--job' out)" -eq 11 ]
check "a dry run converts nothing" [ ! -e tree/a/b/c/1.png ]
"$batch" tree/empty > out 2> err
status=$?
check "a folder without GIFs is not an error" [ "$status" -eq 0 ]
check "a folder without GIFs says so" contains err "lumivert-batch: no GIF files in tree/empty"
for arguments in "" "-j" "-j 0 tree" "--bogus tree" "missing-folder"; do
    # shellcheck disable=SC2086
    "$batch" $arguments > out 2> err
    status=$?
    check "usage error: '$arguments'" [ "$status" -eq 2 ]
    check "usage text for '$arguments'" contains err "usage: lumivert-batch"
done
"$batch" --resume -l nowhere.log tree > out 2> err
status=$?
check "resuming without a log is a usage error" [ "$status" -eq 2 ]
check "resuming without a log says so" contains err "records no run to resume"
# A PATH with the basic tools but without GNU parallel.
mkdir bin
for tool in sh dirname basename mktemp rm cat; do
    ln -s "$(command -v "$tool")" "bin/$tool"
done
PATH="$work/bin" "$batch" tree > out 2> err
status=$?
check "a missing GNU parallel is a usage error" [ "$status" -eq 2 ]
check "a missing GNU parallel is named" contains err "GNU parallel is not installed"

# At a terminal (script gives the run one), GNU parallel's bar counts the files.
make_tree
script -qec "'$batch' -l terminal.log tree/a/b/c" /dev/null > terminal 2>&1
check "a progress bar at a terminal" grep -a -q "100% 11:0=" terminal

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
