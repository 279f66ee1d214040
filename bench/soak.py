#!/usr/bin/env python3
"""Soak run: the agent under mixed load for a long time (30 minutes by default) while its memory
and open handles are sampled every 10 s.

Load: wrk on every route (status page, ACL script and JSON, probe, a static file with ranges, a
missing path), a token reset every 2 s, an MC that is up for 60 s and down for 30 s in turn, and a
clock (libfaketime) that starts a minute before midnight so the log rotates during the run.
Writes docs/soak.csv and docs/soak.png and prints whether memory and handles stayed flat.

With --windows the Windows build (build-windows/brindle.exe) runs under Wine instead, 10 minutes by
default, driven by the same Linux load over loopback; the samples go to docs/soak-windows.csv and
the plot, beside the Linux run of docs/soak.csv, to docs/soak-windows.png."""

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

WINDOWS_BUILD = Path(os.environ.get("BRINDLE_WINDOWS_BUILD_DIR", benchlib.ROOT / "build-windows"))
WINE64 = Path("/usr/lib/wine/wine64")
WINESERVER = Path("/usr/lib/wine/wineserver64")
WINE_PREFIX = benchlib.BUILD / "wineprefix-soak"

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

# Sampled columns: the name printed beside each sample, the name in the summary, and whether the
# column is memory in KiB (printed in MiB) or a count.
COLUMNS = {
    "rss_kib": ("rss", "resident set", True),
    "anonymous_kib": ("anonymous", "anonymous memory", True),
    "private_kib": ("private", "private memory", True),
    "handles": ("handles", "open handles", False),
    "threads": ("threads", "threads", False),
    "wineserver_handles": ("wineserver fds", "wineserver descriptors", False),
    "wineserver_anonymous_kib": ("wineserver anonymous", "wineserver anonymous memory", True),
}


def memory_sample(pid):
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


def descendants(pid):
    found, pending = [], [pid]
    while pending:
        for children in Path(f"/proc/{pending.pop()}/task").glob("*/children"):
            try:
                kids = [int(child) for child in children.read_text().split()]
            except OSError:
                kids = []  # a task that just ended
            found += kids
            pending += kids
    return found


def find_process(launcher_pid, matches):
    """The first of the launcher and its descendants that matches: faketime may exec the program
    or run it as its child."""
    for pid in [launcher_pid, *descendants(launcher_pid)]:
        try:
            if matches(pid):
                return pid
        except OSError:
            pass
    sys.exit("cannot find the agent's process")


class LinuxAgent:
    """build/brindle, run natively."""

    label = "Linux"
    stem = "soak"
    default_seconds = 1800
    default_clock = "midnight"
    columns = ["rss_kib", "anonymous_kib", "handles", "threads"]
    verdicts = {"rss_kib": 1024, "handles": 4}  # column: tolerance
    slopes = ["rss_kib", "anonymous_kib", "handles"]
    start_seconds = 20

    def __init__(self, work):
        self.work = work
        self.binary = work / "brindle"
        self.process = None
        self.pid = None

    def deploy(self):
        shutil.copy2(benchlib.AGENT_BINARY, self.binary)

    def command(self):
        return [str(self.binary)]

    def environment(self):
        return dict(os.environ)

    def is_agent(self, pid):
        return os.path.realpath(f"/proc/{pid}/exe") == str(self.binary.resolve())

    def launch(self, midnight_clock, port):
        command, env = self.command(), self.environment()
        if midnight_clock:
            # A minute before local midnight; the monotonic clock stays real so waits keep their length.
            start_clock = time.strftime("%Y-%m-%d 23:59:00")
            env.update(FAKETIME=f"@{start_clock}", FAKETIME_DONT_FAKE_MONOTONIC="1", FAKETIME_NO_CACHE="1")
            command = ["faketime", "-f", f"@{start_clock}", *command]
        self.process = subprocess.Popen(command, cwd=self.work, env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if not benchlib.wait_for_port(port, self.start_seconds):
            sys.exit("the agent did not start listening")
        self.pid = find_process(self.process.pid, self.is_agent)

    def sample(self):
        return memory_sample(self.pid)

    def alive(self):
        return self.process.poll() is None and Path(f"/proc/{self.pid}").exists()

    def stop(self):
        benchlib.stop(self.process)
        if self.pid is not None:  # faketime may run the agent as its child rather than exec it
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    def plot(self, csv_path, png_path):
        draw([panel(csv_path, "Brindle soak: memory and open handles under mixed load")], png_path, 1100)


class WineAgent(LinuxAgent):
    """build-windows/brindle.exe under Wine, in a prefix of its own with its own wineserver.

    Windows handles of sockets and files are Linux descriptors of the process running brindle.exe,
    and the wineserver keeps its own descriptor for each of them besides the handle table of every
    other object (events, threads, timers), which grows its memory: both are sampled."""

    label = "Windows under Wine"
    stem = "soak-windows"
    default_seconds = 600
    columns = LinuxAgent.columns + ["wineserver_handles", "wineserver_anonymous_kib"]
    verdicts = {"rss_kib": 1024, "handles": 4, "wineserver_handles": 4}
    slopes = ["rss_kib", "anonymous_kib", "handles", "wineserver_handles", "wineserver_anonymous_kib"]
    start_seconds = 120  # a first start in a fresh prefix sets up the Windows folders

    def __init__(self, work):
        super().__init__(work)
        self.binary = work / "brindle.exe"
        self.wineserver = None

    def deploy(self):
        shutil.copy2(WINDOWS_BUILD / "brindle.exe", self.binary)
        self.start_wineserver()

    def environment(self):
        env = dict(os.environ, WINEPREFIX=str(WINE_PREFIX), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        return env

    def command(self):
        return [str(WINE64), str(self.binary)]

    def is_agent(self, pid):
        # Wine shows the Windows command line; the launcher (faketime) is no Wine program.
        cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").lower()
        return Path(os.path.realpath(f"/proc/{pid}/exe")).name.startswith("wine") and b"brindle.exe" in cmdline

    def start_wineserver(self):
        """A wineserver of this run's own, started before the agent so its pid is known."""
        env = self.environment()
        if not (WINE_PREFIX / "system.reg").exists():
            WINE_PREFIX.mkdir(parents=True, exist_ok=True)
            subprocess.run([str(WINE64), "wineboot", "--init"], env=env, check=True, timeout=300,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run([str(WINESERVER), "--wait"], env=env, check=True, timeout=300)
        # A server left over from an interrupted run of this prefix would refuse to share it.
        subprocess.run([str(WINESERVER), "--kill"], env=env, stderr=subprocess.DEVNULL)
        for socket_path in self.server_sockets():
            socket_path.unlink(missing_ok=True)  # left by a killed server: not ours to wait for
        self.wineserver = subprocess.Popen([str(WINESERVER), "--foreground", "--persistent"], env=env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not any(socket_path.exists() for socket_path in self.server_sockets()):
            if self.wineserver.poll() is not None or time.monotonic() > deadline:
                sys.exit("the wineserver did not start listening")
            time.sleep(0.05)

    @staticmethod
    def server_sockets():
        """Where the prefix's wineserver listens: upstream Wine uses /tmp/.wine-UID, Debian's a
        folder of its own whose name it keeps in the prefix's file `wineserver`."""
        prefix = WINE_PREFIX.stat()
        server = f"server-{prefix.st_dev:x}-{prefix.st_ino:x}"
        folders = [Path(f"/tmp/.wine-{os.getuid()}")]
        if (WINE_PREFIX / "wineserver").exists():
            folders.append(Path("/tmp") / (WINE_PREFIX / "wineserver").read_text().strip())
        return [folder / server / "socket" for folder in folders]

    def sample(self):
        server = memory_sample(self.wineserver.pid)
        return {**memory_sample(self.pid), "wineserver_handles": server["handles"],
                "wineserver_anonymous_kib": server["anonymous_kib"]}

    def stop(self):
        # SIGINT reaches a Wine console program as Ctrl+C, the agent's ordinary way to stop.
        if self.process is not None and self.process.poll() is None and self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGINT)
                self.process.wait(timeout=30)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        super().stop()
        if self.wineserver is not None:
            subprocess.run([str(WINESERVER), "--kill"], env=self.environment(), stderr=subprocess.DEVNULL)
            benchlib.stop(self.wineserver, grace=30)

    def plot(self, csv_path, png_path):
        linux_csv = csv_path.parent / f"{LinuxAgent.stem}.csv"
        panels = [panel(linux_csv, "Linux (soak.csv)")] if linux_csv.exists() else []
        panels.append(panel(csv_path, "Windows under Wine (soak-windows.csv)"))
        draw(panels, png_path, 1100 * len(panels))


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
        if self.thread.is_alive():
            self.thread.join()
        benchlib.stop(self.process)


def reset_loop(port, stopped, counts):
    """Resets the token every RESET_SECONDS; counts the answers and keeps what each failure was."""
    began = time.monotonic()
    while not stopped.wait(RESET_SECONDS):
        try:
            status, _, body = benchlib.http_get(port, "/index/reset")
            ok = status == 200 and b'"code":200' in body
            what = f"{status} {body[:200].decode(errors='replace')}"
        except OSError as error:
            ok, what = False, f"{type(error).__name__}: {error}"
        counts["ok" if ok else "failed"] += 1
        if not ok:
            counts["failures"].append(f"at {time.monotonic() - began:.0f} s: {what}")


def panel(csv_path, title):
    """The gnuplot commands of one panel: memory on the left axis, counts on the right, from the
    columns the file has (older runs have private_kib where newer ones have anonymous_kib)."""
    with csv_path.open() as file:
        header = next(csv.reader(file))
    index = {name: number + 1 for number, name in enumerate(header)}
    series = [("rss_kib", "resident set", "x1y1", "lw 2 lc 1"),
              ("anonymous_kib", "anonymous memory (Anonymous + Swap)", "x1y1", "lw 2 lc 2"),
              ("private_kib", "private memory (Private_Clean + Private_Dirty)", "x1y1", "lw 2 lc 2"),
              ("wineserver_anonymous_kib", "wineserver anonymous memory", "x1y1", "lw 1 lc 7 dt 3"),
              ("handles", "open handles", "x1y2", "lw 2 lc 3"),
              ("threads", "threads", "x1y2", "lw 1 lc 4 dt 2"),
              ("wineserver_handles", "wineserver descriptors", "x1y2", "lw 1 lc 6 dt 4")]
    lines = []
    for column, name, axes, style in series:
        if column in index:
            value = f"(${index[column]}/1024)" if COLUMNS[column][2] else str(index[column])
            lines.append(f'"{csv_path}" using ($1/60):{value} skip 1 axes {axes} with lines {style} title "{name}"')
    return f'set title "{title}"\nplot ' + ", \\\n     ".join(lines) + "\n"


def draw(panels, png_path, width):
    script = f"""
set terminal pngcairo size {width},550 font ",11" noenhanced
set output "{png_path}"
set datafile separator ","
set xlabel "minutes"
set ylabel "memory (MiB)"
set y2label "open handles / threads"
set y2tics
set ytics nomirror
set yrange [0:*]
set y2range [0:*]
set key outside bottom center horizontal maxrows 3
set grid
set multiplot layout 1,{len(panels)}
{"".join(panels)}unset multiplot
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


def shown(column, value, digits=1):
    return f"{value / 1024:.{digits}f} MiB" if COLUMNS[column][2] else f"{value}"


def run_load(agent, args, work, midnight_clock):
    """Starts the MC, the agent, wrk and the resetter, samples until the end; returns the samples,
    the reset counts, wrk's report and whether the agent still ran at the end."""
    port, mc_port = benchlib.free_port(), benchlib.free_port()
    (work / "conf").mkdir()
    (work / "conf" / "app.conf").write_text(
        f"HttpPort = {port}\nmcaddr = http://127.0.0.1:{mc_port}/\nmcsecret = soak\nmcapi = acl\n"
        "memo = soak\nlog_level = 6\n")
    (work / "static").mkdir()
    (work / "static" / "app.css").write_bytes(bytes(range(256)) * 64)
    (work / "routes.lua").write_text(ROUTES_LUA)
    shutil.copytree(benchlib.ROOT / "views", work / "views")

    stopped = threading.Event()
    resets = {"ok": 0, "failed": 0, "failures": []}
    mc = FlappingMc(mc_port)
    wrk = None
    try:
        agent.deploy()
        mc.start()
        agent.launch(midnight_clock, port)
        wrk = subprocess.Popen(["wrk", "-t1", f"-c{args.connections}", f"-d{args.seconds}s", "-s",
                                str(work / "routes.lua"), f"http://127.0.0.1:{port}"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        resetter = threading.Thread(target=reset_loop, args=(port, stopped, resets), daemon=True)
        resetter.start()

        rows = []
        began = time.monotonic()
        while time.monotonic() - began < args.seconds and agent.alive():
            elapsed = round(time.monotonic() - began)
            try:
                sample = agent.sample()
            except OSError:
                break  # the agent ended between the check and the sample
            rows.append({"seconds": elapsed, **sample})
            print(f"{elapsed:5d} s  " + "  ".join(f"{COLUMNS[c][0]} {shown(c, sample[c])}" for c in agent.columns),
                  flush=True)
            time.sleep(SAMPLE_SECONDS - (time.monotonic() - began) % SAMPLE_SECONDS)
        stopped.set()
        alive = agent.alive()
        if not alive:
            wrk.kill()
        wrk_output, _ = wrk.communicate(timeout=60)
        return rows, resets, wrk_output, alive
    finally:
        stopped.set()
        if wrk is not None and wrk.poll() is None:
            wrk.kill()
        agent.stop()
        mc.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--windows", action="store_true", help="run build-windows/brindle.exe under Wine")
    parser.add_argument("--seconds", type=int, help="length of the run (1800, or 600 with --windows)")
    parser.add_argument("--clock", choices=["midnight", "real"],
                        help="start the agent's clock at 23:59 (libfaketime) so the log rotates, or leave it real "
                             "(midnight by default)")
    parser.add_argument("--out", default=str(benchlib.ROOT / "docs"))
    parser.add_argument("--connections", type=int, default=32)
    args = parser.parse_args()
    for tool in ("wrk", "faketime", "gnuplot"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: run scripts/install-bench-deps")

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="brindle-soak-"))
    agent = (WineAgent if args.windows else LinuxAgent)(work)
    args.seconds = args.seconds or agent.default_seconds
    args.clock = args.clock or agent.default_clock
    midnight_clock = args.clock == "midnight"
    try:
        print(f"{agent.label}, {args.seconds} s, clock {args.clock}; machine: {benchlib.machine_load()}", flush=True)
        rows, resets, wrk_output, alive = run_load(agent, args, work, midnight_clock)
        rotated = sorted(p.name for p in (work / "runtime" / "logs").glob("system.*.log"))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    csv_path = out / f"{agent.stem}.csv"
    with csv_path.open("w", newline="") as file:
        writer = csv.DictWriter(file, fieldnames=["seconds", *agent.columns])
        writer.writeheader()
        writer.writerows(rows)
    agent.plot(csv_path, out / f"{agent.stem}.png")

    warm = rows[1:] if len(rows) > 3 else rows
    print("\n" + wrk_output)
    print(f"resets: {resets['ok']} answered, {resets['failed']} failed")
    for failure in resets["failures"][:10]:
        print(f"  reset failed {failure}")
    print(f"rotated log files: {', '.join(rotated) or 'none'}" + ("" if midnight_clock else " (clock left real)"))
    all_flat = bool(warm)
    for column, tolerance in agent.verdicts.items():
        is_flat, early, late = flat([r[column] for r in warm], tolerance) if warm else (False, 0, 0)
        all_flat = all_flat and is_flat
        print(f"{COLUMNS[column][1]}: early max {shown(column, early)}, late max {shown(column, late)} "
              f"-> {'flat' if is_flat else 'GROWING'}")
    warm_seconds = min(120, args.seconds // 10)
    slopes = []
    for column in agent.slopes:
        slope = slope_per_hour(rows, column, warm_seconds)
        slopes.append(f"{COLUMNS[column][1]} {slope / 1024:+.2f} MiB/h" if COLUMNS[column][2] else
                      f"{COLUMNS[column][1]} {slope:+.1f}/h")
    print(f"slope after the first {warm_seconds} s: {', '.join(slopes)}")
    print(f"agent still running: {'yes' if alive else 'NO'}")
    print(f"machine at the end: {benchlib.machine_load()}")
    rotation_ok = bool(rotated) or not midnight_clock
    return 0 if all_flat and alive and rotation_ok and resets["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
