#!/usr/bin/env python3
"""10,000 idle keep-alive connections: each is opened, makes one /index/acl request and then stays
open without a word; meanwhile a fresh client's sequential /index/acl requests must keep a p99
latency under 10 ms, and the agent's anonymous memory may grow by no more than 1 KiB for each
connection held. The agent runs on core 0 and this tool on core 1.

Environment: BENCH_IDLE_CONNECTIONS (10000), BENCH_LATENCY_REQUESTS (2000)."""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

TARGET_MS = 10.0
TARGET_BYTES_PER_CONNECTION = 1024


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


def open_idle(port, count):
    """Opens count keep-alive connections that each had one answer; they then stay idle."""
    idle = []
    request = b"GET /index/acl HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        sock.sendall(request)
        idle.append(sock)
    for sock in idle:
        status, _, _ = benchlib.read_response(sock)
        if status != 200:
            raise RuntimeError(f"an idle connection's first request got {status}")
    return idle


def latencies(port, count):
    """Milliseconds of count sequential requests on one fresh keep-alive connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        times = []
        for _ in range(count):
            start = time.perf_counter_ns()
            status, _, _ = benchlib.http_get(port, "/index/acl", sock)
            times.append((time.perf_counter_ns() - start) / 1e6)
            if status != 200:
                raise RuntimeError(f"the fresh client got {status}")
    return sorted(times)


def still_open(idle, sample):
    """How many of a sample of the idle connections still answer."""
    answered = 0
    for sock in idle[:: max(1, len(idle) // sample)][:sample]:
        try:
            status, _, _ = benchlib.http_get(0, "/index/acl", sock)
            answered += status == 200
        except OSError:
            pass
    return answered


def run():
    count = int(os.environ.get("BENCH_IDLE_CONNECTIONS", "10000"))
    requests = int(os.environ.get("BENCH_LATENCY_REQUESTS", "2000"))
    limit = benchlib.raise_fd_limit()
    if limit < count + 100:
        raise RuntimeError(f"the open-file limit ({limit}) is too low for {count} connections")
    os.sched_setaffinity(0, {int(benchlib.CLIENT_CORE)})
    print(f"Idle connections: {count} idle, then {requests} sequential requests; {benchlib.machine_load()}",
          flush=True)

    agent = benchlib.Agent(with_mc=True)
    idle = []
    try:
        agent.start(core=benchlib.SERVER_CORE)
        agent.wait_for_key()
        baseline = latencies(agent.port, requests)
        before = benchlib.smaps_rollup(agent.process.pid)
        start = time.monotonic()
        idle = open_idle(agent.port, count)
        opened_in = time.monotonic() - start
        time.sleep(1)
        loaded = latencies(agent.port, requests)
        memory = benchlib.smaps_rollup(agent.process.pid)
        sample = 100
        answered = still_open(idle, sample)
    finally:
        for sock in idle:
            sock.close()
        agent.close()

    # Anonymous memory is what the connections cost the agent; file pages are shared with others.
    anonymous_mib = (memory["Anonymous"] + memory["Swap"]) / 1024
    per_connection = ((memory["Anonymous"] + memory["Swap"]) - (before["Anonymous"] + before["Swap"])) * 1024 / count
    p50, p99, worst = percentile(loaded, 0.5), percentile(loaded, 0.99), loaded[-1]
    print(f"  {count} connections opened in {opened_in:.1f} s; {answered} of {sample} sampled still answer")
    print(f"  fresh client without idle connections: p50 {percentile(baseline, 0.5):.3f} ms, "
          f"p99 {percentile(baseline, 0.99):.3f} ms")
    print(f"  fresh client with {count} idle: p50 {p50:.3f} ms, p99 {p99:.3f} ms, max {worst:.3f} ms")
    print(f"  agent holding them: anonymous {anonymous_mib:.1f} MiB (Anonymous + Swap), "
          f"Rss {memory['Rss'] / 1024:.1f} MiB, Pss {memory['Pss'] / 1024:.1f} MiB; "
          f"{per_connection:.0f} bytes of anonymous memory per idle connection")
    return [
        benchlib.Figure(f"{count} idle connections held", f"{answered} of {sample} sampled answer",
                        "all held", answered == sample),
        benchlib.Figure(f"anonymous memory per idle connection ({count} held)", f"{per_connection:.0f} bytes",
                        f"<= {TARGET_BYTES_PER_CONNECTION}", per_connection <= TARGET_BYTES_PER_CONNECTION),
        benchlib.Figure(f"/index/acl p99 beside {count} idle connections",
                        f"{p99:.3f} ms (p50 {p50:.3f}, max {worst:.3f})", f"< {TARGET_MS:g} ms", p99 < TARGET_MS),
    ]


if __name__ == "__main__":
    sys.exit(benchlib.report(run()))
