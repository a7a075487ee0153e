#!/bin/sh
# End-to-end tests of lumivert-batch over a generated folder tree: a few dozen GIFs in nested
# folders, some broken, with names that hold spaces, a newline, a leading dash and a byte that is
# not UTF-8.
#   tests/batch_test.sh BUILD_DIR SAMPLE_GIF
set -u
batch="$1/lumivert-batch"
sample="$2"
# Waits until a run has reached the point a check needs, in place of a guess at how long it takes.
settled="$(cd "$(dirname "$0")" && pwd)/settled.py"
. "$(dirname "$0")/support/checks.sh"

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
check "a run with broken files exits 3" [ "$status" -eq 3 ]
check "the summary counts the files" contains err "lumivert-batch: 36 files: 34 converted, 2 failed"
check "the broken header is named with its message" \
    contains err "  tree/a/b/broken-header.gif: EOF / read error on image data"
check "the truncated file is named with the read-error summary" \
    contains err "  tree/a/b/c/truncated.gif: image reading error, use option -r to recover 1 complete image"
check "nothing goes to standard output in a pipe" [ ! -s out ]
check "no progress in a pipe" \
    sh -c "'$batch' -l piped.log tree/a/b/c 2>&1 > /dev/null | grep -c '%' | grep -qx 0"
for name in "tree/a/1" "tree/a/b/7" "tree/a/b/c/10" "tree/with space/pic one" "tree/a/-dash" \
    "tree/a/$newline_name" "tree/a/$odd_byte"; do
    check "$name converted beside its input" [ -f "$name.png" -a -f "$name.p01" ]
done
check "other files are left alone" [ ! -e tree/a/not-a-gif.png ]
check "the broken files give nothing" [ ! -e tree/a/b/broken-header.png -a ! -e tree/a/b/c/truncated.png ]
check "the journal has a line per file and the run" [ "$(wc -l < lumivert-batch.log)" -eq 37 ]

# A resumed run converts nothing that succeeded and tries the failures again.
rm -f tree/a/1.png
"$batch" --resume tree > out 2> err
status=$?
check "a resumed run with the same failures exits 3" [ "$status" -eq 3 ]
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
check "-l names the journal" [ "$(wc -l < other.log)" -eq 13 ]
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
check "a dry run lists the files" [ "$(grep -c "^tree/a/b/c/" out)" -eq 11 ]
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
check "resuming without a journal is a usage error" [ "$status" -eq 2 ]
check "resuming without a journal says so" contains err "records no run to resume"
# A PATH without GNU parallel: only -S needs it.
mkdir bin
PATH="$work/bin" "$batch" -S : tree > out 2> err
status=$?
check "-S without GNU parallel is a usage error" [ "$status" -eq 2 ]
check "a missing GNU parallel is named" contains err "GNU parallel is not installed"

# At a terminal (script gives the run one), a bar counts the files.
make_tree
script -qec "'$batch' -l terminal.log tree/a/b/c" /dev/null > terminal 2>&1
check "a progress bar at a terminal" grep -a -q "100% 11/11 files, 1 failed" terminal

# The cases that once corrupted outputs or lied in the summary, one block each.
run() { # arguments of lumivert-batch; leaves out, err and status
    "$batch" "$@" > out 2> err
    status=$?
}
many_files() { # folder, count
    rm -rf "$1"
    mkdir -p "$1"
    i=0
    while [ "$i" -lt "$2" ]; do
        i=$((i + 1))
        cp "$sample" "$1/$i.gif"
    done
}

# A journal that cannot be written: nothing runs, status 1.
make_tree
for journal in missing-folder/j.log /dev/full; do
    run -l "$journal" tree/a/b/c
    check "journal $journal: status 1" [ "$status" -eq 1 ]
    check "journal $journal: named" contains err "the journal $journal"
    check "journal $journal: nothing converted" [ ! -e tree/a/b/c/1.png ]
done

# Two runs at once in one folder: the second is refused while the first holds the journal. The
# holder says when it holds the lock, and holds it until it is told to let go.
mkfifo lock-held lock-release
{ flock lumivert-batch.log sh -c 'echo held > lock-held && read -r line < lock-release' ||
    echo failed > lock-held; } &
holder=$!
read -r held < lock-held
check "the journal's lock is held" [ "$held" = held ]
run tree/a/b/c
check "a second run at once: status 1" [ "$status" -eq 1 ]
check "a second run at once: says why" contains err "in use by another run"
[ "$held" = held ] && echo > lock-release
wait "$holder"
rm lock-held lock-release

# Inputs that would write the same outputs are refused before anything runs.
rm -rf clash && mkdir clash
cp "$sample" clash/pic.gif && cp "$sample" clash/pic.GIF && cp "$sample" clash/solo.gif
cp "$sample" clash/a.gif && cp "$sample" clash/a_gif
for arguments in "clash" "clash/a.gif clash/a_gif"; do
    # shellcheck disable=SC2086
    run $arguments
    check "clash '$arguments': status 1" [ "$status" -eq 1 ]
    check "clash '$arguments': nothing converted" [ ! -e clash/solo.png -a ! -e clash/pic.png -a ! -e clash/a.png ]
    check "clash '$arguments': names both inputs" grep -q -E "would be written by clash/(pic.GIF clash/pic.gif|a.gif clash/a_gif)" err
done

# The same files reached twice are converted once.
for arguments in "tree/a/b/c tree/a/b/c" "tree/a/b tree/a/b/c" "tree/a/b/c/ tree/a/b/c/1.gif"; do
    make_tree
    # shellcheck disable=SC2086
    run $arguments
    check "'$arguments' counts each file once" grep -q -E "^lumivert-batch: (11 files: 10|22 files: 20) converted" err
done

# Symbolic links: a path given is followed, a link inside the tree is listed and skipped
# unless -L.
make_tree
ln -s tree/a/b/c linked
ln -s ../../a tree/a/b/back
for case in "linked|11 files: 10 converted" "tree/a/b|22 files: 20 converted" \
    "-L tree/a/b|35 files: 33 converted"; do
    arguments="${case%%|*}"
    # shellcheck disable=SC2086
    run $arguments
    check "links, '$arguments'" contains err "${case#*|}"
done
run tree/a/b
check "a link inside the tree is reported" contains err "tree/a/b/back: a symbolic link, skipped"
rm linked tree/a/b/back

# A run stopped by a signal while a conversion is under way: the run is held on a pipe named as
# a GIF, which gives its bytes only after the signal has been taken. The conversion finishes and
# is recorded, nothing else is started, and no temporary file is left.
# The processes of a run: the batch and everything below it.
run_tree() { # pid
    echo "$1"
    for child in $(ps -o pid= --ppid "$1"); do
        run_tree "$child"
    done
}
ended() { # pids: each is gone, or a zombie
    for process in "$@"; do
        case "$(ps -o stat= -p "$process")" in
        "" | Z*) ;;
        *) return 1 ;;
        esac
    done
}
held_run() { # signal, the pipe, its bytes, then the arguments of lumivert-batch
    signal="$1"
    pipe="$2"
    bytes="$3"
    shift 3
    "$batch" "$@" > out 2> err &
    pid=$!
    processes=""
    # The signal once the run waits in the open of the pipe to convert it; the bytes once the
    # handler has run and the batch waits again.
    if python3 "$settled" "$pid" --program "$batch" --waiting 1 > /dev/null; then
        processes="$(run_tree "$pid")"
        exec 3> "$pipe"
        kill -"$signal" "$pid"
        python3 "$settled" "$pid" --signal "$signal" > /dev/null
        cat "$bytes" >&3
        exec 3>&-
    fi
    { wait "$pid"; } 2>/dev/null
    status=$?
    # What a killed batch leaves (GNU parallel and its job) converts on, and ends, before the
    # next run, which would otherwise meet it on the pipe.
    # shellcheck disable=SC2086
    until ended $processes; do
        sleep 0.05
    done
}
no_temporary_files() { # folders
    [ -z "$(find "$@" -name '.lumivert-*')" ]
}
make_tree
for signal in INT TERM HUP; do
    rm -rf gate && mkdir gate && mkfifo gate/0.gif
    held_run "$signal" gate/0.gif "$sample" -j 1 -l held.log gate/0.gif tree/a/b/c
    check "SIG$signal: exits 130" [ "$status" -eq 130 ]
    check "SIG$signal: the conversion under way is finished, nothing else started" \
        contains err "lumivert-batch: 12 files: 1 converted, 0 failed, 11 not reached"
    check "SIG$signal: says how to go on" contains err "interrupted; to go on: lumivert-batch --continue"
    check "SIG$signal: its outputs are in place" [ -f gate/0.png -a -f gate/0.p01 ]
    check "SIG$signal: no temporary file is left" no_temporary_files gate tree
done

# An interrupted -o d run, then --resume: nothing converted is failed for its renamed input.
# The pipe sorts among the files (-j 1 takes them in order) and fails, so that the run stops in
# its middle and the resume finds the pipe again.
many_files big 400
mkfifo big/2a.gif
printf 'not a GIF' > not-a-gif
held_run INT big/2a.gif not-a-gif -j 1 -o d big big/2a.gif
check "an interrupted run exits 130" [ "$status" -eq 130 ]
check "an interrupted run prints the summary so far" \
    grep -q "^lumivert-batch: 401 files: 222 converted, 1 failed, 178 not reached" err
check "an interrupted run says how to go on" contains err "interrupted; to go on: lumivert-batch --continue"
# A torn last line, as a crash mid-write leaves it, is ignored and its file retried.
printf 'file\t0\t1\t%s/big/400.gif' "$work" >> lumivert-batch.log
timeout 60 sh -c 'cat "$1" > "$2"' - "$sample" big/2a.gif > /dev/null 2>&1 &
run --resume
check "the resumed -o d run succeeds" [ "$status" -eq 0 ]
check "the resumed -o d run fails nothing" contains err " converted, 0 failed, "
check "every input is renamed" [ "$(ls big/*.gi_ | wc -l)" -eq 401 -a "$(ls big/*.png | wc -l)" -eq 401 ]
run --resume tree
check "a resume over other paths is refused" [ "$status" -eq 2 ]
check "a resume over other paths says so" contains err "records a run over other paths"

# The engine killed mid-run: what it finished is kept, the rest is converted by a resume.
# The run is held on the pipe among its files when it is killed.
many_files big 400
mkfifo big/2a.gif
held_run KILL big/2a.gif "$sample" -j 1 -S : big big/2a.gif
check "the killed run was killed" [ "$status" -eq 137 ]
timeout 60 sh -c 'cat "$1" > "$2"' - "$sample" big/2a.gif > /dev/null 2>&1 &
run --resume
check "after a killed run the resume succeeds" [ "$status" -eq 0 ]
check "after a killed run nothing is converted twice" grep -q -E "^lumivert-batch: 401 files: [0-9]+ converted, 0 failed, [1-9][0-9]* skipped" err

# -S: relative paths reach the jobs; a dead host's chunks go to the live ones; the program in a
# folder whose name holds a space.
make_tree
mkdir -p "with space"
cp "$1/lumivert-batch" "with space/"
for hosts in ":" "nosuch.invalid,:"; do
    rm -f tree/a/b/c/*.png
    "$work/with space/lumivert-batch" -S "$hosts" tree/a/b/c > out 2> err
    status=$?
    check "-S $hosts: the broken file fails" [ "$status" -eq 3 ]
    check "-S $hosts: everything else converts" contains err "11 files: 10 converted, 1 failed"
    check "-S $hosts: the failure is named" contains err "  tree/a/b/c/truncated.gif: image reading error"
done
# Without -S the batch converts in its own process: no lumivert program is needed.
rm -f tree/a/b/c/*.png
PATH="$work/bin" "$work/with space/lumivert-batch" tree/a/b/c > out 2> err
check "no lumivert program needed" contains err "11 files: 10 converted, 1 failed"
# Names with a newline, a byte that is not UTF-8 and a leading dash cross GNU parallel whole.
make_tree
run -S : -l odd.log tree/a
check "-S: odd names convert" contains err "35 files: 33 converted, 2 failed"
check "-S: a name with a newline has its outputs" [ -f "tree/a/$newline_name.png" -a -f "tree/a/$odd_byte.p01" -a -f tree/a/-dash.png ]
check "-S: a record per file, whatever its name" [ "$(wc -l < odd.log)" -eq 36 ]
# A chunk of long names is longer than GNU parallel reads at a time by default (1 MiB): 2,100
# files whose paths pass 500 bytes cross whole, and GNU parallel has nothing to say of them.
long="long/$(printf '%0250d' 0)/$(printf '%0250d' 1)"
mkdir -p "$long"
seq -f "$long/%04g.gif" 2100 | xargs -d '\n' -n 1 ln "$sample"
run -S : -j 1 --no-sync -l long.log long
check "-S: a chunk of long names converts" contains err "2100 files: 2100 converted, 0 failed"
check "-S: GNU parallel does not warn of a chunk's length" [ -z "$(grep '^parallel:' err)" ]
rm -rf long

# An output tree from a read-only tree, and -u. Nothing is read-only to root: there the run is
# made as nobody, with a copy of the program that nobody may run.
make_tree
chmod -R a-w tree
as_user=""
ro_batch="$batch"
mkdir -m 777 user outputs
if [ "$(id -u)" -eq 0 ] && command -v setpriv > /dev/null; then
    chmod 755 "$work"
    cp "$batch" user/
    as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
    ro_batch=user/lumivert-batch
    # shellcheck disable=SC2086
    $as_user "$ro_batch" --help > /dev/null 2>&1 || { as_user="" && ro_batch="$batch"; }
fi
# shellcheck disable=SC2086
$as_user "$ro_batch" -l user/j.log -O outputs tree > out 2> err
status=$?
check "-O: status 3 for the broken files" [ "$status" -eq 3 ]
check "-O: the folders are mirrored" [ -f outputs/a/b/c/1.png -a -f outputs/a/b/c/1.p01 -a -f "outputs/with space/pic one.png" ]
check "-O: everything else converts" contains err "36 files: 34 converted, 2 failed"
check "-O: nothing beside the inputs" [ ! -e tree/a/1.png ]
check "-O: no temporary files left" no_temporary_files outputs tree
run -u -O outputs tree
check "-u: only what is not up to date converts" contains err "36 files: 0 converted, 2 failed, 34 up to date"
chmod -R u+w tree
touch tree/a/1.gif
run -u -O outputs tree
check "-u: a newer input converts again" contains err "36 files: 1 converted, 2 failed, 33 up to date"

# --help and --version answer on standard output; an unknown option stays a usage error.
for option in --help --version; do
    run "$option"
    check "$option: status 0" [ "$status" -eq 0 ]
    check "$option: nothing on standard error" [ ! -s err ]
done
run --help
check "--help explains every letter of -o" sh -c 'for l in d h i r s t; do grep -q "^  $l  " out || exit 1; done'
run --version
check "--version names the program and its version" grep -q "^lumivert-batch [0-9]" out
run --bogus
check "an unknown option is still a usage error" [ "$status" -eq 2 ]

# -u is satisfied only by every output, and by the journal's record of a success.
rm -rf upd && mkdir upd && cp "$sample" upd/pic.gif
run -u -l upd.log upd
check "-u converts a new file" contains err "1 file: 1 converted, 0 failed"
rm upd/pic.p01
run -u -l upd.log upd
check "-u converts again when a later output is missing" contains err "1 file: 1 converted, 0 failed"
check "-u writes the missing output" [ -f upd/pic.p01 ]
run -u -l upd.log upd
check "-u keeps what it found up to date for the next run" contains err "1 file: 0 converted, 0 failed, 1 up to date"
run -u -l upd.log upd
check "-u still knows the outputs after a run that converted nothing" contains err "1 up to date"
# A conversion cut short leaves its first outputs newer than the input, and a failure recorded.
head -c 400 "$sample" > upd/pic.gif
touch -d '1 hour ago' upd/pic.gif
run -l upd.log upd
run -u -l upd.log upd
check "-u retries a file the journal records as failed" contains err "1 file: 0 converted, 1 failed"

# Every name of a hard-linked file gets its outputs; a file reached through a followed link
# is converted once.
rm -rf links && mkdir links && cp "$sample" links/a.gif && ln links/a.gif links/b.gif
ln -s a.gif links/c.gif
run -l links.log links
check "hard links: each name counts" contains err "2 files: 2 converted, 0 failed"
check "hard links: each name has its outputs" [ -f links/a.png -a -f links/b.png -a -f links/b.p01 ]
run -L -l links.log links
check "a followed link to a file of the tree converts it once" contains err "2 files: 2 converted, 0 failed"

# A path longer than the system takes is a problem of the plan, not a file that vanishes.
rm -rf long && mkdir long && cp "$sample" long/ok.gif
part="$(printf '%0200d' 0)"
(
    cd long || exit 1
    i=0
    while [ "$i" -lt 20 ]; do
        mkdir "$part" && cd "$part" || exit 1
        i=$((i + 1))
    done
    cp "$sample" "$(printf '%0240d' 0).gif"
)
run -l long.log long
check "a too-long path: status 1" [ "$status" -eq 1 ]
check "a too-long path is named" contains err ": File name too long"
check "a too-long path: the rest converts" contains err "1 file: 1 converted, 0 failed"
rm -rf long

# Stale temporary files in the folders a run writes: ours (old, of our pattern) are removed and
# counted, one written since the run began is left and named, other names are not touched.
rm -rf stale && mkdir stale && cp "$sample" stale/pic.gif
for name in .lumivert-Ab12Cd .lumivert-000000 .lumivert-zzzzzz; do
    echo x > "stale/$name" && touch -d '1 hour ago' "stale/$name"
done
echo x > stale/.lumivert-abc && touch -d "1 hour ago" stale/.lumivert-abc
echo x > stale/.lumivert-Future && touch -d 'tomorrow' stale/.lumivert-Future
run -l stale.log stale
check "stale temporary files are counted" contains err "removed 3 temporary files left by conversions that ended"
check "stale temporary files are removed" [ ! -e stale/.lumivert-Ab12Cd -a ! -e stale/.lumivert-zzzzzz ]
check "a temporary file newer than the run is named" contains err "stale/.lumivert-Future: a temporary file of another run, left in place"
check "a newer temporary file is left" [ -e stale/.lumivert-Future ]
check "another name is left alone" [ -e stale/.lumivert-abc ]

# The small things: a journal name with a quote, -O's folders, dangling links, one file.
rm -rf small && mkdir small && cp "$sample" small/pic.gif && ln -s nowhere.gif small/dangling.gif
run --dry-run -O fresh small
check "a dry run makes no -O folder" [ ! -e fresh ]
check "a dry run lists a dangling link" contains err "small/dangling.gif: a symbolic link to nothing, skipped"
check "one file is one file" contains err "lumivert-batch: 1 file would be converted"
run -O fresh/out/deep small
check "-O makes the folder and its parents" [ -f fresh/out/deep/pic.png ]
check "one file is one file in the summary" contains err "lumivert-batch: 1 file: 1 converted, 0 failed"
rm -rf gate && mkdir gate && mkfifo gate/0.gif
held_run INT gate/0.gif "$sample" -j 1 -l "it's.log" gate/0.gif small
check "a journal name with a quote: the resume command is quoted for the shell" \
    contains err "to go on: lumivert-batch --continue -l 'it'\''s.log'"
command="$(sed -n 's/.*to go on: //p' err)"
rm -f small/pic.png
PATH="$1:$PATH" sh -c "$command" > out 2> err
check "the printed resume command runs" contains err "2 files: 1 converted, 0 failed, 1 skipped"
# A narrow terminal: the bar is cut to fit, so that it never wraps.
script -qec "stty cols 30; '$batch' -l narrow.log small" /dev/null > terminal 2>&1
check "the bar fits a narrow terminal" sh -c "tr '\r' '\n' < terminal | grep '%' | awk 'length > 29 { exit 1 }'"
check "the bar is shown at a narrow terminal" grep -a -q '\[#' terminal

# With -S a stop reaches GNU parallel as a request to start nothing new: the jobs under way
# finish, and every output written has its record.
outputs_recorded() { # journal, folders: every .png in the folders has a record of success
    for output in $(find "$@" -name '*.png' -print); do
        grep -q -F "$(dirname "$(realpath "$output")")/$(basename "$output" .png).gif" "$journal_of_run" || return 1
    done
}
make_tree
rm -rf gate && mkdir gate && mkfifo gate/0.gif
held_run TERM gate/0.gif "$sample" -S : -j 1 -l remote.log gate/0.gif tree/a/b/c
check "-S, SIGTERM: exits 130" [ "$status" -eq 130 ]
check "-S, SIGTERM: the conversion under way is recorded" \
    grep -q "^file	0	2	$work/gate/0.gif	" remote.log
journal_of_run=remote.log
check "-S, SIGTERM: every output has its record" outputs_recorded gate tree/a/b/c
check "-S, SIGTERM: no temporary file is left" no_temporary_files gate tree

# GNU parallel killed: the batch waits for the jobs it left before it sums up. The job holds on
# the pipe until the batch has reaped GNU parallel and sleeps, still there, waiting for it.
make_tree
rm -rf gate && mkdir gate && mkfifo gate/0.gif
"$batch" -S : -j 1 -l orphan.log gate/0.gif tree/a/b/c > out 2> err &
pid=$!
timeout 60 sh -c 'exec 3> "$1"; parallel=$(ps -o pid= --ppid "$2"); kill -KILL $parallel
    python3 "$4" "$2" --gone $parallel > /dev/null && touch waited; cat "$3" >&3' \
    - gate/0.gif "$pid" "$sample" "$settled"
wait "$pid"
status=$?
check "parallel killed: the batch fails" [ "$status" -eq 1 ]
check "parallel killed: the batch waits for the orphaned jobs" [ -e waited ]
check "parallel killed: says so" contains err "GNU parallel was killed by signal"
# The jobs run in this folder: once the batch is gone, none of them is left to write.
jobs_left() {
    for process in /proc/[0-9]*; do
        [ "$(readlink "$process/exe" 2> /dev/null)" = "$(realpath "$batch")" ] &&
            [ "$(readlink "$process/cwd" 2> /dev/null)" = "$work" ] && echo "$process"
    done
}
check "parallel killed: nothing is left running after the summary" [ -z "$(jobs_left)" ]

# -j N with -S is N conversions at once on a host: N jobs, each converting one file at a time.
# Pipes named as GIFs (given as paths: a walk takes regular files only) hold the first file of
# each chunk and the file where a second thread of the first chunk's job would begin; the
# conversions waiting in the open of a pipe are counted.
rm -rf chunks && mkdir chunks
i=0
while [ "$i" -lt 100 ]; do
    name="chunks/f$(printf '%03d' "$i").gif"
    case "$i" in
    0 | 32 | 64) mkfifo "$name" ;;
    *) cp "$sample" "$name" ;;
    esac
    i=$((i + 1))
done
"$batch" -S : -j 2 -l chunks.log chunks chunks/f000.gif chunks/f032.gif chunks/f064.gif > out 2> err &
pid=$!
# Counted once both jobs wait and nothing else moves, so that a third would be there too.
waiting="$(timeout 60 python3 "$settled" "$pid" --program "$batch" --waiting 2)"
feeders=""
for pipe in chunks/f000.gif chunks/f032.gif chunks/f064.gif; do
    timeout 60 sh -c 'cat "$1" > "$2"' - "$sample" "$pipe" &
    feeders="$feeders $!"
done
wait "$pid"
# shellcheck disable=SC2086
wait $feeders
check "-S -j 2: one conversion at a time in each of two jobs" [ "$waiting" = 2 ]
check "-S -j 2: everything converts" contains err "100 files: 100 converted, 0 failed"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
