#!/usr/bin/env python3
"""Runs every benchmark of the web server's targets and prints one table of figures and targets.
Exits 1 when a target is missed.

Environment: BENCH_QUIET_WAIT (120): seconds to wait for other busy processes on the machine to end
before each benchmark; the machine's load is printed with every figure either way. BENCH_BASELINE
(a git revision): build it and print its figures beside the agent's (bench/baseline.py). The other
variables are those of the single benchmarks."""

import os
import sys

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import http_yardstick  # noqa: E402
import idle_connections  # noqa: E402
import idle_memory  # noqa: E402
import instructions  # noqa: E402
import start_to_listen  # noqa: E402


def main():
    if not benchlib.AGENT_BINARY.exists() or not benchlib.FAKE_MC.exists():
        print(f"build the agent first: {benchlib.AGENT_BINARY} and {benchlib.FAKE_MC} are needed")
        return 2
    wait = float(os.environ.get("BENCH_QUIET_WAIT", "120"))
    figures = []
    for benchmark in (http_yardstick, idle_connections, idle_memory, start_to_listen, instructions):
        print(f"\nwaiting up to {wait:g} s for other busy processes to end: {benchlib.wait_for_quiet(wait)}", flush=True)
        figures += benchmark.run()
    return benchlib.report(figures, title="Brindle web server targets")


if __name__ == "__main__":
    sys.exit(main())
