#!/bin/sh
# End-to-end tests of what keeps lumivert-batch's runs from harming each other and from lying:
# the temporary files of live conversions, -u, the exit statuses, the CPUs of the process and
# the syncs before a journal record.
#   tests/batch_safety_test.sh BUILD_DIR SAMPLE_GIF SYNC_SHIM
set -u
build="$1"
batch="$build/lumivert-batch"
lumivert="$build/lumivert"
sample="$2"
shim="$3"
. "$(dirname "$0")/support/checks.sh"
. "$(dirname "$0")/support/sync_checks.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

temporaries() { # folder: the count of temporary files in it
    find "$1" -name '.lumivert-*' | wc -l
}
# Waits, at most a minute, until the command succeeds: the sign that a conversion is where the
# test wants it.
wait_until() { # command
    tries=0
    until "$@"; do
        tries=$((tries + 1))
        [ "$tries" -lt 6000 ] || return 1
        sleep 0.01
    done
}
has_temporaries() { # folder, count: whether it holds this many
    [ "$(temporaries "$1")" -ge "$2" ]
}
wait_for_temporaries() { # folder, count
    wait_until has_temporaries "$1" "$2"
}
# Feeds the sample into a FIFO but for its last byte, the trailer: the conversion reading it
# has written both images to temporary files and waits for the end of the stream to rename
# them. The last byte follows once a line is written to the gate.
held_stream() { # pipe, gate
    timeout 60 sh -c 'exec 3> "$1"; head -c -1 "$3" >&3; read line < "$2"; tail -c 1 "$3" >&3' \
        - "$1" "$2" "$sample" &
    feeder=$!
}

# An output whose name nothing has is made without a name and linked into place at the end: only
# outputs that replace older files wait under temporary names, so the tests of those names give
# the GIF older outputs. The files a process holds without a name in a folder:
unnamed_files() { # pid, folder
    find "/proc/$1/fd" -lname "$(cd "$2" && pwd)/#* (deleted)" 2> /dev/null | wc -l
}
has_unnamed() { # pid, folder, count: whether the process holds this many
    [ "$(unnamed_files "$1" "$2")" -ge "$3" ]
}
# The batch or lumivert on r/anim.gif, fed as held_stream feeds it; sets converting.
start_held_conversion() { # batch or lumivert
    if [ "$1" = batch ]; then
        "$batch" -j 1 -l killed.log r/anim.gif > /dev/null 2>&1 &
    else
        "$lumivert" r/anim.gif > /dev/null 2>&1 &
    fi
    converting=$!
    held_stream r/anim.gif gate
}
older_outputs() {
    echo old > r/anim.png
    echo old > r/anim.p01
}

# Two runs in one folder at once: the second one's clean-up leaves the first one's temporary
# files, which wait for their renames, alone, and names them.
rm -rf r && mkdir r && mkfifo r/anim.gif gate && cp "$sample" r/small.gif
older_outputs
"$batch" -j 1 -l j1.log r/anim.gif > out1 2> err1 &
first=$!
held_stream r/anim.gif gate
wait_for_temporaries r 2
"$batch" -l j2.log r/small.gif > out2 2> err2
second=$?
echo go > gate
wait "$feeder"
wait "$first"
first_status=$?
check "two runs: the second succeeds" [ "$second" -eq 0 ]
check "two runs: the first succeeds" [ "$first_status" -eq 0 ]
check "two runs: the first converts its file" contains err1 "lumivert-batch: 1 file: 1 converted, 0 failed"
check "two runs: the first's outputs are there" [ -f r/anim.png -a -f r/anim.p01 ]
check "two runs: the second removes nothing" sh -c '! grep -q "removed" err2'
check "two runs: the second names what it leaves" \
    [ "$(grep -c ': a temporary file of another run, left in place' err2)" -eq 2 ]
check "two runs: no temporary file is left" [ "$(temporaries r)" -eq 0 ]

# A conversion killed without warning leaves its temporary files; the next run removes them,
# the batch's saying so, lumivert's silently.
for program in batch lumivert; do
    rm -rf r && mkdir r && mkfifo r/anim.gif && cp "$sample" r/small.gif
    older_outputs
    start_held_conversion "$program"
    wait_for_temporaries r 2
    kill -KILL "$converting"
    wait "$converting" 2> /dev/null
    kill "$feeder" 2> /dev/null
    wait "$feeder" 2> /dev/null
    check "$program killed: its temporary files stay" [ "$(temporaries r)" -eq 2 ]
    if [ "$program" = batch ]; then
        "$batch" -l next.log r/small.gif > out 2> err
        check "$program killed: the next batch says what it removed" \
            contains err "removed 2 temporary files left by conversions that ended"
    else
        "$lumivert" r/small.gif > out 2> err
        "$lumivert" r/small.gif > out 2> err_again
        check "$program killed: the next lumivert says nothing of them" cmp -s err err_again
    fi
    check "$program killed: the next run removes them" [ "$(temporaries r)" -eq 0 ]
    check "$program killed: the next run converts" [ -f r/small.png -a -f r/small.p01 ]
    check "$program killed: the older outputs stay" [ "$(cat r/anim.png r/anim.p01)" = "old
old" ]
done

# New outputs of a conversion killed while they wait leave nothing behind.
for program in batch lumivert; do
    rm -rf r && mkdir r && mkfifo r/anim.gif
    start_held_conversion "$program"
    check "$program, new outputs: both wait without a name" wait_until has_unnamed "$converting" r 2
    check "$program, new outputs: no temporary file" [ "$(temporaries r)" -eq 0 ]
    kill -KILL "$converting"
    wait "$converting" 2> /dev/null
    kill "$feeder" 2> /dev/null
    wait "$feeder" 2> /dev/null
    check "$program, new outputs killed: nothing is left" [ "$(ls -A r)" = anim.gif ]
done

# A file that takes an output's name while the output waits is replaced at the end, as a rename
# replaces it.
rm -rf r && mkdir r && mkfifo r/anim.gif
start_held_conversion lumivert
wait_until has_unnamed "$converting" r 2
echo meanwhile > r/anim.png
echo go > gate
wait "$feeder"
wait "$converting"
check "a name taken meanwhile: the conversion succeeds" [ "$?" -eq 0 ]
check "a name taken meanwhile: the output replaces the file" [ "$(head -c 4 r/anim.png | tail -c 3)" = PNG ]
check "a name taken meanwhile: no temporary file is left" [ "$(temporaries r)" -eq 0 ]

# -u without a journal that records the input: the probe's count of images says how many
# outputs there must be, so a set that a killed run left half renamed is converted again.
for case in "complete:png p01:0 converted, 0 failed, 1 up to date" \
    "half:png:1 converted, 0 failed" "none::1 converted, 0 failed"; do
    name="${case%%:*}"
    rest="${case#*:}"
    kept="${rest%%:*}"
    summary="${rest#*:}"
    rm -rf upd && mkdir upd && cp "$sample" upd/pic.gif && touch -d '1 hour ago' upd/pic.gif
    "$lumivert" upd/pic.gif > /dev/null 2>&1
    for suffix in png p01; do
        case " $kept " in
        *" $suffix "*) ;;
        *) rm -f "upd/pic.$suffix" ;;
        esac
    done
    "$batch" -u -l "fresh-$name.log" upd > out 2> err
    check "-u without a record, $name set: $summary" contains err "1 file: $summary"
    check "-u without a record, $name set: every output is there" [ -f upd/pic.png -a -f upd/pic.p01 ]
done

# The exit statuses: 0 all converted, 3 a run that finished with broken inputs, 1 a run that
# could not do its job. A failure's record ends with the library's class of its error.
rm -rf st && mkdir st && cp "$sample" st/good.gif
"$batch" -l st.log st > out 2> err
check "status 0 when every input converts" [ "$?" -eq 0 ]
printf 'not a GIF' > st/text.gif
head -c 40 "$sample" > st/cut.gif
"$batch" -l st.log st > out 2> err
check "status 3 when inputs fail" [ "$?" -eq 3 ]
check "the summary names the broken inputs" contains err "3 files: 1 converted, 2 failed"
check "a file that is no GIF is recorded as not-gif" \
    grep -q "^file	1	0	$work/st/text.gif	.*	error=not-gif\$" st.log
check "a cut file is recorded as read" grep -q "^file	1	0	$work/st/cut.gif	.*	error=read\$" st.log
"$batch" --resume -l st.log > out 2> err
check "status 3 when a resume fails the same inputs" [ "$?" -eq 3 ]
"$batch" -l missing/st.log st > out 2> err
check "status 1 when the journal cannot be made" [ "$?" -eq 1 ]
chmod 0444 st.log
if ! [ -w st.log ]; then
    "$batch" -l st.log st > out 2> err
    check "status 1 when the journal cannot be written" [ "$?" -eq 1 ]
fi
chmod 0644 st.log

# The conversion threads follow the process's CPUs: its affinity mask, and Slurm's allotment.
# The run is held on three pipes, one thread's share each of the first two; once both are open
# every thread is there, and /proc counts them. A run of one thread gives the threads that are
# not conversions (the main one, a sanitizer's).
threads_of_held_run() { # pipes opened at once (1 or 2), then the command before its arguments
    opened="$1"
    shift
    rm -rf pipes && mkdir pipes && mkfifo pipes/a.gif pipes/b.gif pipes/c.gif
    "$@" -l threads.log pipes/a.gif pipes/b.gif pipes/c.gif > /dev/null 2>&1 &
    held=$!
    exec 3> pipes/a.gif
    [ "$opened" -lt 2 ] || exec 4> pipes/b.gif
    threads="$(sed -n 's/^Threads:[[:space:]]*//p' "/proc/$held/status")"
    cat "$sample" >&3
    exec 3>&-
    if [ "$opened" -lt 2 ]; then
        timeout 60 sh -c 'cat "$1" > pipes/b.gif' - "$sample"
    else
        cat "$sample" >&4
        exec 4>&-
    fi
    timeout 60 sh -c 'cat "$1" > pipes/c.gif' - "$sample"
    wait "$held"
}
if command -v taskset > /dev/null && taskset -c 0,1 true 2> /dev/null; then
    threads_of_held_run 1 "$batch" -j 1
    others=$((threads - 1))
    threads_of_held_run 2 taskset -c 0,1 "$batch"
    check "taskset -c 0,1: two conversion threads" [ "$threads" -eq $((others + 2)) ]
    threads_of_held_run 1 env SLURM_CPUS_PER_TASK=1 taskset -c 0,1 "$batch"
    check "SLURM_CPUS_PER_TASK=1: one conversion thread" [ "$threads" -eq $((others + 1)) ]
fi

# Threads the system refuses: with stacks of 400 MB in 1.2 GB of address space, two of six
# threads start, whatever the conversions take meanwhile, and convert everything; with one
# stack larger than all of it, none starts and the run stops with its summary and status 1, not
# an abort. A sanitizer's shadow memory needs more address space than that, so those builds
# skip it.
if ! grep -q -e __asan_init -e __tsan_init "$batch"; then
    rm -rf many && mkdir many
    for i in 1 2 3 4 5 6; do cp "$sample" "many/$i.gif"; done
    (ulimit -s 400000 && ulimit -v 1200000 && exec "$batch" -j 6 -l many.log many) > out 2> err
    check "-j 6 with room for two threads converts with the threads it gets" [ "$?" -eq 0 ]
    check "-j 6 with room for two threads: all converted" contains err "6 files: 6 converted, 0 failed"
    (ulimit -v 1000000 && exec "$batch" -j 100000 -l many.log many) > out 2> err
    check "-j 100000 takes no more threads than files" contains err "6 files: 6 converted, 0 failed"
    (ulimit -s 2000000 && ulimit -v 1500000 && exec "$batch" -l many.log many) > out 2> err
    check "no thread at all: status 1" [ "$?" -eq 1 ]
    check "no thread at all: says so" contains err "lumivert-batch: cannot start a conversion thread: "
    check "no thread at all: the summary" contains err "6 files: 0 converted, 0 failed, 6 not reached"
    if command -v parallel > /dev/null; then
        (ulimit -s 2000000 && ulimit -v 1500000 && exec "$batch" -S : -l many.log many) > out 2> err
        check "-S, no thread for the feeder: status 1" [ "$?" -eq 1 ]
        check "-S, no thread for the feeder: says so" contains err "lumivert-batch: cannot start a thread: "
    fi
fi

# A journal that cannot lie after a crash: every output a record names was renamed before a
# sync of its file system began, and that sync ended before the record was written. The shim
# logs the calls in the order they happen; several threads, several folders, -O.
rm -rf crash && mkdir -p crash/a crash/b
for i in 1 2 3 4 5 6 7 8; do cp "$sample" "crash/a/$i.gif" && cp "$sample" "crash/b/$i.gif"; done
for arguments in "-j 1" "-j 4" "-j 3 -O $work/crash-out"; do
    rm -f shim.log crash/*/*.png crash/*/*.p01
    # shellcheck disable=SC2086
    env LD_PRELOAD="$shim" SYNC_SHIM_LOG="$work/shim.log" ASAN_OPTIONS=verify_asan_link_order=0 \
        "$batch" $arguments -l crash.log crash > out 2> err
    check "sync ($arguments): the run converts" contains err "16 files: 16 converted, 0 failed"
    check "sync ($arguments): each output synced before its record" synced_before_records shim.log
done
rm -f shim.log
env LD_PRELOAD="$shim" SYNC_SHIM_LOG="$work/shim.log" ASAN_OPTIONS=verify_asan_link_order=0 \
    "$batch" --no-sync -l crash.log crash > out 2> err
check "--no-sync: no sync" sh -c '! grep -q "^syncfs" shim.log'

# lumivert syncs only under LUMIVERT_SYNC=1: each output's data before its rename (or its link,
# for a new one), its folder after it.
synced_renames() { # the shim's log
    awk '
        $1 == "fdatasync" { data++ }
        after_rename { if ($1 != "fsync") { print "no folder sync after " renamed; bad = 1 } after_rename = 0 }
        $1 == "rename" || $1 == "link" {
            renames++
            if (data < renames) { print "not synced before its rename: " $2; bad = 1 }
            after_rename = 1
            renamed = $2
        }
        END { if (renames != 2 || after_rename) { print renames " renames"; bad = 1 } exit bad }' "$1"
}
rm -rf lone && mkdir lone && cp "$sample" lone/pic.gif
for setting in 1 0; do
    rm -f shim.log lone/*.png lone/*.p01
    env LD_PRELOAD="$shim" SYNC_SHIM_LOG="$work/shim.log" ASAN_OPTIONS=verify_asan_link_order=0 \
        LUMIVERT_SYNC=$setting "$lumivert" lone/pic.gif > /dev/null 2>&1
    check "LUMIVERT_SYNC=$setting: converts" [ -f lone/pic.png -a -f lone/pic.p01 ]
    if [ "$setting" = 1 ]; then
        check "LUMIVERT_SYNC=1: data before each rename, the folder after" synced_renames shim.log
    else
        check "LUMIVERT_SYNC=0: no sync" sh -c '! grep -q -e "^fsync" -e "^fdatasync" shim.log'
    fi
done

# After a crash that the journal outlived but an output's data did not (an empty file where the
# PNG was), neither a resume nor -u believes the record.
rm -rf crash && mkdir crash && cp "$sample" crash/pic.gif && cp "$sample" crash/other.gif
"$batch" -l crash.log crash > out 2> err
: > crash/pic.p01
"$batch" --resume -l crash.log > out 2> err
check "a resume converts a file whose output is empty" contains err "2 files: 1 converted, 0 failed, 1 skipped"
check "a resume rewrites the empty output" [ -s crash/pic.p01 ]
: > crash/pic.png
"$batch" -u -l crash.log crash > out 2> err
check "-u converts a file whose output is empty" contains err "2 files: 1 converted, 0 failed, 1 up to date"
check "-u rewrites the empty output" [ -s crash/pic.png ]

# -o d with a rename that fails (a folder holds the new name): the file is a failure with
# lumivert's line, status 3, and a resume tries it again; the other input is renamed.
rm -rf ren && mkdir -p ren/pic.gi_/full && cp "$sample" ren/pic.gif && cp "$sample" ren/other.gif
"$batch" -o d -l ren.log ren > out 2> err
check "-o d, failed rename: status 3" [ "$?" -eq 3 ]
check "-o d, failed rename: counted as failed" contains err "2 files: 1 converted, 1 failed"
check "-o d, failed rename: named with the reason" \
    contains err "  ren/pic.gif: $work/ren/pic.gif: cannot rename to $work/ren/pic.gi_: "
check "-o d, failed rename: the other input is renamed" [ -f ren/other.gi_ ]
check "-o d, failed rename: recorded with its class" grep -q "	error=rename\$" ren.log
rm -rf ren/pic.gi_
"$batch" --resume -l ren.log > out 2> err
check "-o d, failed rename: a resume renames it" [ "$?" -eq 0 -a -f ren/pic.gi_ ]
check "-o d, failed rename: a resume counts it" contains err "2 files: 1 converted, 0 failed, 1 skipped"

# A FIFO where an output goes is named in words in the summary.
rm -rf fifo && mkdir fifo && cp "$sample" fifo/pic.gif && mkfifo fifo/pic.png
"$batch" -l fifo.log fifo > out 2> err
check "a FIFO output: status 3" [ "$?" -eq 3 ]
check "a FIFO output: said in words" contains err "fifo/pic.png: not a regular file, not replaced"

finish
