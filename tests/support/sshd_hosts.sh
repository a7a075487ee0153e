# Loopback ssh hosts for the tests and benchmarks of lumivert-batch -S, sourced by them: sshd
# instances of the caller's own on 127.0.0.N, key-only, with a configuration, keys and known
# hosts made in the caller's folder $work (which the caller removes). The caller calls
# stop_daemons when it ends.
#   hosts_prepare                  keys and the privilege separation folder; 1 when they fail
#   start_sshd ADDRESS NAME        an sshd on ADDRESS, logging to NAME.log; sets port and pid
#                                  (pinned to the CPUs $sshd_pin when that is set)
#   host_entry NAME ADDRESS PORT   appends a Host block to $work/ssh_config
#   hosts_finish                   the common part of $work/ssh_config; sets PARALLEL_SSH
#   hosts_test_begin               for a test (with support/checks.sh): skips it without sshd, an
#                                  ssh client, GNU parallel or python3; else makes $work, the
#                                  current folder, removed with the daemons at the exit
sshd=/usr/sbin/sshd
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
stop_daemons() {
    for pid in $daemons; do
        stop_daemon "$pid"
    done
}

hosts_prepare() {
    # sshd run as root wants its privilege separation folder; it is made here if it is missing,
    # and left, as the system's sshd leaves it, since another run may have sshd using it.
    if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
        mkdir -p /run/sshd
    fi
    ssh-keygen -q -t ed25519 -N '' -f "$work/host_key" || return 1
    ssh-keygen -q -t ed25519 -N '' -f "$work/user_key" || return 1
    cp "$work/user_key.pub" "$work/authorized_keys"
    chmod 600 "$work/authorized_keys"
    user="$(id -un)"
    : > "$work/ssh_config"
}

# An sshd on ADDRESS at the first free port from a start that depends on this process, so that
# runs at once do not meet.
start_sshd() { # address, name
    try=0
    while [ "$try" -lt 10 ]; do
        port=$((20000 + ($$ * 7 + try * 101) % 30000))
        try=$((try + 1))
        cat > "$work/$2.conf" <<EOF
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
# .bashrc that takes a lock (pyenv's rehash does) left held by a host killed in a test would
# make every later session wait for it.
SetEnv SHLVL=1
EOF
        ${sshd_pin:+taskset -c "$sshd_pin"} "$sshd" -D -e -f "$work/$2.conf" 2> "$work/$2.log" &
        pid=$!
        # sshd says when it listens, or ends (a port in use, say): however long a busy machine
        # takes, one of the two comes.
        while kill -0 "$pid" 2> /dev/null; do
            if grep -q "Server listening" "$work/$2.log" 2> /dev/null; then
                daemons="$daemons $pid"
                return 0
            fi
            sleep 0.1
        done
        wait "$pid" 2> /dev/null
    done
    return 1
}

host_entry() { # name, address, port
    printf 'Host %s\n    HostName %s\n    Port %s\n' "$1" "$2" "$3" >> "$work/ssh_config"
}

hosts_finish() {
    cat >> "$work/ssh_config" <<EOF
Host *
    User $user
    IdentityFile $work/user_key
    IdentitiesOnly yes
    BatchMode yes
    StrictHostKeyChecking no
    UserKnownHostsFile $work/known_hosts
    LogLevel ERROR
EOF
    PARALLEL_SSH="ssh -F $work/ssh_config"
    export PARALLEL_SSH
}

# The logins a host's sshd accepted so far.
logins_of() { # name
    grep -c "Accepted publickey" "$work/$1.log"
}

hosts_test_begin() {
    [ -x "$sshd" ] || skip "no $sshd (Debian's openssh-server)"
    command -v ssh > /dev/null || skip "no ssh client"
    command -v parallel > /dev/null || skip "no GNU parallel"
    command -v python3 > /dev/null || skip "no python3 to make the inputs"
    work="$(mktemp -d)"
    trap 'stop_daemons; rm -rf "$work"' EXIT
    trap 'exit 1' INT TERM
    cd "$work" || exit 1
}
