#!/usr/bin/env python3
"""Idle memory: the agent as deployed (with an MC that grants a key) is started, answers a few
requests on every route kind, and is left idle; then the anonymous memory it has made for itself
(Anonymous + Swap of /proc/PID/smaps_rollup: heap, stacks and the copied-on-write pages of the
binary and its libraries) must stay under 2 MiB. Private_Clean and Private_Dirty are no measure
of that: they count file pages too, which turn "shared" as soon as another process maps the same
libraries, and the freshly copied binary's pages count as dirty until the kernel has written them
back, so both move with what else runs and with the disk. The resident set and the proportional
set are reported beside it: shared libraries, libcurl's many dependencies above all, make most of
them.

Environment: BENCH_IDLE_SECONDS (3)."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

TARGET_MIB = 2.0
PATHS = ["/index/acl", "/acl.js", "/", "/index/test", "/missing"]


def run():
    idle_seconds = float(os.environ.get("BENCH_IDLE_SECONDS", "3"))
    print(f"Idle memory: {len(PATHS)} paths asked twice, then {idle_seconds:g} s idle; {benchlib.machine_load()}",
          flush=True)
    agent = benchlib.Agent(with_mc=True)
    try:
        agent.start()
        agent.wait_for_key()
        for _ in range(2):
            for path in PATHS:
                benchlib.http_get(agent.port, path)
        time.sleep(idle_seconds)
        memory = benchlib.smaps_rollup(agent.process.pid)
        threads = len(os.listdir(f"/proc/{agent.process.pid}/task"))
    finally:
        agent.close()

    anonymous_mib = (memory["Anonymous"] + memory["Swap"]) / 1024
    print(f"  Anonymous {memory['Anonymous']} KiB, Swap {memory['Swap']} KiB, Rss {memory['Rss']} KiB, "
          f"Pss {memory['Pss']} KiB (Private_Clean {memory['Private_Clean']} KiB, "
          f"Private_Dirty {memory['Private_Dirty']} KiB), {threads} threads")
    return [benchlib.Figure("idle anonymous memory, Anonymous + Swap (Rss, Pss beside it)",
                            f"{anonymous_mib:.2f} MiB (Rss {memory['Rss'] / 1024:.1f} MiB, "
                            f"Pss {memory['Pss'] / 1024:.1f} MiB)", f"< {TARGET_MIB:g} MiB",
                            anonymous_mib < TARGET_MIB)]

if __name__ == "__main__":
    sys.exit(benchlib.report(run()))
