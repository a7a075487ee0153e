#!/bin/sh
# Runs every test, each suite once, in the build where it adds something:
# - build/: the native suite (unit and end-to-end tests, the batch over real ssh hosts and as
#   the tasks of a Slurm array), then the same suite again on one CPU and on two (taskset),
#   where the thread counts and the pool's start differ; as root, the tests of file modes again
#   as a user whom modes stop, and the Slurm cluster's test must have run;
# - build-sanitize/: the native suite under AddressSanitizer and UndefinedBehaviorSanitizer;
# - build-tsan/ (clang): the tests of everything that runs on several threads, under
#   ThreadSanitizer;
# - valgrind (build/): the programs over every fixture and the library's C programs;
# - build-wasm/: the npm package in Node and the page in Debian's chromium;
# - the package checks (scripts/check-package.sh): the install from source, the Python package's
#   tests from the virtual environment pip installed it into, the Debian packages.
# The other builds are made while build/ is tested, at a lower priority. Each stage's output is
# shown when it ends; the status is non-zero when any stage failed.
set -eu
cd "$(dirname "$0")/.."
top="$(pwd)"
scripts/install-deps.sh
jobs="$(nproc)"
logs="$top/build-logs"
rm -rf "$logs" && mkdir -p "$logs"
# Sanitizer reports go to files of their own: a test that captures standard error would
# otherwise swallow the report of the very fault that ends it.
reports="$logs/sanitizers"
mkdir "$reports"

# The run over real ssh hosts checks the batch against sshd and GNU parallel, whose timing it
# depends on: the normal build runs it, and the batch's own code is under the sanitizers in
# batch.end_to_end. The Python tests run from the package pip installs (check-package.sh).
real_hosts='^batch\.real_hosts$'
python_module='^python\.module$'

# A stage in the background: its output into its own log, its status beside it. Its commands
# run as a condition, where set -e does not hold, so each stage chains its steps.
stage() { # name, then the command
    name="$1"
    shift
    echo "== $name: started"
    (
        status=0
        "$@" >"$logs/$name.log" 2>&1 || status=$?
        echo "$status" >"$logs/$name.status"
    ) &
}

native_suite() { # taskset's CPU list, or nothing for all of them
    if [ -n "$1" ]; then
        taskset -c "$1" ctest --test-dir build --output-on-failure -j 2 -E "$python_module"
    else
        ctest --test-dir build --output-on-failure -j "$jobs" -E "$python_module" \
            --output-log "$logs/native-suite.txt"
    fi
}

# The Slurm cluster's test skips itself for a user who is not root or without slurm-wlm; as
# root, with the packages install-deps.sh installs, a skip means CI lost the test. It runs on one
# CPU and on two as well (its slurmd take their CPUs from the configuration, not the machine),
# but only the run on every CPU must show it.
slurm_ran() {
    if ! grep -Eq ' batch\.slurm_cluster \.+ +Passed ' "$logs/native-suite.txt"; then
        echo "the test over a Slurm cluster (batch.slurm_cluster) did not run and pass"
        return 1
    fi
}

# File modes do not stop root, so these tests skip for root; they run as a user of their own.
as_user() {
    user=lumivert-test
    id -u "$user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
    # The user reaches the build by its folders' search permission alone (a fresh clone's
    # folder from mktemp has none for others).
    folder="$top/build/tests"
    while [ "$folder" != / ]; do
        runuser -u "$user" -- test -x "$folder" || chmod o+x "$folder"
        folder="$(dirname "$folder")"
    done
    filter='cli.unreadable_input_is_reported_as_such:driver.an_unwritable_directory_keeps_its_older_outputs:robustness.read_only_places_stop_a_user_who_is_not_root'
    result=0
    (cd /tmp && runuser -u "$user" -- env TMPDIR=/tmp "$top/build/tests/e2e_tests" --gtest_filter="$filter") \
        >"$logs/user-tests.txt" 2>&1 || result=1
    (cd /tmp && runuser -u "$user" -- env TMPDIR=/tmp sh "$top/tests/batch_user_test.sh" "$top/build" \
        "$top/samples/sample.gif" "$top/build/tests/libsync_shim.so") >>"$logs/user-tests.txt" 2>&1 || result=1
    cat "$logs/user-tests.txt"
    if grep -q SKIPPED "$logs/user-tests.txt" || ! grep -q '^\[  PASSED  \] 3 tests\.$' "$logs/user-tests.txt" ||
        ! grep -q '^[1-9][0-9]* passed, 0 failed$' "$logs/user-tests.txt"; then
        echo "the tests for a user who is not root did not all run and pass"
        result=1
    fi
    return "$result"
}

sanitized_suite() {
    nice cmake -S . -B build-sanitize -DLUMIVERT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug &&
        nice cmake --build build-sanitize -j "$jobs" &&
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:log_path="$reports/asan" \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path="$reports/ubsan" \
        ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -E "$real_hosts|$python_module"
}

thread_suite() {
    CC=clang CXX=clang++ nice cmake -S . -B build-tsan -DLUMIVERT_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
        nice cmake --build build-tsan -j "$jobs" &&
        TSAN_OPTIONS=halt_on_error=1:allocator_may_return_null=1:log_path="$reports/tsan" \
        ctest --test-dir build-tsan --output-on-failure -j "$jobs" -E "$real_hosts" \
            -R '^(writer|threads|apng|decoders|batch|pool|library|progress|arguments|stream)\.'
}

# The WebAssembly side against the programs of build/, once both are built.
wasm_suite() {
    until [ -f "$logs/wasm-build.status" ]; do sleep 1; done
    [ "$(cat "$logs/wasm-build.status")" -eq 0 ] && scripts/test-wasm.sh build
}

# apt takes one caller at a time: the source packages are fetched before the stages start, and
# the package checks' install is then the only apt at work.
scripts/build-wasm.sh --sources
stage asan sanitized_suite
stage tsan thread_suite
stage wasm-build nice scripts/build-wasm.sh

echo "== build"
cmake -S . -B build
cmake --build build -j "$jobs"
stage one-cpu native_suite 0
stage two-cpus native_suite 0,1
stage valgrind scripts/valgrind.sh build
stage wasm wasm_suite
# The Dask test is skipped where distributed is missing; here, where it was installed, it must run.
stage package env LUMIVERT_DEPS_READY=1 LUMIVERT_REQUIRE_DASK=1 scripts/check-package.sh build
status=0
echo "== native suite"
native_suite "" || status=1
if [ "$(id -u)" -eq 0 ]; then
    echo "== as a user who is not root"
    as_user || status=1
    slurm_ran || status=1
fi

wait
for name in asan tsan wasm-build one-cpu two-cpus valgrind wasm package; do
    echo "== $name: status $(cat "$logs/$name.status")"
    if [ "$(cat "$logs/$name.status")" -ne 0 ]; then
        cat "$logs/$name.log"
        status=1
    else
        tail -n 3 "$logs/$name.log"
    fi
done
found="$(grep -l -E 'ERROR: |WARNING: ThreadSanitizer|runtime error' "$reports"/* 2>/dev/null || true)"
if [ -n "$found" ]; then
    echo "sanitizer reports:"
    for report in $found; do cat "$report"; done
    status=1
fi
[ "$status" -eq 0 ]
