#!/bin/sh
# Tests the WebAssembly build against the native programs of a build folder (default build/):
# the npm package in Node on every fixture, then the page in Debian's chromium. Builds the
# WebAssembly side first (scripts/build-wasm.sh keeps what it built before).
set -eu
cd "$(dirname "$0")/.."
native="$(cd "${1:-build}" && pwd)"
scripts/build-wasm.sh
fixtures="$(mktemp -d)"
trap 'rm -rf "$fixtures"' EXIT
"$native/tests/fixture_files" "$fixtures"
export LUMIVERT_BUILD="$native" LUMIVERT_FIXTURES="$fixtures" LUMIVERT_WASM_BUILD="$(pwd)/build-wasm"
# The package says which Node versions it is tested on: this says which one ran. LUMIVERT_NODE
# names another Node to run them on (Debian 12's Node 18 beside a Node 20, for instance).
node="${LUMIVERT_NODE:-node}"
echo "the package's tests on Node $("$node" --version)"
"$node" --test js/test/package.test.mjs js/test/types.test.mjs js/test/page.test.mjs
