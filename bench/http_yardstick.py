#!/usr/bin/env python3
"""The load yardstick: wrk against the agent and against nginx (one worker) serving the same bytes,
and with BENCH_BASELINE against the agent of that revision too (bench/baseline.py builds it), all
pinned to core 0 and wrk to core 1, taking turns within one run. Medians over the rounds.
Targets: agent/nginx requests/s >= 1.2 and nginx/agent CPU per request >= 1.2; the comparison
with the baseline is informational.

Environment: BENCH_ROUNDS (5), BENCH_SECONDS (10), BENCH_CONNECTIONS ("16 256"), BENCH_BASELINE
(a git revision; none by default)."""

import os
import re
import subprocess
import sys
from statistics import median

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import baseline  # noqa: E402
import benchlib  # noqa: E402

PATHS = ["/index/acl", "/acl.js"]
# The design's target: 1.2 times nginx's rate, and nginx's CPU per request 1.2 times the agent's.
TARGET = 1.2


def wrk(port, path, connections, seconds, server_pids=()):
    """(requests/s, server CPU microseconds per request) of one wrk run pinned to the client core;
    errors make the run fail."""
    cpu_before = sum(benchlib.cpu_ns(pid) for pid in server_pids)
    result = subprocess.run(
        ["taskset", "-c", benchlib.CLIENT_CORE, "wrk", "-t1", f"-c{connections}", f"-d{seconds}s",
         f"http://127.0.0.1:{port}{path}"],
        capture_output=True, text=True, check=True)
    cpu = sum(benchlib.cpu_ns(pid) for pid in server_pids) - cpu_before
    output = result.stdout
    if "Socket errors" in output or "Non-2xx" in output:
        raise RuntimeError(f"wrk saw errors on port {port}{path}:\n{output}")
    requests = int(re.search(r"(\d+) requests in", output).group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1))
    return rate, cpu / 1000 / max(requests, 1)


# The agent's own headers beside the type, which nginx is given to send as well.
EXTRA_HEADERS = ("cache-control", "x-content-type-options")


def same_bytes(agent_port, nginx_port):
    """Checks that both servers answer every path with the same status, type, extra headers and body."""
    for path in PATHS:
        a = benchlib.http_get(agent_port, path)
        n = benchlib.http_get(nginx_port, path)
        compared = ("content-type", *EXTRA_HEADERS)
        if (a[0], [a[1].get(h) for h in compared], a[2]) != (n[0], [n[1].get(h) for h in compared], n[2]):
            raise RuntimeError(f"{path}: agent and nginx answer differently: {a[:2]} / {n[:2]}")


def same_shape(agent_port, baseline_port):
    """Checks that the baseline agent answers every path with 200 and the type and body length of
    this tree's agent (the bodies themselves differ: each agent has its own token)."""
    for path in PATHS:
        a = benchlib.http_get(agent_port, path)
        b = benchlib.http_get(baseline_port, path)
        if b[0] != 200 or (b[1].get("content-type"), len(b[2])) != (a[1].get("content-type"), len(a[2])):
            raise RuntimeError(f"{path}: the baseline agent answers {b[0]}, {b[1].get('content-type')}, "
                               f"{len(b[2])} bytes; this agent {a[0]}, {a[1].get('content-type')}, {len(a[2])} bytes")


def measure(rounds, seconds, connection_counts, base=None):
    """One row per case: medians over the rounds of each server's requests/s and CPU per request."""
    agent = benchlib.Agent(with_mc=True)
    old = base.agent() if base is not None else None
    nginx = None
    try:
        for server in filter(None, (agent, old)):
            server.start(core=benchlib.SERVER_CORE)
            server.wait_for_key()
            benchlib.pin(server.process.pid, benchlib.SERVER_CORE)
        files = {}
        for path in PATHS:
            status, headers, body = benchlib.http_get(agent.port, path)
            kind, charset = benchlib.split_content_type(headers["content-type"])
            extra = {name: headers[name] for name in EXTRA_HEADERS if name in headers}
            files[path] = (kind, charset, body, extra)
            print(f"  {path}: {status}, {headers['content-type']}, {len(body)} bytes")
        nginx = benchlib.Nginx(files)
        nginx.start(core=benchlib.SERVER_CORE)
        same_bytes(agent.port, nginx.port)
        ports = {"agent": agent.port}
        pids = {"agent": [agent.process.pid]}
        if old is not None:
            same_shape(agent.port, old.port)
            ports["baseline"] = old.port
            pids["baseline"] = [old.process.pid]
        ports["nginx"] = nginx.port
        pids["nginx"] = nginx.worker_pids()
        names = list(ports)

        # A short warm-up so that no server pays for first touches inside a measured round.
        for port in ports.values():
            for path in PATHS:
                wrk(port, path, max(connection_counts), 1)

        results = []
        for path in PATHS:
            for connections in connection_counts:
                rates = {name: [] for name in names}
                costs = {name: [] for name in names}
                busy_rounds = 0
                for round_number in range(rounds):
                    busy = bool(benchlib.busy_processes())
                    # Each server goes first in turn, so a drift in machine load hits all alike.
                    shift = round_number % len(names)
                    order = names[shift:] + names[:shift]
                    for name in order:
                        rate, cost = wrk(ports[name], path, connections, seconds, pids[name])
                        rates[name].append(rate)
                        costs[name].append(cost)
                        busy = busy or bool(benchlib.busy_processes())
                    busy_rounds += busy
                    print(f"  {path} c={connections} round {round_number + 1}: " +
                          ", ".join(f"{name} {rates[name][-1]:.0f}/s ({costs[name][-1]:.2f} us CPU/request)"
                                    for name in names) +
                          f" ({order[0]} first); {benchlib.machine_load()}", flush=True)
                results.append({"path": path, "connections": connections,
                                "rate": {name: median(rates[name]) for name in names},
                                "cpu_us": {name: median(costs[name]) for name in names},
                                "busy_rounds": busy_rounds, "rounds": rounds})
        return results
    finally:
        if nginx is not None:
            nginx.close()
        if old is not None:
            old.close()
        agent.close()


def run():
    """Measures and returns the summary rows."""
    rounds = int(os.environ.get("BENCH_ROUNDS", "5"))
    seconds = int(os.environ.get("BENCH_SECONDS", "10"))
    connection_counts = [int(c) for c in os.environ.get("BENCH_CONNECTIONS", "16 256").split()]
    base = baseline.build()
    servers = "the agent, " + (f"the baseline agent ({base.label}), " if base else "") + "nginx"
    print(f"Load yardstick: {servers}; {rounds} rounds x {seconds} s per case, medians; servers on core "
          f"{benchlib.SERVER_CORE}, wrk on core {benchlib.CLIENT_CORE}; {benchlib.machine_load()}", flush=True)
    results = measure(rounds, seconds, connection_counts, base)

    names = list(results[0]["rate"])
    header = ["path", "conns", *(f"{name} req/s" for name in names), "agent/nginx"]
    if base:
        header.append("agent/baseline")
    header += ["CPU us/request " + " / ".join(names), "rounds beside other busy processes"]
    rows = []
    for r in results:
        rate, cpu = r["rate"], r["cpu_us"]
        row = [r["path"], r["connections"], *(f"{rate[name]:.0f}" for name in names),
               f"{rate['agent'] / rate['nginx']:.2f}"]
        if base:
            row.append(f"{rate['agent'] / rate['baseline']:.2f}")
        row += [" / ".join(f"{cpu[name]:.2f}" for name in names), f"{r['busy_rounds']} of {r['rounds']}"]
        rows.append(row)
    print(benchlib.table(header, rows))

    figures = []
    for r in results:
        rate, cpu = r["rate"], r["cpu_us"]
        case = f"{r['path']} at {r['connections']} connections"
        busy = f", {r['busy_rounds']} of {r['rounds']} rounds beside other busy processes" if r["busy_rounds"] else ""
        ratio = rate["agent"] / rate["nginx"]
        figures.append(benchlib.Figure(f"{case}: requests/s, agent/nginx",
                                       f"{ratio:.2f} ({rate['agent']:.0f} / {rate['nginx']:.0f}{busy})",
                                       f">= {TARGET}", ratio >= TARGET))
        # The CPU each request costs does not depend on the share of a busy core a server gets,
        # where the agent's two threads would outweigh nginx's one worker.
        cpu_ratio = cpu["nginx"] / cpu["agent"]
        figures.append(benchlib.Figure(f"{case}: CPU per request, nginx/agent",
                                       f"{cpu_ratio:.2f} ({cpu['nginx']:.2f} / {cpu['agent']:.2f} us)",
                                       f">= {TARGET}", cpu_ratio >= TARGET))
        if base:
            figures.append(benchlib.Figure(f"{case}: requests/s, agent/baseline {base.label}",
                                           f"{rate['agent'] / rate['baseline']:.2f} "
                                           f"({rate['agent']:.0f} / {rate['baseline']:.0f}{busy})",
                                           "informational", None))
            figures.append(benchlib.Figure(f"{case}: CPU per request, baseline {base.label}/agent",
                                           f"{cpu['baseline'] / cpu['agent']:.2f} "
                                           f"({cpu['baseline']:.2f} / {cpu['agent']:.2f} us)",
                                           "informational", None))
    return figures


if __name__ == "__main__":
    sys.exit(benchlib.report(run()))
