#!/usr/bin/env python3
"""Idle memory: the agent as deployed (with an MC that grants a key) is started, answers a few
requests on every route kind, and is left idle; then its private memory (Private_Clean +
Private_Dirty of /proc/PID/smaps_rollup) must stay under 4 MiB. The resident set is reported
beside it: shared libraries, libcurl's many dependencies above all, make most of it.

Environment: BENCH_IDLE_SECONDS (3)."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

TARGET_MIB = 4.0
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

    private_mib = (memory["Private_Clean"] + memory["Private_Dirty"]) / 1024
    print(f"  Private_Clean {memory['Private_Clean']} KiB, Private_Dirty {memory['Private_Dirty']} KiB, "
          f"Rss {memory['Rss']} KiB, Pss {memory['Pss']} KiB, {threads} threads")
    return [benchlib.Figure("idle private memory (Rss beside it)",
                            f"{private_mib:.2f} MiB (Rss {memory['Rss'] / 1024:.1f} MiB)", f"< {TARGET_MIB:g} MiB",
                            private_mib < TARGET_MIB)]


if __name__ == "__main__":
    sys.exit(benchlib.report(run()))
