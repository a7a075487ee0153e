# The counting checks of the shell tests, sourced by them: check runs a command that must
# succeed and counts it; finish prints the counts and ends the script with their verdict; skip
# ends a test that cannot run here with CTest's skip status, saying why.
passed=0
failed=0

check() { # description, then a command that must succeed
    description="$1"
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $description"
    fi
}

contains() { # file, fixed text
    grep -F -q -- "$2" "$1"
}

finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

skip() { # why
    echo "skipped: $*"
    exit 77
}
