# Sourced by the benchmark scripts from the top of the repository: the packages they need, the
# Release build in build-bench/ and the corpus in bench/corpus/.
if [ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null; then
    scripts/install-deps.sh --bench
fi
cmake -S . -B build-bench -DLUMIVERT_BENCH=ON -DLUMIVERT_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
[ -f bench/corpus/anim-rgba.gif ] || build-bench/bench/bench_make_corpus bench/corpus
