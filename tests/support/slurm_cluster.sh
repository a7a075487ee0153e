# A Slurm cluster on one machine, for the test of lumivert-batch under Slurm and its benchmark,
# sourced by them (as root): munged with a key and a socket of its own, slurmctld and NODES slurmd
# on 127.0.0.1 at ports that were free, with the configuration, state and logs in the caller's
# folder. Every Slurm command the caller runs afterwards speaks to this cluster (SLURM_CONF).
#   slurm_cluster_start FOLDER NODES CPUS   each node of CPUS CPUs; status 1 when not idle soon
#   slurm_poll DESCRIPTION LOOKS COMMAND...  until the command succeeds, a look every 0.1 s
#   slurm_cluster_stop                       the daemons ended, as a trap at exit calls it
# The functions hold under set -e.
slurm_daemons=""
slurm_folder=""

slurm_logs() {
    for log in "$slurm_folder"/logs/*; do
        echo "== $log"
        tail -n 20 "$log"
    done
}

slurm_poll() { # description, looks, then the command
    poll_what="$1"
    poll_looks="$2"
    shift 2
    while ! "$@"; do
        poll_looks=$((poll_looks - 1))
        if [ "$poll_looks" -le 0 ]; then
            echo "gave up waiting: $poll_what"
            slurm_logs
            return 1
        fi
        sleep 0.1
    done
}

slurm_nodes_idle() { # the number of nodes
    [ "$(sinfo -h -N -t idle -o %N 2> /dev/null | sort -u | wc -l)" -eq "$1" ]
}

slurm_cluster_start() { # folder, nodes, CPUs of each
    slurm_folder="$1"
    export SLURM_CONF="$slurm_folder/slurm.conf"
    # munged refuses a socket in a folder that others may not enter (mktemp's is 0700).
    chmod 755 "$slurm_folder"
    mkdir -p "$slurm_folder/munge" "$slurm_folder/state" "$slurm_folder/logs" "$slurm_folder/spool"
    dd if=/dev/urandom of="$slurm_folder/munge/key" bs=1024 count=1 2> /dev/null &&
        chmod 600 "$slurm_folder/munge/key"
    munged --foreground --force --socket="$slurm_folder/munge/socket" \
        --key-file="$slurm_folder/munge/key" --pid-file="$slurm_folder/munge/pid" \
        --log-file="$slurm_folder/logs/munged.log" --seed-file="$slurm_folder/munge/seed" \
        --origin=127.0.0.1 > "$slurm_folder/logs/munged.out" 2>&1 &
    slurm_daemons="$!"
    # Ports that nothing listens on now, the controller's and one a slurmd, below the range the
    # kernel takes the ports of outgoing connections from (Slurm's own RPCs among them), and
    # from a start that depends on this process, so that clusters started at once do not meet.
    slurm_ports="$(python3 -c '
import random, socket, sys
low, high = (int(n) for n in open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
top = low if low > 12000 else 65536
chosen, pick = [], random.Random(int(sys.argv[2]))
while len(chosen) < int(sys.argv[1]) + 1:
    port = pick.randrange(10000, top)
    if port in chosen or (low <= port <= high):
        continue
    try:
        with socket.socket() as s:
            s.bind(("127.0.0.1", port))
    except OSError:
        continue
    chosen.append(port)
print(" ".join(map(str, chosen)))' "$2" "$$")"
    slurm_host="$(hostname -s)"
    # slurmd that believe themselves nodes of CPUS CPUs whatever the machine has
    # (config_overrides), so that taskset -c 0 runs the same cluster; no cgroups, no accounting;
    # the records of ended jobs kept for scontrol an hour.
    {
        echo "ClusterName=lumivert$$"
        echo "SlurmctldHost=$slurm_host(127.0.0.1)"
        echo "SlurmctldPort=${slurm_ports%% *}"
        echo "AuthType=auth/munge"
        echo "CredType=cred/munge"
        echo "AuthInfo=socket=$slurm_folder/munge/socket"
        echo "SlurmUser=root"
        echo "SlurmdUser=root"
        echo "StateSaveLocation=$slurm_folder/state"
        echo "SlurmdSpoolDir=$slurm_folder/spool/%n"
        echo "SlurmctldPidFile=$slurm_folder/slurmctld.pid"
        echo "SlurmdPidFile=$slurm_folder/spool/%n.pid"
        echo "SlurmctldLogFile=$slurm_folder/logs/slurmctld.log"
        echo "SlurmdLogFile=$slurm_folder/logs/%n.log"
        echo "ProctrackType=proctrack/pgid"
        echo "TaskPlugin=task/none"
        echo "MpiDefault=none"
        echo "SwitchType=switch/none"
        echo "JobAcctGatherType=jobacct_gather/none"
        echo "AccountingStorageType=accounting_storage/none"
        echo "JobCompType=jobcomp/none"
        echo "SchedulerType=sched/builtin"
        echo "SelectType=select/cons_tres"
        echo "SelectTypeParameters=CR_CPU"
        echo "SlurmdParameters=config_overrides"
        echo "ReturnToService=2"
        echo "MinJobAge=3600"
        slurm_node=0
        for port in ${slurm_ports#* }; do
            slurm_node=$((slurm_node + 1))
            echo "NodeName=lv$slurm_node NodeHostname=$slurm_host NodeAddr=127.0.0.1 Port=$port CPUs=$3 State=UNKNOWN"
        done
        echo "PartitionName=lv Nodes=ALL Default=YES MaxTime=INFINITE State=UP"
    } > "$SLURM_CONF"
    slurmctld -D -i > "$slurm_folder/logs/slurmctld.out" 2>&1 &
    slurm_daemons="$slurm_daemons $!"
    slurm_node=0
    while [ "$slurm_node" -lt "$2" ]; do
        slurm_node=$((slurm_node + 1))
        mkdir -p "$slurm_folder/spool/lv$slurm_node"
        slurmd -D -N "lv$slurm_node" > "$slurm_folder/logs/lv$slurm_node.out" 2>&1 &
        slurm_daemons="$slurm_daemons $!"
    done
    slurm_poll "$2 idle nodes" 600 slurm_nodes_idle "$2"
}

slurm_cluster_stop() {
    for pid in $slurm_daemons; do
        kill -TERM "$pid" 2> /dev/null || :
    done
    for pid in $slurm_daemons; do
        tries=0
        while kill -0 "$pid" 2> /dev/null && [ "$tries" -lt 100 ]; do
            sleep 0.1
            tries=$((tries + 1))
        done
        kill -KILL "$pid" 2> /dev/null || :
        wait "$pid" 2> /dev/null || :
    done
    slurm_daemons=""
}
