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
. "$(dirname "$0")/support/checks.sh"
skip() {
    echo "skipped: $*"
    exit 77
}

sshd=/usr/sbin/sshd
[ -x "$sshd" ] || skip "no $sshd (Debian's openssh-server)"
command -v ssh > /dev/null || skip "no ssh client"
command -v parallel > /dev/null || skip "no GNU parallel"
command -v python3 > /dev/null || skip "no python3 to make the inputs"

work="$(mktemp -d)"
daemons=""
# Every process of a daemon: the listener, its sessions, and what runs in them.
tree_of() { # pid
    echo "$1"
    for child in $(ps -o pid= --ppid "$1" 2> /dev/null); do
        tree_of "$child"
    done
}
stop_daemon() { # pid
    for pid in $(tree_of "$1"); do
        kill -KILL "$pid" 2> /dev/null
    done
}
cleanup() {
    for pid in $daemons; do
        stop_daemon "$pid"
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
cd "$work" || exit 1

# sshd run as root wants its privilege separation folder; it is made here if it is missing, and
# left, as the system's sshd leaves it, since another run of this test may have sshd using it.
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
    mkdir -p /run/sshd
fi
ssh-keygen -q -t ed25519 -N '' -f host_key || skip "ssh-keygen failed"
ssh-keygen -q -t ed25519 -N '' -f user_key || skip "ssh-keygen failed"
cp user_key.pub authorized_keys
chmod 600 authorized_keys
user="$(id -un)"

# An sshd on ADDRESS at the first free port from a start that depends on this process, so that
# runs at once do not meet. Sets port and the daemon's pid.
start_sshd() { # address, name
    try=0
    while [ "$try" -lt 10 ]; do
        port=$((20000 + ($$ * 7 + try * 101) % 30000))
        try=$((try + 1))
        cat > "$2.conf" <<EOF
ListenAddress $1:$port
HostKey $work/host_key
PidFile none
AuthorizedKeysFile $work/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
AllowUsers $user
# GNU parallel opens several connections at once; sshd's default drops some of them while
# they are still unauthenticated, which on a loaded machine ends the run early.
MaxStartups 100
# A session's bash reads the user's ~/.bashrc only as a top-level shell (SHLVL unset): a
# .bashrc that takes a lock (pyenv's rehash does) left held by the host killed below would make
# every later session wait for it.
SetEnv SHLVL=1
EOF
        "$sshd" -D -e -f "$work/$2.conf" 2> "$2.log" &
        pid=$!
        # sshd says when it listens, or ends (a port in use, say): however long a busy machine
        # takes, one of the two comes.
        while kill -0 "$pid" 2> /dev/null; do
            if grep -q "Server listening" "$2.log" 2> /dev/null; then
                daemons="$daemons $pid"
                return 0
            fi
            sleep 0.1
        done
        wait "$pid" 2> /dev/null
    done
    return 1
}
start_sshd 127.0.0.2 host2 || skip "sshd cannot start on 127.0.0.2: $(tail -n 1 host2.log)"
port2=$port
pid2=$pid
start_sshd 127.0.0.3 host3 || skip "sshd cannot start on 127.0.0.3: $(tail -n 1 host3.log)"
port3=$port

cat > ssh_config <<EOF
Host host2
    HostName 127.0.0.2
    Port $port2
Host host3
    HostName 127.0.0.3
    Port $port3
Host *
    User $user
    IdentityFile $work/user_key
    IdentitiesOnly yes
    BatchMode yes
    StrictHostKeyChecking no
    UserKnownHostsFile $work/known_hosts
    LogLevel ERROR
EOF
export PARALLEL_SSH="ssh -F $work/ssh_config"
for host in host2 host3; do
    $PARALLEL_SSH "$host" true < /dev/null 2> "$host.ssh" ||
        skip "ssh to $host does not log in: $(tail -n 1 "$host.ssh")"
done

# Inputs of several kinds, so that a mix-up of files would show in the bytes; the reference
# outputs are converted on this machine.
python3 - << 'EOF' || skip "cannot make the inputs"
import os, struct

def image_data(pixels):
    # 9-bit codes, a clear code every 250 pixels so that the code width never grows.
    codes, bits, count, out = [], 0, 0, bytearray()
    for n, p in enumerate(pixels):
        if n % 250 == 0:
            codes.append(256)
        codes.append(p)
    codes.append(257)
    for code in codes:
        bits |= code << count
        count += 9
        while count >= 8:
            out.append(bits & 255)
            bits >>= 8
            count -= 8
    if count:
        out.append(bits)
    blocks = bytearray([8])
    for i in range(0, len(out), 255):
        blocks += bytes([len(out[i:i + 255])]) + out[i:i + 255]
    return blocks + b"\0"

os.makedirs("kinds", exist_ok=True)
for k in range(6):
    w, h = 24 + 9 * k, 16 + 5 * k
    gif = bytearray(b"GIF89a" + struct.pack("<HHBBB", w, h, 0xF7, 0, 0))
    gif += bytes((c * (k + 3)) % 256 for c in range(768))
    for f in range(1 + k % 3):
        gif += b"\x2c" + struct.pack("<HHHHB", 0, 0, w, h, 0)
        gif += image_data([(x * (k + 1) + f * 7) % (8 + k * 20) for x in range(w * h)])
    open(f"kinds/{k}.gif", "wb").write(gif + b"\x3b")
EOF
"$batch" -l reference.log kinds > /dev/null 2>&1 || skip "the reference run failed"
mkdir -p tree
i=0
while [ "$i" -lt 1500 ]; do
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
# before the host is killed and the stop sent, however fast it goes.
held=tree/5/1499.gif
rm "$held" && mkfifo "$held"
"$batch" -S host2,host3 -j 1 -l journal.log tree > out 2> err &
run=$!
wait_for_records 200
check "the run goes on long enough to kill a host in its middle" kill -0 "$run"
stop_daemon "$pid2"
wait_for_records 700
check "the run goes on long enough to be stopped" kill -0 "$run"
kill -INT "$run"
# A job that already waits on the pipe ends its conversion with the bytes; if none opened it, the
# feeder waits for no one and goes, and the pipe becomes the file it stood for.
cat "kinds/$((1499 % 6)).gif" > "$held" &
feeder=$!
wait "$run"
status=$?
kill "$feeder" 2> /dev/null
wait "$feeder" 2> /dev/null
rm "$held" && cp "kinds/$((1499 % 6)).gif" "$held"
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
check "the stopped runrecorded some conversions and not all" [ "$(records)" -gt 0 -a "$(records)" -lt 1500 ]

"$batch" --resume -S host3 -l journal.log > out 2> err
status=$?
check "the resume on the live host succeeds" [ "$status" -eq 0 ]
[ "$status" -eq 0 ] || tail -n 5 err
check "the resume completes the run" grep -q -E "^lumivert-batch: 1500 files: [0-9]+ converted, 0 failed, [0-9]+ skipped$" err
check "after the resume every record and every output matches" matches_reference journal.log
every_input_converted() {
    awk -F '\t' '$1 == "file" && $2 == 0 { print $4 }' journal.log | sort -u > converted
    [ "$(wc -l < converted)" -eq 1500 ]
}
check "every input has a record of success" every_input_converted
check "every input has its first output" [ "$(find tree -name '*.png' | wc -l)" -eq 1500 ]
check "no temporary file is left" [ -z "$(find tree -name '.lumivert-*')" ]

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
