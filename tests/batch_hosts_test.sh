#!/bin/sh
# lumivert-batch -S over two real ssh hosts: two sshd instances of the test's own on 127.0.0.2 and
# 127.0.0.3, key-only, with a configuration, keys and known hosts made here and removed at the
# end. One host is killed mid-run and the batch is stopped; then the journal must hold only
# whole conversions, a resume on the other host must finish the run, and every output must
# match a conversion on this machine byte for byte. Exits 77 (skipped) when sshd cannot start.
#   tests/batch_hosts_test.sh BUILD_DIR
set -u
build="$(cd "$1" && pwd)"
batch="$build/lumivert-batch"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/support/checks.sh"
. "$here/support/sshd_hosts.sh"
hosts_test_begin

hosts_prepare || skip "ssh-keygen failed"
start_sshd 127.0.0.2 host2 || skip "sshd cannot start on 127.0.0.2: $(tail -n 1 host2.log)"
host_entry host2 127.0.0.2 "$port"
pid2=$pid
start_sshd 127.0.0.3 host3 || skip "sshd cannot start on 127.0.0.3: $(tail -n 1 host3.log)"
host_entry host3 127.0.0.3 "$port"
pid3=$pid
hosts_finish
for host in host2 host3; do
    $PARALLEL_SSH "$host" true < /dev/null 2> "$host.ssh" ||
        skip "ssh to $host does not log in: $(tail -n 1 "$host.ssh")"
done

# Inputs of several kinds, so that a mix-up of files would show in the bytes; the reference
# outputs are converted on this machine.
python3 "$here/support/small_gifs.py" kinds 6 || skip "cannot make the inputs"
"$batch" -l reference.log kinds > /dev/null 2>&1 || skip "the reference run failed"
# More files than two chunks hold, so that a chunk is left that no job started for the resume.
mkdir -p tree
i=0
while [ "$i" -lt 4500 ]; do
    mkdir -p "tree/$((i / 250))"
    cp "kinds/$((i % 6)).gif" "tree/$((i / 250))/$i.gif"
    i=$((i + 1))
done

# The inputs the journal has a record of: a chunk run again after its host died records again
# the files it had converted there.
records() {
    awk -F '\t' '$1 == "file" { print $4 }' journal.log 2> /dev/null | sort -u | wc -l
}

# Two inputs are pipes that this shell holds open for reading and writing: a job that comes to
# one opens it at once and then waits in its read, which /proc shows, until the bytes are written
# and the pipe closed. So the test knows where the jobs are instead of guessing it from the count
# of records, which a worker sends in batches. The first pipe is the 1,001st file of the sorted
# plan, in the middle of the first chunk (chunks hold 2,048 files or more); the second, in a
# folder that sorts after every other, the plan's last file. They are named beside the tree, since
# a walk takes regular files only.
first_held=tree/12/3000.gif
mkdir tree/99
last_held=tree/99/4499.gif
rm "$first_held" tree/17/4499.gif && mkfifo "$first_held" "$last_held"
exec 3<> "$first_held" 4<> "$last_held"
# The processes that read one of the pipes: the test's own descriptors are open for writing too.
readers_of() { # pipes
    python3 - "$@" 3<&- 4<&- <<'EOF'
import os
import sys
pipes = {os.path.realpath(path) for path in sys.argv[1:]}
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            if os.readlink(f"/proc/{pid}/fd/{fd}") not in pipes:
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                fields = dict(line.split(":", 1) for line in info if ":" in line)
            flags = int(fields["flags"], 8)
            if flags & os.O_ACCMODE == os.O_RDONLY:
                print(pid)
                break
    except OSError:
        pass
EOF
}
# A job killed with its host may read on for a moment: the pid passed over is its.
wait_for_reader() { # pid passed over, pipes; sets reader, or returns 1 when the batch ended first
    passed_over="$1"
    shift
    while :; do
        reader="$(readers_of "$@" | grep -v -x "$passed_over" | head -n 1)"
        [ -n "$reader" ] && return 0
        kill -0 "$run" 2> /dev/null || return 1
        sleep 0.05
    done
}

"$batch" -S host2,host3 -j 1 -l journal.log tree "$first_held" "$last_held" > out 2> err 3<&- 4<&- &
run=$!
# The job of the first chunk has converted its first thousand files and waits: its host is
# killed, and the other host goes on alone.
check "the run goes on long enough to kill a host in its middle" wait_for_reader 0 "$first_held"
alive=host2
killed_pid=$pid3
if tree_of "$pid2" | grep -q -x "$reader"; then
    alive=host3
    killed_pid=$pid2
fi
stop_daemon "$killed_pid"
# Once the live host waits at a pipe too (the first chunk again, or the last), a chunk is left
# that no job has started: the stop comes then, and the one under way is the last to run.
check "the run goes on on the other host until it is stopped" wait_for_reader "$reader" "$first_held" "$last_held"
kill -INT "$run"
# The pipes are let go once GNU parallel says it has the stop: a job that ended before then would
# let it start the next chunk as one under way at the stop.
until grep -q "SIGHUP received" err || ! kill -0 "$run" 2> /dev/null; do
    sleep 0.05
done
# Each pipe's name takes the file it stands for, for any job that comes to it later; then the job
# under way ends its conversion with the bytes, and a pipe that no job opened takes them and is
# closed all the same.
cp "kinds/$((3000 % 6)).gif" new && mv new "$first_held"
cp "kinds/$((4499 % 6)).gif" new && mv new "$last_held"
cat "kinds/$((3000 % 6)).gif" >&3
cat "kinds/$((4499 % 6)).gif" >&4
exec 3>&- 4>&-
wait "$run"
status=$?
check "the stopped run exits 130" [ "$status" -eq 130 ]
check "the stopped run says how to go on, hosts included" \
    grep -q "interrupted; to go on: lumivert-batch --continue -l '[^']*' -S '" err
# The stop comes after the dead host's chunk has started again on the live one, or before.
check "the progress counts a file once, of a chunk run again too" \
    awk '/^lumivert-batch: [0-9]+\/4500 files/ { split($2, count, "/"); if (count[1] > 4500) bad = 1 }
         END { exit bad }' err

# Every record is of a success, and every output it names, like every output on disk, has the
# bytes of this machine's conversion of the same kind of input.
md5sum kinds/*.png kinds/*.p0* > reference.md5
matches_reference() { # journal
    find tree -name '*.p*' -exec md5sum {} + > outputs.md5
    awk -F '\t' '
        FILENAME == "reference.md5" || FILENAME == "outputs.md5" {
            split($0, field, "  ")
            name = field[2]
            if (FILENAME == "reference.md5") { sub("kinds/", "", name); reference[name] = field[1]; next }
            sub("^tree/", "", name)
            found[name] = field[1]
            next
        }
        $1 == "file" {
            if ($2 != 0) { print "a failure recorded: " $4; bad = 1 }
            for (i = 6; i <= NF; ++i) {
                output = $i
                sub(".*/tree/", "", output)
                if (!(output in found)) { print "recorded but missing: " output; bad = 1 }
                recorded[output] = 1
            }
        }
        END {
            for (output in found) {
                split(output, part, "/")
                split(part[2], piece, ".")
                kind = (piece[1] % 6) "." piece[2]
                if (found[output] != reference[kind]) { print "differs: " output; bad = 1 }
            }
            exit bad
        }' reference.md5 outputs.md5 "$1"
}
check "the stopped run's records are whole conversions" matches_reference journal.log
check "the stopped run recorded some conversions and not all" [ "$(records)" -gt 0 -a "$(records)" -lt 4500 ]

"$batch" --resume -S "$alive" -l journal.log > out 2> err
status=$?
check "the resume on the live host succeeds" [ "$status" -eq 0 ]
[ "$status" -eq 0 ] || tail -n 5 err
check "the resume completes the run" grep -q -E "^lumivert-batch: 4500 files: [0-9]+ converted, 0 failed, [0-9]+ skipped$" err
check "after the resume every record and every output matches" matches_reference journal.log
every_input_converted() {
    awk -F '\t' '$1 == "file" && $2 == 0 { print $4 }' journal.log | sort -u > converted
    [ "$(wc -l < converted)" -eq 4500 ]
}
check "every input has a record of success" every_input_converted
check "every input has its first output" [ "$(find tree -name '*.png' | wc -l)" -eq 4500 ]
check "no temporary file is left" [ -z "$(find tree -name '.lumivert-*')" ]

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
