#!/bin/sh
# Runs the end-to-end tests with every lumivert process under valgrind's memcheck: any invalid
# access, use of uninitialised memory or memory lost by the program fails the test that saw it.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build
cmake --build build -j "$(nproc)"
export LUMIVERT_WRAPPER="valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect"
ctest --test-dir build --output-on-failure -j "$(nproc)" -R '^(cli|driver|convert|oracle|robustness|threads|apng|stream)\.'
