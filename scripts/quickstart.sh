#!/bin/sh
# Installs the dependencies, builds lumivert and converts the sample GIF in build/sample/.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build
cmake --build build -j "$(nproc)"
rm -rf build/sample && mkdir -p build/sample
cp samples/sample.gif build/sample/
./build/lumivert build/sample/sample.gif
# The progress display ends without a line end.
echo
echo "Converted: the first frame is build/sample/sample.png, the second build/sample/sample.p01"
ls -l build/sample
