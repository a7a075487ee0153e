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
hosts_finish
for host in host2 host3; do
    $PARALLEL_SSH "$host" true < /dev/null 2> "$host.ssh" ||
        skip "ssh to $host does not log in: $(tail -n 1 "$host.ssh")"
done

# Inputs of several kinds, so that a mix-up of files would show in the bytes; the reference
# outputs are converted on this machine.
python3 "$here/support/small_gifs.py" kinds 6 || skip "cannot make the inputs"
"$batch" -l reference.log kinds > /dev/null 2>&1 || skip "the reference run failed"
# More files than two chunks hold, so that the two jobs under way at the stop leave a chunk
# that no job started for the resume.
mkdir -p tree
i=0
while [ "$i" -lt 4500 ]; do
    mkdir -p "tree/$((i / 250))"
    cp "kinds/$((i % 6)).gif" "tree/$((i / 250))/$i.gif"
    i=$((i + 1))
done

records() {
    count="$(grep -c "^file" journal.log 2> /dev/null)"
    echo "${count:-0}"
}
wait_for_records() { # count; 0 once the journal holds that many, 1 when the batch ended first
    while [ "$(records)" -lt "$1" ]; do
        kill -0 "$run" 2> /dev/null || return 1
        sleep 0.05
    done
}

# The last input is a pipe, fed only once the run is told to stop, so that the run cannot end
# before the host is killed and the stop sent, however fast it goes. It is named beside the tree,
# since a walk takes regular files only.
held=tree/17/4499.gif
rm "$held" && mkfifo "$held"
"$batch" -S host2,host3 -j 1 -l journal.log tree "$held" > out 2> err &
run=$!
wait_for_records 200
check "the run goes on long enough to kill a host in its middle" kill -0 "$run"
stop_daemon "$pid2"
wait_for_records 700
check "the run goes on long enough to be stopped" kill -0 "$run"
kill -INT "$run"
# A job that already waits on the pipe ends its conversion with the bytes; if none opened it, the
# feeder waits for no one and goes (SIGKILL: the shell's handler would resume its open), and the
# pipe becomes the file it stood for.
cat "kinds/$((4499 % 6)).gif" > "$held" &
feeder=$!
wait "$run"
status=$?
kill -KILL "$feeder" 2> /dev/null
wait "$feeder" 2> /dev/null
rm "$held" && cp "kinds/$((4499 % 6)).gif" "$held"
check "the stopped run exits 130" [ "$status" -eq 130 ]
check "the stopped run says how to go on, hosts included" \
    grep -q "interrupted; to go on: lumivert-batch --continue -l '[^']*' -S '" err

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
check "the stopped runrecorded some conversions and not all" [ "$(records)" -gt 0 -a "$(records)" -lt 4500 ]

"$batch" --resume -S host3 -l journal.log > out 2> err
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
