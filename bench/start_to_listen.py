#!/usr/bin/env python3
"""Start to listening: the time from exec of the agent (deployed with an MC configured, so the
whole start-up runs) to the first TCP connect to its port that succeeds; median of 20 runs, target
under 50 ms. The agent runs on core 0 and the polling client on core 1.

Environment: BENCH_START_RUNS (20)."""

import os
import socket
import subprocess
import sys
import time
from statistics import median

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

TARGET_MS = 50.0
POLL_SECONDS = 0.0002


def time_to_listen(agent):
    """Milliseconds from exec to the first accepted connect; the agent is stopped afterwards."""
    start = time.perf_counter()
    agent.process = subprocess.Popen(["taskset", "-c", benchlib.SERVER_CORE, "./brindle"], cwd=agent.dir,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.perf_counter() - start < 10:
            try:
                socket.create_connection(("127.0.0.1", agent.port), timeout=1).close()
                return (time.perf_counter() - start) * 1000
            except OSError:
                time.sleep(POLL_SECONDS)
        raise RuntimeError("the agent did not listen within 10 s")
    finally:
        agent.stop()


def run():
    runs = int(os.environ.get("BENCH_START_RUNS", "20"))
    os.sched_setaffinity(0, {int(benchlib.CLIENT_CORE)})
    print(f"Start to listening: {runs} runs; {benchlib.machine_load()}", flush=True)
    agent = benchlib.Agent(with_mc=True)
    try:
        time_to_listen(agent)  # the first start also makes the machine token; not counted
        times = sorted(time_to_listen(agent) for _ in range(runs))
    finally:
        agent.close()
    middle = median(times)
    print(f"  min {times[0]:.1f} ms, median {middle:.1f} ms, max {times[-1]:.1f} ms")
    return [benchlib.Figure("start to listening, median", f"{middle:.1f} ms (min {times[0]:.1f}, max {times[-1]:.1f})",
                            f"< {TARGET_MS:g} ms", middle < TARGET_MS)]


if __name__ == "__main__":
    sys.exit(benchlib.report(run()))
