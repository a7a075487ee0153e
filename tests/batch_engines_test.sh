#!/bin/sh
# End-to-end tests of what lumivert-batch gives the engines that run it: shares of a tree
# (--shard, and Slurm's array variables), lists of files (--files-from, --root), one command
# line that starts or resumes a run (--continue), journals of one archive taken as one, and
# progress lines for logs.
#   tests/batch_engines_test.sh BUILD_DIR SAMPLE_GIF
set -u
build="$1"
batch="$build/lumivert-batch"
sample="$2"
settled="$(cd "$(dirname "$0")" && pwd)/settled.py"
. "$(dirname "$0")/support/checks.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# A tree of 30 files in three levels, one name with a space and one with a newline.
mkdir -p tree/a/b tree/c
for i in 1 2 3 4 5 6 7 8 9 10; do
    cp "$sample" "tree/a/f$i.gif"
    cp "$sample" "tree/a/b/g$i.gif"
    cp "$sample" "tree/c/h$i.gif"
done
cp "$sample" "tree/c/with space.gif"
cp "$sample" "tree/c/new
line.gif"
"$batch" -O whole -l whole.log tree > out 2> err
check "the whole tree converts" contains err "32 files: 32 converted, 0 failed"

# Shares of the tree: every file in one, together the whole tree, each under -O's tree.
for n in 1 3; do
    rm -rf shared && total=0 && k=1
    while [ "$k" -le "$n" ]; do
        "$batch" --shard "$k/$n" -O shared -l "share$k.log" tree > out 2> err
        check "--shard $k/$n: status 0" [ "$?" -eq 0 ]
        count=$(sed -n 's/^lumivert-batch: \([0-9]*\) files\{0,1\}: .*/\1/p' err)
        total=$((total + count))
        check "--shard $k/$n: recorded in the run line" grep -q "	shard=$k/$n\$" "share$k.log"
        k=$((k + 1))
    done
    check "--shard of $n: every file once" [ "$total" -eq 32 ]
    check "--shard of $n: the whole tree's outputs, in its folders" diff -r -q whole shared
done

# More shares than files: the empty ones record their run too, so that their journals sum up.
mkdir one && cp "$sample" one/pic.gif
for k in 1 2 3; do
    "$batch" --shard "$k/3" -l "one$k.log" one > out 2> err
    check "an empty share: status 0" [ "$?" -eq 0 ]
done
"$batch" --summary one1.log one2.log one3.log > out 2> err
check "empty shares: the summary of all" contains err "1 file: 1 converted, 0 failed"

# Slurm's array variables give the share: task 2 of an array 0-3 is share 3 of 4.
SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_MAX=3 SLURM_ARRAY_TASK_COUNT=4 \
    "$batch" --dry-run --shard slurm tree > slurm.out 2> err
"$batch" --dry-run --shard 3/4 tree > plain.out 2> err
check "--shard slurm: the task's share" cmp -s slurm.out plain.out
check "--shard slurm: not an empty share" [ -s slurm.out ]

# Bad values are usage errors, said plainly.
usage_case() { # description, expected text, arguments...
    usage_what="$1"
    usage_text="$2"
    shift 2
    "$batch" "$@" > out 2> err
    check "$usage_what: status 2" [ "$?" -eq 2 ]
    check "$usage_what: said" contains err "$usage_text"
}
usage_case "--shard 0/3" "--shard needs K/N, a share K from 1 to N, or slurm, not '0/3'" \
    --shard 0/3 tree
usage_case "--shard 4/3" "not '4/3'" --shard 4/3 tree
usage_case "--shard 1" "not '1'" --shard 1 tree
usage_case "--shard without a value" "--shard needs K/N or slurm" --shard
usage_case "--shard slurm outside an array" \
    "--shard slurm needs SLURM_ARRAY_TASK_ID (the task of a job array)" --shard slurm tree
SLURM_ARRAY_TASK_ID=5 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_MAX=9 SLURM_ARRAY_TASK_COUNT=3 \
    usage_case "--shard slurm, scattered indices" "an array of evenly spaced indices" \
    --shard slurm tree
printf 'a/f1.gif\na/f2.gif\n' > lines.list
usage_case "--files-from, a list of lines" "its paths end with a NUL byte (find -print0)" \
    --files-from lines.list --root tree
usage_case "--files-from, no such list" "no such list: none.list" --files-from none.list tree
usage_case "--root without a list" "--root goes with --files-from" --root tree tree
usage_case "--root, not a folder" "--root needs a folder, not 'nowhere'" \
    --files-from lines.list --root nowhere

# A list from a database: NUL-separated paths below --root keep their folders under -O; a path
# that leaves the root, or names nothing, is listed and makes the status 1.
(cd tree && find . -name '*.gif' -print0) > all.list
"$batch" --files-from all.list --root tree -O listed -l listed.log > out 2> err
check "--files-from: status 0" [ "$?" -eq 0 ]
check "--files-from: every file" contains err "32 files: 32 converted, 0 failed"
check "--files-from: the whole tree's outputs, in its folders" diff -r -q whole listed
printf 'a/f1.gif\0%s/tree/c/h1.gif\0../tree/a/f2.gif\0a/none.gif\0' "$work" |
    "$batch" --files-from - --root tree -O stdin -l stdin.log > out 2> err
check "--files-from -: status 1" [ "$?" -eq 1 ]
check "--files-from -: converts what it can" contains err "2 files: 2 converted, 0 failed"
check "--files-from -: an absolute path under the root keeps its folder" [ -f stdin/c/h1.png ]
check "--files-from -: a path leaving the root is named" \
    contains err "../tree/a/f2.gif: not under --root tree"
check "--files-from -: a missing file is named" \
    contains err "tree/a/none.gif: No such file or directory"
# A share of a list is the share of the tree: the list's paths are the same below the root.
"$batch" --dry-run --shard 2/3 --files-from all.list --root tree > list.out 2> err
"$batch" --dry-run --shard 2/3 tree > tree.out 2> err
check "--files-from with --shard: the tree's share" cmp -s list.out tree.out

# --continue: one command line starts a run, and resumes it after a stop. The run is stopped
# while it converts a pipe given before the tree (-j 1 takes the files in order; a walk takes
# in no pipe), whose outputs go to -O's folder itself.
stopped_run() { # the pipe, its bytes, then the arguments of lumivert-batch
    pipe="$1"
    bytes="$2"
    shift 2
    "$batch" "$@" > out 2> err &
    pid=$!
    if python3 "$settled" "$pid" --program "$batch" --waiting 1 > /dev/null; then
        exec 3> "$pipe"
        kill -INT "$pid"
        python3 "$settled" "$pid" --signal INT > /dev/null
        cat "$bytes" >&3
        exec 3>&-
    fi
    wait "$pid"
    status=$?
}
rm -rf gate held.out && mkdir gate && cp "$sample" gate/0.gif
# The share that holds the pipe, and the other one.
if [ -n "$("$batch" --dry-run --shard 1/2 gate/0.gif 2> /dev/null)" ]; then
    k=1 other=2
else
    k=2 other=1
fi
rm gate/0.gif && mkfifo gate/0.gif
line="--continue -j 1 --shard $k/2 -O held.out -o t -l held.log gate/0.gif tree"
# shellcheck disable=SC2086
stopped_run gate/0.gif "$sample" $line
check "--continue, stopped: status 130" [ "$status" -eq 130 ]
share=$(sed -n 's/^lumivert-batch: \([0-9]*\) files: .*/\1/p' err)
check "--continue, stopped: the pipe's file finished, no other started" \
    contains err "$share files: 1 converted, 0 failed, $((share - 1)) not reached"
check "--progress, a file: the first line before any file is done" \
    grep -q "^lumivert-batch: 0/$share files (0%), 0 failed, 0 s\$" err
check "--progress, a file: the last line where it stopped" \
    grep -Eq "^lumivert-batch: 1/$share files \\([0-9]+%\\), 0 failed, [0-9]+ s\$" err
check "--continue, stopped: prints a command of its own" \
    contains err "interrupted; to go on: lumivert-batch --continue -l 'held.log' -o t"
command="$(sed -n 's/.*to go on: //p' err)"
PATH="$build:$PATH" sh -c "$command" > out 2> err
check "--continue, the printed command: status 0" [ "$?" -eq 0 ]
check "--continue, the printed command: the rest of the share, -O's and --shard's" \
    contains err "$share files: $((share - 1)) converted, 0 failed, 1 skipped"
# shellcheck disable=SC2086
"$batch" $line > out 2> err
check "--continue, the line again: status 0" [ "$?" -eq 0 ]
check "--continue, the line again: nothing to do" contains err "$share files: 0 converted, 0 failed, $share skipped"
"$batch" --continue --shard "$other/2" -O held.out -o t -l other.log tree > out 2> err
check "--continue, a new journal: starts the run" contains err "converted, 0 failed"
rm held.out/0.png held.out/0.p01
check "--continue: the shares make the whole tree" diff -r -q whole held.out
"$batch" --resume -l held.log > out 2> err
check "--resume after an -O run, without -O: status 0" [ "$?" -eq 0 ]
usage_case "--continue, another -O" "records a run over other paths or another -O" \
    --continue -O elsewhere -l held.log gate/0.gif tree
usage_case "--continue, another share" "records a run of share $k/2; resume it with that --shard" \
    --continue --shard 1/3 -l held.log
usage_case "--continue, no journal and no path" "no PATH given" --continue -l fresh.log
usage_case "--continue with --resume" "--resume and --continue do not go together" \
    --continue --resume -l held.log

# Journals of lists, as a Dask task each writes: summed up with their lists together.
(cd tree && find a -name '*.gif' -print0) > a.list
(cd tree && find c -name '*.gif' -print0) > c.list
"$batch" --continue --files-from a.list --root tree -O lists.out -l a.log > out 2> err
"$batch" --continue --files-from c.list --root tree -O lists.out -l c.log > out 2> err
cat a.list c.list | "$batch" --summary --files-from - --root tree a.log c.log > out 2> err
check "--summary of lists: status 0" [ "$?" -eq 0 ]
check "--summary of lists: every file" contains err "32 files: 32 converted, 0 failed"
usage_case "--summary of lists without them" "records a run over a --files-from list" \
    --summary a.log c.log

# The journals of a tree's shares taken as one: one summary and one resume for the whole.
rm -rf merged && cp -r tree merged && printf 'not a GIF' > merged/c/broken.gif
for k in 1 2 3; do
    "$batch" --shard "$k/3" -O merged.out -l "m$k.log" merged > out 2> err
done
# The second share's last record torn, as a crash leaves it: its file has no record. Records
# come in the order their conversions end, so a converted file's is moved last first: the
# broken file's, torn, would change every count below.
awk -F '\t' '$1 == "file" && $2 == "0" && !held { held = $0; next } { print } END { print held }' \
    m2.log > reordered
head -c -1 reordered > m2.log
cp m1.log m1.kept && cp m2.log m2.kept && cp m3.log m3.kept
"$batch" --summary m1.log m2.log m3.log > out 2> err
check "--summary: status 1 for a file without a record" [ "$?" -eq 1 ]
check "--summary: the counts of the whole tree" \
    contains err "33 files: 31 converted, 1 failed, 1 not reached"
check "--summary: the failure named" contains err "merged/c/broken.gif: not a GIF file"
check "--summary: how to go on, every journal named" \
    contains err "to go on: lumivert-batch --continue -l 'm1.log' -l 'm2.log' -l 'm3.log'"
"$batch" --summary m1.log m3.log > out 2> err
check "--summary of two shares: no file without a record" [ "$?" -ne 1 ]
share2=$("$batch" --dry-run --shard 2/3 merged 2>&1 > /dev/null | sed 's/ files* would.*//;s/.*: //')
check "--summary of two shares: counted" contains err "$((33 - share2)) files: "
"$batch" --continue -l all.log -l m1.log -l m2.log -l m3.log > out 2> err
check "--continue over the journals: status 3" [ "$?" -eq 3 ]
check "--continue over the journals: the file without a record alone" \
    contains err "33 files: 1 converted, 1 failed, 31 skipped"
check "--continue over the journals: their run, whole, in the first" \
    grep -q "^run	1		$work/merged.out	$work/merged\$" all.log
check "--continue over the journals: the others untouched" \
    sh -c 'cmp -s m1.log m1.kept && cmp -s m2.log m2.kept && cmp -s m3.log m3.kept'
"$batch" --summary all.log > out 2> err
check "--summary of the merged journal: status 3" [ "$?" -eq 3 ]
check "--summary of the merged journal: every file" contains err "33 files: 32 converted, 1 failed"
rm merged.out/c/broken.png 2> /dev/null
check "the shares and their resume make the whole tree" \
    sh -c 'rm -f merged.out/c/broken.p*; diff -r -q whole merged.out'
"$batch" --shard 1/2 -O merged.out -l half.log merged > out 2> err
usage_case "--summary over journals of two splits" \
    "m1.log and half.log record different runs (other paths, -O, letters or shares of another split)" \
    --summary m1.log half.log
"$batch" -O elsewhere -l elsewhere.log --shard 2/3 merged > out 2> err
usage_case "--continue over journals of two runs" "m1.log and elsewhere.log record different runs" \
    --continue -l new.log -l m1.log -l elsewhere.log
usage_case "several -l without a resume" "several -l go with --resume or --continue only" \
    -l a.log -l b.log merged
usage_case "--summary without a journal" "--summary needs a journal" --summary

# --progress: lines in a file by default (above), the bar or nothing when asked.
progress_lines() { # file: its lines of progress
    grep -Ec '^lumivert-batch: [0-9]+/[0-9]+ files \([0-9]+%\), [0-9]+ failed, [0-9]+ s$' "$1"
}
"$batch" -l p.log tree/a > out 2> err
check "--progress, a file: lines of the format only" \
    [ "$(progress_lines err)" -ge 2 -a "$(grep -c '^lumivert-batch: [0-9]*/' err)" -eq "$(progress_lines err)" ]
check "--progress, a file: the last line says all" grep -Eq '^lumivert-batch: 20/20 files \(100%\), 0 failed' err
"$batch" --progress=none -l p.log tree/a > out 2> err
check "--progress=none: no line" [ "$(progress_lines err)" -eq 0 ]
"$batch" --progress bar -l p.log tree/a > out 2> err
check "--progress bar: the bar, in a file too" contains err "] 100% 20/20 files, 0 failed"
usage_case "--progress, a bad value" "--progress takes none, bar or lines, not 'dots'" --progress=dots tree
usage_case "--progress without a value" "--progress needs none, bar or lines" --progress

finish
