#!/usr/bin/env python3
"""A PC's day in an hour: the agent fetching and renewing its ACL key while its wall clock is set
back and forward, its MC goes away and comes back, and its machine gains an address and loses it.

Everything runs in a network namespace of its own (unshare -n): loopback for the MC and the pages,
a veth pair whose ends carry the addresses; nothing else is reachable. The agent runs under
libfaketime with the monotonic clocks left real, and the run steps its wall clock by rewriting the
offset file libfaketime reads at every call. The MC is played by this script: it grants keys of
60 s, each with a name of its own so that its issue time is known, records every request with its
arrival on the monotonic clock and the addresses it carried, and when down refuses connections
for half the outage and answers 503 for the other half.

The timetable is scaled to the length of the run (3600 s by default). Checks, printed at the end
with their figures:
  1. every key request came on time: at most 15 s after it was due on elapsed time, which is 45 s
     after the previous successful reply, 10 s after a failed one, at once after an address change
     and, while the MC refuses connections (the requests then never reach it), when it is back;
  2. no page saw an expired key for longer than the renewal window and one pass (25 s), not
     counting the time the MC was down;
  3. the added address reached the MC, and so did its removal.
Writes docs/day.csv (one row per event or sample) and docs/day.png."""

import argparse
import csv
import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qsl

import benchlib

KEY_SECONDS = 60
RENEW_EARLY_SECONDS = 15
PASS_SECONDS = 10
LATE_LIMIT = 15
EXPIRED_LIMIT = RENEW_EARLY_SECONDS + PASS_SECONDS
PAGE_SECONDS = 1
MIN_SECONDS = 420  # room for the timetable's moments to stay apart with an outage of 90 s
SECRET = "day-secret"

NAMESPACE_MARK = "BRINDLE_DAY_OUTER_NETNS"
BASE_LINK, ADDED_LINK = "brday0", "brday1"
BASE_ADDRESS, ADDED_ADDRESS = "10.77.0.1/24", "10.77.1.1/24"
ADDED_HOST = ADDED_ADDRESS.split("/")[0]


@dataclass
class Moment:
    seconds: float
    event: str  # clock, mc or address
    detail: str  # the clock offset, the MC's state, or added/removed


@dataclass
class Request:
    seconds: float
    outcome: str  # ok, 503 or bad signature
    addr: str
    key: str = ""


@dataclass
class Page:
    seconds: float
    key: str | None  # None when the page did not answer


def timetable(seconds):
    """The run's moments, scaled to its length: the wall clock goes back a day, forward a day, back
    8 hours and later forward a day; the MC is down for a tenth of the run (90 s at least, longer
    than a key lives) in the middle; an address comes and goes in the last third."""
    down = 0.40 * seconds
    outage = max(seconds / 10, 90)
    return [
        Moment(0.08 * seconds, "clock", "-1d"),
        Moment(0.18 * seconds, "clock", "+0"),
        Moment(0.28 * seconds, "clock", "-8h"),
        Moment(down, "mc", "refusing"),
        Moment(down + outage / 2, "mc", "503"),
        Moment(down + outage, "mc", "up"),
        Moment(0.62 * seconds, "address", "added"),
        Moment(0.75 * seconds, "clock", "+16h"),
        Moment(0.87 * seconds, "address", "removed"),
    ]


def offset_seconds(offset):
    """libfaketime's relative offset ("+0", "-1d", "-8h", "+16h") in seconds."""
    units = {"s": 1, "m": 60, "h": 3600, "d": 86400}
    unit = units.get(offset[-1], 1)
    return float(offset.rstrip("smhd")) * unit


def step_label(before, after):
    change = offset_seconds(after) - offset_seconds(before)
    hours = abs(change) / 3600
    amount = f"{hours / 24:g} d" if hours % 24 == 0 else f"{hours:g} h"
    return f"clock {'back' if change < 0 else 'forward'} {amount}"


def outages(moments):
    """(went down, back up) and (refusing from, answering again) of the MC, in seconds."""
    at = {m.detail: m.seconds for m in moments if m.event == "mc"}
    return [(at["refusing"], at["up"])], [(at["refusing"], at["503"])]


def ip(*arguments):
    result = subprocess.run(["ip", *arguments], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"ip {' '.join(arguments)} failed: {result.stderr.strip()}")
    return result.stdout


# --- the network namespace --------------------------------------------------------------------


def enter_namespace():
    """Runs this script again in a network namespace of its own; returns only when none can be made."""
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    try:
        probe = subprocess.run([*unshare, "true"], capture_output=True, text=True)
        why = probe.stderr.strip() or f"exit status {probe.returncode}"
    except OSError as error:
        probe, why = None, str(error)
    if probe is None or probe.returncode != 0:
        print(f"cannot make a network namespace ({' '.join(unshare)}: {why}); the day run needs one",
              file=sys.stderr)
        sys.exit(1)
    env = dict(os.environ, **{NAMESPACE_MARK: str(os.stat("/proc/self/ns/net").st_ino)})
    os.execvpe(unshare[0], [*unshare, "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]], env)


def set_up_namespace():
    """Checks this is a namespace of its own with nothing but loopback, then adds the veth pair and
    the base address the agent publishes throughout the run."""
    if os.stat("/proc/self/ns/net").st_ino == int(os.environ[NAMESPACE_MARK]):
        sys.exit("the day run is not in a network namespace of its own")
    links = [line.split(":")[1].strip() for line in ip("-o", "link", "show").splitlines()]
    if links != ["lo"]:
        sys.exit(f"the new network namespace is not empty: {', '.join(links)}")
    ip("link", "set", "lo", "up")
    ip("link", "add", BASE_LINK, "type", "veth", "peer", "name", ADDED_LINK)
    ip("address", "add", BASE_ADDRESS, "dev", BASE_LINK)
    ip("link", "set", BASE_LINK, "up")
    ip("link", "set", ADDED_LINK, "up")


# --- the MC -----------------------------------------------------------------------------------


def signature(fields, secret):
    """The MC's check of a request: MD5 of its fields sorted by name as name=value joined by "&",
    followed by the secret."""
    joined = "&".join(f"{name}={value}" for name, value in sorted(fields))
    return hashlib.md5((joined + secret).encode()).hexdigest()


class Mc:
    """The MC as the run plays it on loopback: grants keys of KEY_SECONDS, each named by its number,
    and records every request; when refusing, its listening socket is closed, and in 503 mode it
    answers every request with that status."""

    def __init__(self, began):
        self.began = began
        self.port = benchlib.free_port()
        self.mode = "up"
        self.requests = []
        self.issued = {}  # key: second it was issued
        self.lock = threading.Lock()
        self.server = None

    def listen(self):
        mc = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                status, reply = mc.answer(body, self.headers.get("Access-Token", ""))
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        # HTTP/1.0 answers close every connection, so that no kept-alive one outlives a refusal.
        self.server = ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def answer(self, body, token):
        fields = parse_qsl(body.decode(errors="replace"), keep_blank_values=True)
        addr = dict(fields).get("addr", "")
        with self.lock:
            seconds = time.monotonic() - self.began
            if self.mode == "503":
                request, status, reply = Request(seconds, "503", addr), 503, {"code": 503, "msg": "unavailable"}
            elif token != signature(fields, SECRET):
                request, status, reply = Request(seconds, "bad signature", addr), 200, {"code": 401, "msg": "bad signature"}
            else:
                key = f"day-key-{len(self.issued) + 1:04d}"
                self.issued[key] = seconds
                request, status = Request(seconds, "ok", addr, key), 200
                reply = {"code": 200, "msg": "", "data": {"acl_key": key, "expire": KEY_SECONDS}}
            self.requests.append(request)
        print(f"{seconds:7.1f} s  key request: {' '.join(filter(None, [request.outcome, request.key]))}, addr {addr}",
              flush=True)
        return status, json.dumps(reply).encode()

    def set_mode(self, mode):
        if mode == "refusing":
            self.close()
        elif self.server is None:
            self.listen()
        with self.lock:
            self.mode = mode

    def close(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None


# --- the agent and its pages ------------------------------------------------------------------


class Agent:
    """build/brindle in a temp deployment, under libfaketime with a wall clock offset that the run
    sets by rewriting a file; CLOCK_MONOTONIC and CLOCK_BOOTTIME stay real."""

    def __init__(self, work, mc_port):
        self.work = work
        self.port = benchlib.free_port()
        self.offset_file = work / "clock-offset"
        self.process = None
        shutil.copy2(benchlib.AGENT_BINARY, work / "brindle")
        shutil.copytree(benchlib.ROOT / "views", work / "views")
        (work / "conf").mkdir()
        (work / "conf" / "app.conf").write_text(
            f"HttpPort = {self.port}\nmcaddr = http://127.0.0.1:{mc_port}/\nmcsecret = {SECRET}\nmcapi = acl\n"
            "memo = day\nlog_level = 6\n")
        self.set_clock("+0")

    def set_clock(self, offset):
        # Replaced whole, so that libfaketime never reads a half-written offset.
        scratch = self.offset_file.with_suffix(".new")
        scratch.write_text(offset + "\n")
        scratch.replace(self.offset_file)

    def start(self, libfaketime):
        env = dict(os.environ, LD_PRELOAD=libfaketime, FAKETIME_TIMESTAMP_FILE=str(self.offset_file),
                   FAKETIME_NO_CACHE="1", FAKETIME_DONT_FAKE_MONOTONIC="1")
        env.pop("FAKETIME", None)
        with (self.work / "output.txt").open("w") as output:
            self.process = subprocess.Popen(["./brindle"], cwd=self.work, env=env, stdout=output,
                                            stderr=subprocess.STDOUT)
        if not benchlib.wait_for_port(self.port):
            sys.exit("the agent did not start listening")

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        benchlib.stop(self.process)


def read_pages(port, began, stopped, pages):
    """Reads /index/acl every PAGE_SECONDS as the pages do; keeps the key each one got."""
    due = time.monotonic()
    while not stopped.is_set():
        try:
            status, _, body = benchlib.http_get(port, "/index/acl")
            key = json.loads(body)["data"]["acl"] if status == 200 else None
        except (OSError, ValueError, KeyError, TypeError):
            key = None
        pages.append(Page(time.monotonic() - began, key))
        due += PAGE_SECONDS
        stopped.wait(max(0.0, due - time.monotonic()))


# --- the checks -------------------------------------------------------------------------------


@dataclass
class Lateness:
    request: Request | None  # None: no request came by the end of the run
    due: float
    reason: str  # start, reply, failure, address change or MC back
    late: float


def schedule(requests, agent_start, end, moments):
    """Each request's lateness against when it was due on elapsed time; a last entry when the next
    one was overdue at the end of the run. While the MC refuses connections the agent's attempts
    never reach it, so a request due then (or whose time allowed reached into the refusal) is due
    when the MC listens again."""
    _, refusals = outages(moments)
    changes = [m.seconds for m in moments if m.event == "address"]
    found = []
    due, reason, since = agent_start, "start", agent_start
    for request in [*requests, None]:
        arrival = request.seconds if request else end
        for change in changes:
            if since < change <= arrival and change < due:
                due, reason = change, "address change"
        for down, back in refusals:
            if down < arrival and due < back and due + LATE_LIMIT > down:
                due, reason = back, "MC back"
        if request is None:
            if end - due > LATE_LIMIT:
                found.append(Lateness(None, due, reason, end - due))
            return found
        found.append(Lateness(request, due, reason, arrival - due))
        since = arrival
        if request.outcome == "ok":
            due, reason = arrival + KEY_SECONDS - RENEW_EARLY_SECONDS, "reply"
        else:
            due, reason = arrival + PASS_SECONDS, "failure"
    return found


def overlap(start, end, spans):
    return sum(max(0.0, min(end, stop) - max(start, begin)) for begin, stop in spans)


def key_ages(pages, issued, moments):
    """(page, age of the key it got, how long that key had been expired not counting the MC's
    outage); age and expiry are None for a page without a key the MC issued."""
    down, _ = outages(moments)
    found = []
    for page in pages:
        if page.key in issued:
            age = page.seconds - issued[page.key]
            expired_since = issued[page.key] + KEY_SECONDS
            expired = 0.0
            if page.seconds > expired_since:
                expired = page.seconds - expired_since - overlap(expired_since, page.seconds, down)
            found.append((page, age, expired))
        else:
            found.append((page, None, None))
    return found


DUE = {
    "start": "the start",
    "reply": f"{KEY_SECONDS - RENEW_EARLY_SECONDS} s after a reply",
    "failure": f"{PASS_SECONDS} s after a failure",
    "address change": "the address change",
    "MC back": "the MC listening again",
}


def worst_lateness(lateness, reasons, name):
    chosen = [entry for entry in lateness if entry.reason in reasons]
    target = f"<= {LATE_LIMIT} s"
    if not chosen:
        # An address change just after a renewal fell due leaves none due by the change; the
        # address figures still time when the MC heard of it.
        return benchlib.Figure(name, "none was due by that", target, True)
    worst = max(chosen, key=lambda entry: entry.late)
    when = f"request at {worst.request.seconds:.0f} s" if worst.request else "none came by the end"
    figure = f"{worst.late:.1f} s worst of {len(chosen)} ({when}, due at {worst.due:.0f} s: {DUE[worst.reason]})"
    if worst.late > LATE_LIMIT:
        figure += f", {worst.late - LATE_LIMIT:.1f} s over"
    return benchlib.Figure(name, figure, target, worst.late <= LATE_LIMIT)


def expired_figure(ages):
    stretches = [(page, expired) for page, _, expired in ages if expired]
    target = f"<= {EXPIRED_LIMIT} s"
    if not stretches:
        return benchlib.Figure("longest a page saw an expired key (MC outage not counted)", "0 s (never)", target, True)
    page, longest = max(stretches, key=lambda item: item[1])
    figure = f"{longest:.1f} s (page at {page.seconds:.0f} s, {page.key}; {len(stretches)} pages saw one)"
    if longest > EXPIRED_LIMIT:
        figure += f", {longest - EXPIRED_LIMIT:.1f} s over"
    return benchlib.Figure("longest a page saw an expired key (MC outage not counted)", figure, target,
                           longest <= EXPIRED_LIMIT)


def page_figure(ages):
    """Pages that got no answer or a key the MC never issued, once the agent had its first key."""
    first = next((page.seconds for page, age, _ in ages if age is not None), None)
    bad = [page for page, age, _ in ages if age is None and first is not None and page.seconds > first]
    figure = f"{len(ages)} pages, {len(bad)} without a key" + (f" (first at {bad[0].seconds:.0f} s)" if bad else "")
    if first is None:
        figure = f"{len(ages)} pages, none with a key"
    return benchlib.Figure("pages answered with an issued key", figure, "all after the first key",
                           first is not None and not bad)


def address_figures(requests, moments):
    at = {m.detail: m.seconds for m in moments if m.event == "address"}
    added = next((r for r in requests if r.seconds >= at["added"] and f"//{ADDED_HOST}:" in r.addr), None)
    removed = None
    if added is not None:
        removed = next((r for r in requests if r.seconds >= max(at["removed"], added.seconds)
                        and f"//{ADDED_HOST}:" not in r.addr), None)
    return [address_figure(f"MC heard of the added address {ADDED_HOST}", added, at["added"], "with it"),
            address_figure("MC heard of its removal", removed, at["removed"], "without it")]


def address_figure(name, request, changed, carrying):
    target = f"a request {carrying} within {LATE_LIMIT} s"
    if request is None:
        return benchlib.Figure(name, f"no request {carrying} after the change at {changed:.0f} s", target, False)
    delay = request.seconds - changed
    figure = f"{delay:.1f} s after the change at {changed:.0f} s"
    if delay > LATE_LIMIT:
        figure += f", {delay - LATE_LIMIT:.1f} s over"
    return benchlib.Figure(name, figure, target, delay <= LATE_LIMIT)


def figures(mc, pages, moments, agent_start, end, alive):
    lateness = schedule(mc.requests, agent_start, end, moments)
    ages = key_ages(pages, mc.issued, moments)
    found = [
        worst_lateness(lateness, {"start", "reply"}, "key requests on time after a reply (or the start)"),
        worst_lateness(lateness, {"failure", "MC back"}, "key requests on time after a failure"),
        worst_lateness(lateness, {"address change"}, "key requests on time after an address change"),
        expired_figure(ages),
        *address_figures(mc.requests, moments),
        page_figure(ages),
        benchlib.Figure("agent still running", "yes" if alive else "no", "yes", alive),
    ]
    return found, lateness, ages


# --- the record and the plot ------------------------------------------------------------------


def write_csv(path, moments, lateness, ages):
    rows = [{"seconds": f"{m.seconds:.1f}", "event": m.event, "detail": m.detail} for m in moments]
    for entry in lateness:
        request = entry.request
        detail = f"due at {entry.due:.1f} s: {DUE[entry.reason]}"
        if request is None:
            rows.append({"seconds": "", "event": "missing request", "lateness_s": f"{entry.late:.1f}", "detail": detail})
            continue
        detail = f"{' '.join(filter(None, [request.outcome, request.key]))}; {detail}; addr {request.addr}"
        rows.append({"seconds": f"{request.seconds:.1f}", "event": "request", "lateness_s": f"{entry.late:.1f}",
                     "detail": detail})
    for page, age, expired in ages:
        rows.append({"seconds": f"{page.seconds:.1f}", "event": "page",
                     "key_age_s": "" if age is None else f"{age:.1f}",
                     "expired_s": "" if expired is None else f"{expired:.1f}",
                     "detail": "no answer" if page.key is None else page.key or "no key"})
    missing = [row for row in rows if row["seconds"] == ""]
    rows = sorted((row for row in rows if row["seconds"] != ""), key=lambda row: float(row["seconds"])) + missing
    with path.open("w", newline="") as file:
        writer = csv.DictWriter(file, fieldnames=["seconds", "event", "lateness_s", "key_age_s", "expired_s", "detail"])
        writer.writeheader()
        writer.writerows(rows)


def plot(csv_path, png_path, moments, seconds):
    """Two panels in the soak's style: request lateness, and the age of the key pages got; the clock
    steps, the MC's outage and the address changes marked on both."""
    marks = []
    offset = "+0"
    for moment in moments:
        minute = moment.seconds / 60
        if moment.event == "clock":
            text, style = step_label(offset, moment.detail), 'dt 2 lc rgb "#3060c0"'
            offset = moment.detail
        elif moment.event == "address":
            text, style = f"address {moment.detail}", 'dt 3 lc rgb "#208020"'
        else:
            text, style = {"refusing": "MC refuses", "503": "MC answers 503", "up": "MC back"}[moment.detail], \
                'dt 1 lc rgb "#c04040"'
        marks.append(f"set arrow from {minute:.3f}, graph 0 to {minute:.3f}, graph 1 nohead {style}")
        marks.append(f'set label "{text}" at {minute:.3f}, graph 0.97 rotate by 90 right offset -0.6,0 font ",9"')
    (down, back), = outages(moments)[0]
    marks.append(f'set object 1 rect from {down / 60:.3f}, graph 0 to {back / 60:.3f}, graph 1 '
                 'fc rgb "#f4d0d0" fs solid 0.6 noborder behind')
    script = f"""
set terminal pngcairo size 1100,850 font ",11" noenhanced
set output "{png_path}"
set datafile separator ","
set xlabel "minutes"
set xrange [0:{seconds / 60:.3f}]
set key outside bottom center horizontal
set grid
set lmargin 10
{chr(10).join(marks)}
set multiplot layout 2,1
set title "Brindle's day: how late each ACL key request came against its schedule on elapsed time"
set ylabel "lateness (s)"
set yrange [*:*]
granted(kind) = strcol(2) eq "request" && (strcol(6)[1:3] eq "ok " ? kind : !kind)
plot "{csv_path}" using ($1/60):(granted(1) ? $3 : 1/0) skip 1 with points pt 7 ps 0.7 lc 1 title "key request, granted", \\
     "{csv_path}" using ($1/60):(granted(0) ? $3 : 1/0) skip 1 with points pt 6 ps 0.9 lc 7 title "key request, not granted", \\
     {LATE_LIMIT} with lines dt 4 lw 2 lc rgb "#c00000" title "limit ({LATE_LIMIT} s late)"
set title "Age of the ACL key the pages got (/index/acl every {PAGE_SECONDS} s)"
set ylabel "key age (s)"
set yrange [0:*]
plot "{csv_path}" using ($1/60):(strcol(2) eq "page" ? $4 : 1/0) skip 1 with points pt 7 ps 0.25 lc 2 title "key age", \\
     {KEY_SECONDS} with lines dt 4 lw 2 lc rgb "#808080" title "key expires ({KEY_SECONDS} s)", \\
     {KEY_SECONDS + EXPIRED_LIMIT} with lines dt 4 lw 2 lc rgb "#c00000" title "limit (expired for {EXPIRED_LIMIT} s, outage not counted)"
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


# --- the run ----------------------------------------------------------------------------------


def find_libfaketime():
    found = sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1"))
    if not found:
        sys.exit("libfaketime is missing: run scripts/install-bench-deps")
    return found[0]


def live_day(args, work, libfaketime, moments):
    """Starts the MC and the agent, plays the timetable and reads the pages until the end; returns
    the MC, the pages, when the agent started, when the run ended and whether the agent still ran."""
    began = time.monotonic()
    mc = Mc(began)
    agent = Agent(work, mc.port)
    stopped = threading.Event()
    pages = []
    try:
        mc.listen()
        agent_start = time.monotonic() - began
        agent.start(libfaketime)
        reader = threading.Thread(target=read_pages, args=(agent.port, began, stopped, pages), daemon=True)
        reader.start()
        offset = "+0"
        for moment in moments:
            time.sleep(max(0.0, moment.seconds - (time.monotonic() - began)))
            if moment.event == "clock":
                agent.set_clock(moment.detail)
                text = f"{step_label(offset, moment.detail)} (offset {moment.detail})"
                offset = moment.detail
            elif moment.event == "mc":
                mc.set_mode(moment.detail)
                text = f"MC {moment.detail}"
            else:
                change = "add" if moment.detail == "added" else "del"
                ip("address", change, ADDED_ADDRESS, "dev", ADDED_LINK)
                text = f"address {ADDED_ADDRESS} {moment.detail}"
            moment.seconds = time.monotonic() - began  # as it happened
            print(f"{moment.seconds:7.1f} s  {text}", flush=True)
        time.sleep(max(0.0, args.seconds - (time.monotonic() - began)))
        stopped.set()
        reader.join()
        end = time.monotonic() - began
        return mc, pages, agent_start, end, agent.alive()
    finally:
        stopped.set()
        agent.stop()
        mc.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=3600, help=f"length of the run (3600; {MIN_SECONDS} at least)")
    parser.add_argument("--out", default=str(benchlib.ROOT / "docs"))
    parser.add_argument("--keep", action="store_true", help="keep the agent's deployment folder (its log, its output)")
    args = parser.parse_args()
    if args.seconds < MIN_SECONDS:
        sys.exit(f"--seconds must be {MIN_SECONDS} or more for the timetable's moments to stay apart")
    for tool in ("gnuplot", "ip", "unshare"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: run scripts/install-bench-deps")
    libfaketime = find_libfaketime()
    if NAMESPACE_MARK not in os.environ:
        enter_namespace()
    set_up_namespace()

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    moments = timetable(args.seconds)
    work = Path(tempfile.mkdtemp(prefix="brindle-day-"))
    print(f"A PC's day in {args.seconds} s, in a network namespace of its own; machine: {benchlib.machine_load()}")
    print("timetable: " + ", ".join(f"{m.seconds:.0f} s {m.event} {m.detail}" for m in moments), flush=True)
    try:
        mc, pages, agent_start, end, alive = live_day(args, work, libfaketime, moments)
    finally:
        if args.keep:
            print(f"the agent's deployment is kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)

    found, lateness, ages = figures(mc, pages, moments, agent_start, end, alive)
    csv_path = out / "day.csv"
    write_csv(csv_path, moments, lateness, ages)
    plot(csv_path, out / "day.png", moments, args.seconds)
    print(f"\n{len(mc.requests)} key requests ({sum(r.outcome == 'ok' for r in mc.requests)} granted), "
          f"{len(pages)} pages; written {csv_path} and {out / 'day.png'}")
    return benchlib.report(found, title=f"A PC's day in {args.seconds} s")


if __name__ == "__main__":
    sys.exit(main())
