#!/bin/sh
# What lumivert-batch -S costs in ssh logins, and what it does with a host that refuses them: an
# sshd of the test's own on 127.0.0.2 (tests/support/sshd_hosts.sh) and a host on 127.0.0.3 at
# a port where nothing listens. A tree of many small files must take few logins, counted in the
# sshd's log; the refusing host must be named once and dropped, and every output must equal a
# conversion on this machine; with no host left the run must stop with the summary and status 1,
# and a stop while a host's ssh hangs must end the run at once.
# Exits 77 (skipped) when sshd cannot start.
#   tests/batch_hosts_logins_test.sh BUILD_DIR
set -u
build="$(cd "$1" && pwd)"
batch="$build/lumivert-batch"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/support/checks.sh"
. "$here/support/sshd_hosts.sh"
hosts_test_begin

hosts_prepare || skip "ssh-keygen failed"
start_sshd 127.0.0.2 live || skip "sshd cannot start on 127.0.0.2: $(tail -n 1 live.log)"
host_entry live 127.0.0.2 "$port"
# A port of this run's sshd on another address: nothing listens there.
host_entry refusing 127.0.0.3 "$port"
hosts_finish
$PARALLEL_SSH live true < /dev/null 2> live.ssh || skip "ssh does not log in: $(tail -n 1 live.ssh)"

# 1,200 small files of several kinds in 4 folders, and a copy converted on this machine.
python3 "$here/support/small_gifs.py" tree 1200 300 || skip "cannot make the inputs"
cp -R tree local
"$batch" -l local.log local > /dev/null 2>&1 || skip "the reference run failed"

before="$(logins_of live)"
"$batch" -S refusing,live -j 2 -l journal.log tree > out 2> err
status=$?
check "the run over a refusing host and a live one succeeds" [ "$status" -eq 0 ]
check "the refusing host is named once, as dropped" \
    [ "$(grep -c "^lumivert-batch: refusing: cannot be reached, dropped after 3 tries" err)" -eq 1 ]
check "ssh's reason comes with it" grep -q "^lumivert-batch: refusing: .*Connection refused)$" err
check "no other host is dropped" [ "$(grep -c "dropped after" err)" -eq 1 ]
check "every file is converted" contains err "lumivert-batch: 1200 files: 1200 converted, 0 failed"
check "every output equals this machine's" diff -r tree local
# One login to try the host, then one job for each of the two slots, where chunks of 64 files
# would take 19.
check "the small files take one login per job slot" [ "$(($(logins_of live) - before))" -le 3 ]

rm -rf tree && cp -R local tree && find tree -name '*.p*' -exec rm {} +
"$batch" -S refusing -j 2 -l alone.log tree > out 2> err
status=$?
check "a run with no host that can be reached exits 1" [ "$status" -eq 1 ]
check "the host is named once" [ "$(grep -c "refusing: cannot be reached" err)" -eq 1 ]
check "the run stops with the summary and the reason" \
    [ "$(grep -v '^lumivert-batch: [0-9]*/' err | sed 's/(ssh: .*)$/(ssh)/')" = "lumivert-batch: refusing: cannot be reached, dropped after 3 tries (ssh)
lumivert-batch: 1200 files: 0 converted, 0 failed, 1200 not reached
lumivert-batch: no host of -S can be reached
lumivert-batch: the run is incomplete; to go on: lumivert-batch --continue -l 'alone.log' -S 'refusing'" ]
check "nothing is converted" [ -z "$(find tree -name '*.p*')" ]

# A host whose ssh hangs: its command says when it has started, and then waits. A stop then
# ends the check, and the run, at once, with nothing of the check left running.
"$batch" -S "touch $work/checking; sleep 3017; true hanging" -l hanging.log tree > out 2> err &
run=$!
while [ ! -e checking ] && kill -0 "$run" 2> /dev/null; do
    sleep 0.05
done
kill -TERM "$run"
wait "$run"
status=$?
check "a stop while a host is checked exits 130" [ "$status" -eq 130 ]
check "the stopped run says how to go on" contains err "lumivert-batch: interrupted; to go on:"
check "the check is ended with the run" [ -z "$(ps -eo args | grep '^sleep 3017')" ]

finish
