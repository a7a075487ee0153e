#!/bin/sh
# lumivert-batch as the task of a Slurm job array, on a one-machine cluster of the test's own:
# munged, slurmctld and three slurmd on 127.0.0.1, with a key, ports, state and logs made here
# and removed at the end. An array of 4 tasks with --shard slurm converts a 500-file tree; one
# task is cancelled with scancel while it converts, then requeued, and its --continue finishes
# the share. The summary of the 4 journals must count every file, and every output must match a
# run on this machine byte for byte. Exits 77 (skipped) when not root or Slurm is missing.
#   tests/batch_slurm_test.sh BUILD_DIR SAMPLE_GIF
set -u
build="$(cd "$1" && pwd)"
batch="$build/lumivert-batch"
sample="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
settled="$(cd "$(dirname "$0")" && pwd)/settled.py"
. "$(dirname "$0")/support/checks.sh"

# slurmd runs jobs as their owner only when it runs as root.
[ "$(id -u)" -eq 0 ] || skip "slurmd needs root"
for program in munged slurmctld slurmd sbatch squeue sinfo scancel scontrol; do
    command -v "$program" > /dev/null || skip "no $program (Debian's slurm-wlm and munge)"
done
command -v python3 > /dev/null || skip "no python3 to pick ports"

. "$(dirname "$0")/support/slurm_cluster.sh"

work="$(mktemp -d)"
job=""
# Ends what the test started, a job still under way first (it would outlive its slurmd); the
# batches of the tasks by the pids their script wrote, checked to be the batch still.
cleanup() {
    [ -n "$job" ] && scancel --quiet "$job" 2> /dev/null
    for file in "$work"/pid.*; do
        [ -f "$file" ] || continue
        pid=$(cat "$file")
        [ "$(readlink "/proc/$pid/exe" 2> /dev/null)" = "$batch" ] && kill -KILL "$pid"
    done
    slurm_cluster_stop
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
cd "$work" || exit 1
slurm_cluster_start "$work" 3 2 || exit 1
poll() { # description, looks, then the command
    slurm_poll "$@" || exit 1
}

# The tree: 497 copies of the sample in nested folders and three broken files, in two roots
# with the pipe that holds one task given between them. The broken files are in the first root,
# which every task has finished when the pipe holds one, so that the counts are known then.
mkdir -p tree/a tree/b tree/ab
i=0
while [ "$i" -lt 250 ]; do
    mkdir -p "tree/a/$((i % 7))" "tree/b/$((i % 5))/$((i % 3))"
    cp "$sample" "tree/a/$((i % 7))/a$i.gif"
    cp "$sample" "tree/b/$((i % 5))/$((i % 3))/b$i.gif"
    i=$((i + 1))
done
rm tree/a/0/a0.gif tree/a/1/a1.gif tree/a/2/a2.gif
head -c 300 "$sample" > tree/a/0/cut.gif
printf 'not a GIF' > tree/a/1/text.gif
: > tree/a/2/empty.gif
cp "$sample" tree/ab/0.gif
"$batch" -O local.out -l local.log tree/a tree/ab/0.gif tree/b > out 2> err
check "a run on this machine: status 3" [ "$?" -eq 3 ]
check "a run on this machine: every file" contains err "501 files: 498 converted, 3 failed"

# The task whose share holds the pipe, from 0, and how many files of each root its share has:
# -j 1 (from --cpus-per-task) takes the files in the order of their names, so the pipe holds
# the task with its share of tree/a converted and that of tree/b not reached.
share_of() { # share, paths: the number of files
    share="$1"
    shift
    "$batch" --dry-run --shard "$share" "$@" 2>&1 > /dev/null |
        sed -n 's/^lumivert-batch: \([0-9]*\) files\{0,1\} would.*/\1/p'
}
held=0
while [ "$held" -lt 4 ] && [ "$(share_of "$((held + 1))/4" tree/ab/0.gif)" -ne 1 ]; do
    held=$((held + 1))
done
check "the pipe's file in one share" [ "$held" -lt 4 ]
first=$(share_of "$((held + 1))/4" tree/a)
rest=$(share_of "$((held + 1))/4" tree/b)
rm tree/ab/0.gif && mkfifo tree/ab/0.gif

# Three nodes of two CPUs run the four tasks at once. The array's script as a user writes it,
# beside the pid and the status the test reads: the shell ignores scancel's SIGTERM so that it
# outlives the batch's clean stop (slurmstepd kills what is left of a job once its script has
# ended), and a finished run with failed inputs (3) is a task that did its job.
cat > array.sh << EOF
#!/bin/sh
trap '' TERM
"$batch" --continue --shard slurm -O array.out -l "journal.\$SLURM_ARRAY_TASK_ID" tree/a tree/ab/0.gif tree/b &
echo "\$!" > "pid.\$SLURM_ARRAY_TASK_ID.\${SLURM_RESTART_COUNT:-0}"
wait "\$!"
status=\$?
echo "\$status" > "status.\$SLURM_ARRAY_TASK_ID.\${SLURM_RESTART_COUNT:-0}"
[ "\$status" -eq 3 ] && status=0
exit "\$status"
EOF
job=$(sbatch --parsable --array=0-3 --cpus-per-task=1 --requeue -o 'task.%a.out' -e 'task.%a.err' array.sh)
check "sbatch: the array submitted" [ -n "$job" ]

task_state() { # task: its state in the controller's record
    scontrol show job "${job}_$1" 2> /dev/null | sed -n 's/^ *JobState=\([A-Z]*\) .*/\1/p'
}
task_ended() { # task, state
    [ "$(task_state "$1")" = "$2" ]
}
array_ended() {
    [ -z "$(squeue -h -j "$job" -o %i 2> /dev/null)" ]
}
has_file() {
    [ -s "$1" ]
}
poll "the held task's batch" 600 has_file "pid.$held.0"
pid=$(cat "pid.$held.0")
if python3 "$settled" "$pid" --waiting 1 > /dev/null; then
    check "the held task: its share of the first root recorded" \
        [ "$(grep -c '^file	' "journal.$held")" -eq "$first" ]
    scancel "${job}_$held"
    # scancel returns once the controller has the request; slurmstepd signals the task later,
    # right after it writes this line into the task's log.
    poll "scancel's signal at the held task" 600 contains "task.$held.err" "CANCELLED AT"
    python3 "$settled" "$pid" --signal TERM > /dev/null
    # Bounded, as a batch that died would leave the pipe without a reader.
    timeout 60 sh -c 'cat "$1" > tree/ab/0.gif' sh "$sample"
fi
poll "the array's end" 1200 array_ended
check "scancel: the held task cancelled" task_ended "$held" CANCELLED
check "scancel: the held task's batch stopped cleanly" [ "$(cat "status.$held.0")" -eq 130 ]
check "scancel: the command that goes on" contains "task.$held.err" \
    "interrupted; to go on: lumivert-batch --continue -l 'journal.$held'"
"$batch" --summary journal.0 journal.1 journal.2 journal.3 > out 2> err
check "--summary after the cancel: status 1" [ "$?" -eq 1 ]
check "--summary after the cancel: the held task's rest not reached" \
    contains err "501 files: $((498 - rest)) converted, 3 failed, $rest not reached"

# A pipe no more: the first run may have left the file without a record.
rm tree/ab/0.gif && cp "$sample" tree/ab/0.gif
recorded=$(grep -c '^file	0' "journal.$held")
failures=$(grep -c '^file	1' "journal.$held")
# The same task again, with its array's numbering, so that --shard slurm gives its share.
scontrol requeue "${job}_$held"
# A requeued job waits two minutes before it is eligible; the test's has no reason to.
scontrol update jobid="${job}_$held" StartTime=now
poll "the requeued task's end" 1200 task_ended "$held" COMPLETED
check "the requeued task: --continue converted the rest, retried the failures" \
    contains "task.$held.err" "$rest converted, $failures failed, $recorded skipped"
# Every task's last run: 3 when its share holds a broken file, and COMPLETED all the same.
t=0
while [ "$t" -lt 4 ]; do
    run=0
    [ "$t" -eq "$held" ] && run=1
    expected=0
    grep -q '^file	1' "journal.$t" && expected=3
    check "task $t: status $expected" [ "$(cat "status.$t.$run")" -eq "$expected" ]
    check "task $t: completed" task_ended "$t" COMPLETED
    check "task $t: progress lines in its log" \
        grep -Eq '^lumivert-batch: [0-9]+/[0-9]+ files \([0-9]+%\)' "task.$t.err"
    t=$((t + 1))
done

"$batch" --summary journal.0 journal.1 journal.2 journal.3 > out 2> err
check "--summary of the array: status 3" [ "$?" -eq 3 ]
check "--summary of the array: every file once" contains err "501 files: 498 converted, 3 failed"
for broken in tree/a/0/cut.gif tree/a/1/text.gif tree/a/2/empty.gif; do
    check "--summary of the array: $broken named" grep -q "^  $work/$broken: " err
done
check "the array's outputs: the local run's files" diff -r -q local.out array.out
same=0
for png in $(cd local.out && find . -type f); do
    cmp -s "local.out/$png" "array.out/$png" && same=$((same + 1))
done
check "the array's outputs: equal byte for byte" [ "$same" -eq 996 ]
check "the array's outputs: no temporary left" [ -z "$(find array.out -name '.lumivert-*')" ]

finish
