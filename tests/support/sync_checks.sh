# The check of the batch's crash tests on the log of tests/sync_shim.c, sourced by them: every
# output a record names was renamed or linked into place before a sync began (syncfs, or sync of
# every file system) that ended before the record was written.
synced_before_records() { # the shim's log: prints what is wrong, succeeds when nothing is
    awk '
        $1 == "rename" || $1 == "link" { renamed[substr($0, length($1) + 2)] = 1 }
        ($1 == "syncfs" || $1 == "sync") && $2 == "begin" { for (name in renamed) syncing[name] = 1 }
        ($1 == "syncfs" || $1 == "sync") && $2 == "end" { for (name in syncing) { synced[name] = 1; delete renamed[name] } }
        $1 == "record" {
            records++
            n = split(substr($0, 8), field, "\t")
            for (k = 6; k <= n; k++) {
                if (field[k] ~ /^error=/) continue
                outputs++
                if (!(field[k] in synced)) { print "not synced before its record: " field[k]; bad = 1 }
            }
        }
        END {
            if (records == 0 || outputs == 0) { print "no record with outputs"; bad = 1 }
            exit bad
        }' "$1"
}
