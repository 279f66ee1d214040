#!/usr/bin/env python3
"""The load yardstick: wrk against the agent and against nginx (one worker) serving the same bytes,
both pinned to core 0 and wrk to core 1, alternating in one run. Target: agent/nginx >= 0.9.

Environment: BENCH_ROUNDS (3), BENCH_SECONDS (10), BENCH_CONNECTIONS ("16 256")."""

import os
import re
import subprocess
import sys
from statistics import mean, median

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

PATHS = ["/index/acl", "/acl.js"]
TARGET = 0.9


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


def same_bytes(agent_port, nginx_port):
    """Checks that both servers answer every path with the same status, type and body."""
    for path in PATHS:
        a = benchlib.http_get(agent_port, path)
        n = benchlib.http_get(nginx_port, path)
        if (a[0], a[1].get("content-type"), a[2]) != (n[0], n[1].get("content-type"), n[2]):
            raise RuntimeError(f"{path}: agent and nginx answer differently: {a[:2]} / {n[:2]}")


def measure(rounds, seconds, connection_counts):
    agent = benchlib.Agent(with_mc=True)
    nginx = None
    try:
        agent.start(core=benchlib.SERVER_CORE)
        agent.wait_for_key()
        benchlib.pin(agent.process.pid, benchlib.SERVER_CORE)
        files = {}
        for path in PATHS:
            status, headers, body = benchlib.http_get(agent.port, path)
            kind, charset = benchlib.split_content_type(headers["content-type"])
            files[path] = (kind, charset, body)
            print(f"  {path}: {status}, {headers['content-type']}, {len(body)} bytes")
        nginx = benchlib.Nginx(files)
        nginx.start(core=benchlib.SERVER_CORE)
        same_bytes(agent.port, nginx.port)

        # A short warm-up so that neither server pays for first touches inside a measured round.
        for port in (agent.port, nginx.port):
            for path in PATHS:
                wrk(port, path, max(connection_counts), 1)

        pids = {"agent": [agent.process.pid], "nginx": nginx.worker_pids()}
        results = []
        for path in PATHS:
            for connections in connection_counts:
                rates = {"agent": [], "nginx": []}
                costs = {"agent": [], "nginx": []}
                busy_rounds = 0
                for round_number in range(rounds):
                    busy = bool(benchlib.busy_processes())
                    # Alternate which server goes first, so a drift in machine load hits both alike.
                    order = [("agent", agent.port), ("nginx", nginx.port)]
                    if round_number % 2:
                        order.reverse()
                    for name, port in order:
                        rate, cost = wrk(port, path, connections, seconds, pids[name])
                        rates[name].append(rate)
                        costs[name].append(cost)
                        busy = busy or bool(benchlib.busy_processes())
                    busy_rounds += busy
                    print(f"  {path} c={connections} round {round_number + 1}: "
                          f"agent {rates['agent'][-1]:.0f}/s ({costs['agent'][-1]:.2f} us CPU/request), "
                          f"nginx {rates['nginx'][-1]:.0f}/s ({costs['nginx'][-1]:.2f} us); "
                          f"{benchlib.machine_load()}", flush=True)
                results.append({"path": path, "connections": connections,
                                "agent": mean(rates["agent"]), "nginx": mean(rates["nginx"]),
                                "ratio": mean(rates["agent"]) / mean(rates["nginx"]),
                                "agent_cpu_us": median(costs["agent"]), "nginx_cpu_us": median(costs["nginx"]),
                                "busy_rounds": busy_rounds, "rounds": rounds})
        return results
    finally:
        if nginx is not None:
            nginx.close()
        agent.close()


def run():
    """Measures and returns the summary rows."""
    rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
    seconds = int(os.environ.get("BENCH_SECONDS", "10"))
    connection_counts = [int(c) for c in os.environ.get("BENCH_CONNECTIONS", "16 256").split()]
    print(f"Load yardstick: {rounds} rounds x {seconds} s per case, servers on core {benchlib.SERVER_CORE}, "
          f"wrk on core {benchlib.CLIENT_CORE}; {benchlib.machine_load()}", flush=True)
    results = measure(rounds, seconds, connection_counts)

    rows = [[r["path"], r["connections"], f"{r['agent']:.0f}", f"{r['nginx']:.0f}", f"{r['ratio']:.2f}",
             f"{r['agent_cpu_us']:.2f} / {r['nginx_cpu_us']:.2f}", f"{r['busy_rounds']} of {r['rounds']}"]
            for r in results]
    print(benchlib.table(["path", "conns", "agent req/s", "nginx req/s", "agent/nginx",
                          "CPU us/request agent / nginx", "rounds beside other busy processes"], rows))
    figures = []
    for r in results:
        case = f"{r['path']} at {r['connections']} connections"
        busy = f", {r['busy_rounds']} of {r['rounds']} rounds beside other busy processes" if r["busy_rounds"] else ""
        figures.append(benchlib.Figure(f"{case}: requests/s, agent/nginx",
                                       f"{r['ratio']:.2f} ({r['agent']:.0f} / {r['nginx']:.0f}{busy})",
                                       f">= {TARGET}", r["ratio"] >= TARGET))
        # The CPU each request costs does not depend on the share of a busy core a server gets,
        # where the agent's two threads would outweigh nginx's one worker.
        cpu_ratio = r["nginx_cpu_us"] / r["agent_cpu_us"]
        figures.append(benchlib.Figure(f"{case}: CPU per request, nginx/agent",
                                       f"{cpu_ratio:.2f} ({r['nginx_cpu_us']:.2f} / {r['agent_cpu_us']:.2f} us)",
                                       f">= {TARGET}", cpu_ratio >= TARGET))
    return figures

if __name__ == "__main__":
    sys.exit(benchlib.report(run()))
