#!/usr/bin/env python3
"""Instructions per request of the two hot routes, /index/acl and /acl.js, counted by valgrind's
callgrind: a count, not a time, so two runs agree where timings never would.

The agent (deployed as for every benchmark, beside a fake MC that grants a key) runs under
`valgrind --tool=callgrind --instr-atstart=no`, pinned to core 0 together with this script, the
client: on one core the client's next request never races the agent's read of it, so the agent
takes the same path through its event loop every time (on two cores the path, and so the count,
changes from run to run by some 3 %). Per path, over one keep-alive connection: a warm-up
outside the count, then counting on (`callgrind_control -i on`) and twice in turn N1 requests and
N2 requests, each batch ended by a dump (which also zeroes the counters). Instructions per request
are (total of N2 - total of N1) / (N2 - N1), so what a dump or the toggling costs drops out. The
two estimates of a path must agree within 1 %, or the figure is not to be trusted. With BENCH_BASELINE the baseline build is counted the same way
and the ratio printed (informational; the goal is half of the baseline's).

Where the instructions go: callgrind_annotate's top functions (self and inclusive cost) of the
last N2 batch of every build and path, written to /tmp/brindle-instructions/ beside the
callgrind files themselves (open those with callgrind_annotate or kcachegrind for the rest).

Environment: BENCH_INSTR_REQUESTS ("2000 6000": N1 and N2), BENCH_BASELINE (a git revision)."""

import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import baseline  # noqa: E402
import benchlib  # noqa: E402

PATHS = ["/index/acl", "/acl.js"]
WARM_UP = 200
REPEATS = 2
REPEAT_TOLERANCE = 0.01
TOP = 15
OUT = Path("/tmp/brindle-instructions")
# Under valgrind the agent starts and answers some 50 times slower than on its own.
START_TIMEOUT = 60.0


def callgrind_control(pid, *args):
    result = subprocess.run(["callgrind_control", *args, str(pid)], capture_output=True, text=True, timeout=60)
    if result.returncode != 0 or "OK" not in result.stdout:
        raise RuntimeError(f"callgrind_control {' '.join(args)} {pid} failed: {result.stdout}{result.stderr}")


def totals(dump):
    """The instruction count of one callgrind dump file ("totals:" line), or None while it is
    not written to the end."""
    try:
        text = dump.read_text()
    except OSError:
        return None
    for line in reversed(text.splitlines()):
        if line.startswith("totals:"):
            return int(line.split()[1])
    return None


class Counted:
    """The agent of one build under callgrind."""

    def __init__(self, name, agent):
        self.name, self.agent = name, agent
        self.out = agent.dir / "callgrind.out"
        self.dumps = 0
        self.log = agent.dir / "valgrind.log"

    def start(self):
        with open(self.log, "w") as log:
            self.agent.process = subprocess.Popen(
                ["taskset", "-c", benchlib.SERVER_CORE, "valgrind", "--tool=callgrind",
                 f"--callgrind-out-file={self.out}", "--instr-atstart=no", "./brindle"],
                cwd=self.agent.dir, stdout=subprocess.DEVNULL, stderr=log)
        if not benchlib.wait_for_port(self.agent.port, START_TIMEOUT):
            raise RuntimeError(f"the {self.name} agent did not listen under valgrind:\n{self.log.read_text()[-2000:]}")
        self.agent.wait_for_key(START_TIMEOUT)

    def dump(self):
        """Dumps (and zeroes) the counts; returns the dump's file and its total."""
        callgrind_control(self.agent.process.pid, "--dump")
        self.dumps += 1
        dump = Path(f"{self.out}.{self.dumps}")
        deadline = time.monotonic() + 60
        while (total := totals(dump)) is None:
            if time.monotonic() > deadline:
                raise RuntimeError(f"callgrind wrote no {dump}")
            time.sleep(0.05)
        return dump, total


def send(sock, port, path, count, expected):
    """count keep-alive requests; each must answer 200 with a body of the expected length."""
    for _ in range(count):
        status, _, body = benchlib.http_get(port, path, sock)
        if status != 200 or len(body) != expected:
            raise RuntimeError(f"{path} answered {status} with {len(body)} bytes instead of 200 with {expected}")


def count(counted, n1, n2):
    """{path: ([instructions per request of each repeat], last N2 dump file)}"""
    pid = counted.agent.process.pid
    port = counted.agent.port
    results = {}
    for path in PATHS:
        status, _, body = benchlib.http_get(port, path)
        if status != 200:
            raise RuntimeError(f"the {counted.name} agent answered {path} with {status}")
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            send(sock, port, path, WARM_UP, len(body))
            callgrind_control(pid, "--instr=on")
            estimates = []
            for _ in range(REPEATS):
                send(sock, port, path, n1, len(body))
                _, small = counted.dump()
                send(sock, port, path, n2, len(body))
                last, large = counted.dump()
                estimates.append((large - small) / (n2 - n1))
            callgrind_control(pid, "--instr=off")
        results[path] = (estimates, last)
        print(f"  {counted.name} {path}: " + ", ".join(f"{e:,.0f}" for e in estimates) + " instructions/request",
              flush=True)
    return results


def top_functions(dump, inclusive):
    """The first TOP function lines of callgrind_annotate's listing of dump."""
    result = subprocess.run(["callgrind_annotate", f"--inclusive={'yes' if inclusive else 'no'}", "--auto=no",
                             str(dump)], capture_output=True, text=True, check=True)
    lines = result.stdout.splitlines()
    header = max(i for i, line in enumerate(lines) if line.rstrip().endswith("file:function"))
    listing = [line for line in lines[header + 2:] if line.strip()]
    return lines[header], listing[:TOP]


def write_profile(name, title, path, dump, n2):
    """Keeps dump as OUT/<name>-<path>.callgrind and writes its top functions beside it."""
    slug = path.strip("/").replace("/", "_").replace(".", "_")
    kept = OUT / f"{name}-{slug}.callgrind"
    shutil.copy2(dump, kept)
    parts = [f"{title}, {path}: callgrind's counts of {n2} keep-alive requests ({kept})"]
    for inclusive in (False, True):
        header, listing = top_functions(dump, inclusive)
        parts += ["", f"top {TOP} functions by {'inclusive' if inclusive else 'self'} cost", header, *listing]
    report = OUT / f"{name}-{slug}.txt"
    report.write_text("\n".join(parts) + "\n")
    return report


def measure(name, title, agent, n1, n2):
    """{path: [instructions per request of each repeat]} of one build."""
    counted = Counted(name, agent)
    try:
        counted.start()
        results = count(counted, n1, n2)
        for path, (_, dump) in results.items():
            print(f"  {name} {path}: where the instructions go: {write_profile(name, title, path, dump, n2)}")
    finally:
        agent.close()
    return {path: estimates for path, (estimates, _) in results.items()}


def spread(estimates):
    return (max(estimates) - min(estimates)) / min(estimates)


def run():
    n1, n2 = (int(n) for n in os.environ.get("BENCH_INSTR_REQUESTS", "2000 6000").split())
    if not 0 < n1 < n2:
        raise RuntimeError("BENCH_INSTR_REQUESTS needs two counts, the first smaller")
    for tool in ("valgrind", "callgrind_control", "callgrind_annotate"):
        if shutil.which(tool) is None:
            raise RuntimeError(f"{tool} is missing: apt-get install valgrind (make bench installs it)")
    base = baseline.build()
    print(f"Instructions per request (callgrind): {REPEATS} x ({n2} - {n1}) requests per path over one "
          f"keep-alive connection, agent and client on core {benchlib.SERVER_CORE}; profiles in {OUT}/; "
          f"{benchlib.machine_load()}", flush=True)
    OUT.mkdir(parents=True, exist_ok=True)
    labels = {"agent": "agent"}
    affinity = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {int(benchlib.SERVER_CORE)})
    try:
        builds = {"agent": measure("agent", f"agent of {benchlib.BUILD}", benchlib.Agent(with_mc=True), n1, n2)}
        if base is not None:
            labels["baseline"] = f"baseline {base.label}"
            builds["baseline"] = measure("baseline", f"baseline {base.label} ({base.build})", base.agent(), n1, n2)
    finally:
        os.sched_setaffinity(0, affinity)

    figures = []
    rows = []
    for path in PATHS:
        row = [path]
        middles = {}
        for name, results in builds.items():
            estimates = results[path]
            middles[name] = sum(estimates) / len(estimates)
            row.append(f"{middles[name]:,.0f}")
            figures.append(benchlib.Figure(
                f"{path}: instructions per request, {labels[name]}",
                f"{middles[name]:,.0f} (repeats " + " / ".join(f"{e:,.0f}" for e in estimates) +
                f", {spread(estimates) * 100:.2f} % apart)",
                f"repeats within {REPEAT_TOLERANCE * 100:g} %", spread(estimates) <= REPEAT_TOLERANCE))
        if base is not None:
            ratio = middles["agent"] / middles["baseline"]
            row.append(f"{ratio:.2f}")
            figures.append(benchlib.Figure(f"{path}: instructions per request, agent/{labels['baseline']}",
                                           f"{ratio:.2f} ({middles['agent']:,.0f} / {middles['baseline']:,.0f})",
                                           "goal: <= 0.5, half of baseline (informational)", None))
        rows.append(row)
    header = ["path", "agent instr/request"]
    if base is not None:
        header += [f"{labels['baseline']} instr/request", "agent/baseline"]
    print(benchlib.table(header, rows))
    return figures


if __name__ == "__main__":
    sys.exit(benchlib.report(run(), title="Instructions per request"))
