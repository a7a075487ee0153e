#!/usr/bin/env python3
"""Waits until a process has settled, for the end-to-end tests that must act only once a run
has reached a given point (tests/batch_test.sh): every thread of the process, and with --program
of every process of that program below it, sleeps, and none ran between two looks at them.
Then nothing moves until something from outside wakes it, which the test does next.

    settled.py PID [--signal NAME] [--gone PID] [--program PATH] [--waiting N]

--signal: first the signal sent to PID must have been taken (it is pending no longer), so that
the settling seen is the one after its handler ran. --gone: first that process (a child of PID)
must have been reaped. --waiting: at least N of the threads must be waiting in the open of a
pipe for its writer. Prints how many are; exits 1, printing nothing, if PID ends first.
"""
import argparse
import os
import signal
import sys
import time


def field(path, name):
    with open(path) as status:
        for line in status:
            if line.startswith(name + ":"):
                return line.split()[1]
    return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def pending(pid, number):
    bit = 1 << (number - 1)
    masks = [field(f"/proc/{pid}/status", "ShdPnd")]
    masks += [field(f"/proc/{pid}/task/{task}/status", "SigPnd") for task in os.listdir(f"/proc/{pid}/task")]
    return any(int(mask, 16) & bit for mask in masks if mask is not None)


def below(pid):
    parents = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parents.setdefault(int(stat.read().rsplit(")", 1)[1].split()[1]), []).append(int(entry))
        except OSError:
            pass
    found, todo = [], [pid]
    while todo:
        children = parents.get(todo.pop(), [])
        found += children
        todo += children
    return found


def threads(pid, program):
    """(thread, state, context switches, waits for a pipe's writer) of every thread looked at."""
    processes = [pid]
    if program is not None:
        for child in below(pid):
            try:
                if os.path.realpath(f"/proc/{child}/exe") == program:
                    processes.append(child)
            except OSError:
                pass
    seen = []
    for process in processes:
        try:
            for task in sorted(os.listdir(f"/proc/{process}/task")):
                base = f"/proc/{process}/task/{task}"
                with open(f"{base}/stat") as stat:
                    state = stat.read().rsplit(")", 1)[1].split()[0]
                switches = (field(f"{base}/status", "voluntary_ctxt_switches"),
                            field(f"{base}/status", "nonvoluntary_ctxt_switches"))
                with open(f"{base}/wchan") as wchan:
                    waits = wchan.read() == "wait_for_partner"
                seen.append((task, state, switches, waits))
        except OSError:
            return None
    return seen


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pid", type=int)
    parser.add_argument("--signal")
    parser.add_argument("--gone", type=int)
    parser.add_argument("--program")
    parser.add_argument("--waiting", type=int, default=0)
    arguments = parser.parse_args()
    program = os.path.realpath(arguments.program) if arguments.program else None
    number = signal.Signals["SIG" + arguments.signal].value if arguments.signal else None
    before = None
    while True:
        if not alive(arguments.pid):
            return 1
        try:
            ready = not (number is not None and pending(arguments.pid, number)) and \
                not (arguments.gone is not None and os.path.exists(f"/proc/{arguments.gone}"))
        except OSError:
            ready = False
        now = threads(arguments.pid, program) if ready else None
        if now is not None and now == before and all(state == "S" for _, state, _, _ in now):
            waiting = sum(waits for *_, waits in now)
            if waiting >= arguments.waiting:
                print(waiting)
                return 0
        before = now
        # Between looks, so that the run gets the CPU to move on if it is going to.
        time.sleep(0.01)


sys.exit(main())
