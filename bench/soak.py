#!/usr/bin/env python3
"""Soak run: the agent under mixed load for a long time (30 minutes by default) while its memory
and open handles are sampled every 10 s.

Load: wrk on every route (status page, ACL script and JSON, probe, a static file with ranges, a
missing path), a token reset every 2 s, an MC that is up for 60 s and down for 30 s in turn, and a
clock (libfaketime) that starts a minute before midnight so the log rotates during the run.
Writes docs/soak.csv and docs/soak.png and prints whether memory and handles stayed flat."""

import argparse
import csv
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import benchlib

MC_UP_SECONDS = 60
MC_DOWN_SECONDS = 30
SAMPLE_SECONDS = 10
RESET_SECONDS = 2

ROUTES_LUA = """
local paths = {"/index/acl", "/acl.js", "/", "/index/test", "/static/app.css", "/missing", "/Index/Acl/x.json"}
local n = 0
request = function()
  n = n + 1
  local path = paths[(n % #paths) + 1]
  if path == "/static/app.css" and n % 2 == 0 then
    return wrk.format("GET", path, {["Range"] = "bytes=0-99,-50"})
  end
  return wrk.format("GET", path)
end
"""


def read_sample(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    # Anonymous memory is the agent's own; the private counts also hold file pages, which turn
    # shared whenever another process maps the same libraries.
    memory = benchlib.smaps_rollup(pid)
    return {
        "rss_kib": int(fields["VmRSS"].split()[0]),
        "anonymous_kib": memory["Anonymous"] + memory["Swap"],
        "handles": len(os.listdir(f"/proc/{pid}/fd")),
        "threads": int(fields["Threads"]),
    }


def agent_pid(launcher_pid, binary):
    """The agent's own pid: the launcher itself once faketime has exec'd it, or its child."""
    candidates = [launcher_pid]
    for children in Path(f"/proc/{launcher_pid}/task").glob("*/children"):
        candidates += [int(child) for child in children.read_text().split()]
    for pid in candidates:
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == str(binary.resolve()):
                return pid
        except OSError:
            pass
    sys.exit("cannot find the agent's process")


class FlappingMc:
    """The fake MC, up for MC_UP_SECONDS and down for MC_DOWN_SECONDS in turn."""

    def __init__(self, port):
        self.port = port
        self.process = None
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stopped.is_set():
            self.process = subprocess.Popen([str(benchlib.FAKE_MC), "--port", str(self.port), "--secret", "soak",
                                             "--key", "soak-key", "--expire", "30"],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.stopped.wait(MC_UP_SECONDS)
            benchlib.stop(self.process)
            self.stopped.wait(MC_DOWN_SECONDS)

    def start(self):
        self.thread.start()

    def stop(self):
        self.stopped.set()
        self.thread.join()
        benchlib.stop(self.process)


def reset_loop(port, stopped, counts):
    while not stopped.wait(RESET_SECONDS):
        try:
            status, _, body = benchlib.http_get(port, "/index/reset")
            counts["ok" if status == 200 and b'"code":200' in body else "failed"] += 1
        except OSError:
            counts["failed"] += 1


def plot(csv_path, png_path):
    script = f"""
set terminal pngcairo size 1100,550 font ",11"
set output "{png_path}"
set datafile separator ","
set title "Brindle soak: memory and open handles under mixed load"
set xlabel "minutes"
set ylabel "memory (MiB)"
set y2label "open handles / threads"
set y2tics
set ytics nomirror
set yrange [0:*]
set y2range [0:*]
set key outside bottom center horizontal
set grid
plot "{csv_path}" using ($1/60):($2/1024) skip 1 with lines lw 2 title "resident set", \\
     "{csv_path}" using ($1/60):($3/1024) skip 1 with lines lw 2 title "anonymous memory (Anonymous + Swap)", \\
     "{csv_path}" using ($1/60):4 skip 1 axes x1y2 with lines lw 2 title "open handles", \\
     "{csv_path}" using ($1/60):5 skip 1 axes x1y2 with lines lw 1 dt 2 title "threads"
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


def slope_per_hour(rows, key, warm_seconds):
    """Least-squares slope of one sampled column after warm-up, in its own unit per hour."""
    points = [(r["seconds"], r[key]) for r in rows if r["seconds"] >= warm_seconds]
    if len(points) < 2:
        return 0.0
    mean_t = sum(t for t, _ in points) / len(points)
    mean_v = sum(v for _, v in points) / len(points)
    spread = sum((t - mean_t) ** 2 for t, _ in points)
    return sum((t - mean_t) * (v - mean_v) for t, v in points) / spread * 3600


def flat(values, tolerance):
    """Compares the last third of the run with the first third after warm-up."""
    third = max(1, len(values) // 3)
    early, late = values[:third], values[-third:]
    return max(late) <= max(early) + tolerance, max(early), max(late)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--seconds", type=int, default=1800)
    parser.add_argument("--out", default=str(benchlib.ROOT / "docs"))
    parser.add_argument("--connections", type=int, default=32)
    args = parser.parse_args()
    for tool in ("wrk", "faketime", "gnuplot"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: run scripts/install-bench-deps")

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="brindle-soak-"))
    agent = wrk = mc = None
    pid = None
    stopped = threading.Event()
    resets = {"ok": 0, "failed": 0}
    try:
        port, mc_port = benchlib.free_port(), benchlib.free_port()
        shutil.copy2(benchlib.AGENT_BINARY, work / "brindle")
        shutil.copytree(benchlib.ROOT / "views", work / "views")
        (work / "conf").mkdir()
        (work / "conf" / "app.conf").write_text(
            f"HttpPort = {port}\nmcaddr = http://127.0.0.1:{mc_port}/\nmcsecret = soak\nmcapi = acl\n"
            "memo = soak\nlog_level = 6\n")
        (work / "static").mkdir()
        (work / "static" / "app.css").write_bytes(bytes(range(256)) * 64)
        (work / "routes.lua").write_text(ROUTES_LUA)

        mc = FlappingMc(mc_port)
        mc.start()
        # A minute before local midnight; the monotonic clock stays real so waits keep their length.
        start_clock = time.strftime("%Y-%m-%d 23:59:00")
        env = dict(os.environ, FAKETIME=f"@{start_clock}", FAKETIME_DONT_FAKE_MONOTONIC="1",
                   FAKETIME_NO_CACHE="1")
        agent = subprocess.Popen(["faketime", "-f", f"@{start_clock}", str(work / "brindle")], cwd=work, env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not benchlib.wait_for_port(port, 20):
            sys.exit("the agent did not start listening")
        pid = agent_pid(agent.pid, work / "brindle")

        wrk = subprocess.Popen(["wrk", "-t1", f"-c{args.connections}", f"-d{args.seconds}s", "-s",
                                str(work / "routes.lua"), f"http://127.0.0.1:{port}"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        resetter = threading.Thread(target=reset_loop, args=(port, stopped, resets), daemon=True)
        resetter.start()

        rows = []
        began = time.monotonic()
        while time.monotonic() - began < args.seconds:
            elapsed = round(time.monotonic() - began)
            sample = read_sample(pid)
            rows.append({"seconds": elapsed, **sample})
            print(f"{elapsed:5d} s  rss {sample['rss_kib'] / 1024:6.1f} MiB  anonymous "
                  f"{sample['anonymous_kib'] / 1024:6.1f} MiB  handles {sample['handles']:3d}  "
                  f"threads {sample['threads']}", flush=True)
            time.sleep(SAMPLE_SECONDS - (time.monotonic() - began) % SAMPLE_SECONDS)
        stopped.set()
        wrk_output, _ = wrk.communicate(timeout=60)
        alive = agent.poll() is None

        csv_path = out / "soak.csv"
        with csv_path.open("w", newline="") as file:
            writer = csv.DictWriter(file, fieldnames=["seconds", "rss_kib", "anonymous_kib", "handles", "threads"])
            writer.writeheader()
            writer.writerows(rows)
        plot(csv_path, out / "soak.png")

        rotated = sorted(p.name for p in (work / "runtime" / "logs").glob("system.*.log"))
        warm = rows[1:] if len(rows) > 3 else rows
        memory_flat, early_rss, late_rss = flat([r["rss_kib"] for r in warm], 1024)
        handles_flat, early_handles, late_handles = flat([r["handles"] for r in warm], 4)
        print("\n" + wrk_output)
        print(f"resets: {resets['ok']} answered, {resets['failed']} failed")
        print(f"rotated log files: {', '.join(rotated) or 'none'}")
        print(f"resident set: early max {early_rss / 1024:.1f} MiB, late max {late_rss / 1024:.1f} MiB "
              f"-> {'flat' if memory_flat else 'GROWING'}")
        print(f"open handles: early max {early_handles}, late max {late_handles} "
              f"-> {'flat' if handles_flat else 'GROWING'}")
        warm_seconds = min(120, args.seconds // 10)
        print(f"slope after the first {warm_seconds} s: resident set "
              f"{slope_per_hour(rows, 'rss_kib', warm_seconds) / 1024:+.2f} MiB/h, anonymous memory "
              f"{slope_per_hour(rows, 'anonymous_kib', warm_seconds) / 1024:+.2f} MiB/h, open handles "
              f"{slope_per_hour(rows, 'handles', warm_seconds):+.1f}/h")
        print(f"agent still running: {'yes' if alive else 'NO'}")
        return 0 if memory_flat and handles_flat and alive and rotated and resets["failed"] == 0 else 1
    finally:
        stopped.set()
        if wrk is not None and wrk.poll() is None:
            wrk.kill()
        benchlib.stop(agent)
        if pid is not None:  # faketime may run the agent as its child rather than exec it
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        if mc is not None:
            mc.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
