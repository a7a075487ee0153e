# Sourced by the benchmark scripts from the top of the repository: mixed_tree DIR makes the tree
# of 1,000 files of mixed size in DIR, in 10 folders: the corpus once, the rest copies of
# samples/sample.gif. The corpus files take seconds each, so a tree of nothing else would take
# minutes a run; among small files they are the few large ones that keep threads busy to the end.
mixed_tree() { # folder
    i=0
    for gif in bench/corpus/*.gif samples/sample.gif; do
        while [ "$i" -lt 1000 ]; do
            i=$((i + 1))
            mkdir -p "$1/$((i % 10))"
            cp "$gif" "$1/$((i % 10))/$i.gif"
            [ "$gif" = samples/sample.gif ] || break
        done
    done
}
