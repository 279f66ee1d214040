"""Shared pieces of the benchmarks: a temp deployment of the agent beside a fake MC, an nginx
that serves the same bytes, small HTTP helpers, and the machine-load report."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("BRINDLE_BUILD_DIR", ROOT / "build"))
AGENT_BINARY = BUILD / "brindle"
FAKE_MC = BUILD / "tests" / "fake_mc"
SERVER_CORE = "0"
CLIENT_CORE = "1"


def _exit_on_term(signum, frame):
    raise SystemExit(128 + signum)


# A stopped benchmark still runs its cleanup (the finally blocks that stop what it started).
signal.signal(signal.SIGTERM, _exit_on_term)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.005)
    return False


def stop(process, grace=5.0):
    """Ends a process this run started, by its own handle."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def pin(pid, core):
    """Pins every thread of pid to one core."""
    subprocess.run(["taskset", "-a", "-p", "-c", core, str(pid)], check=True, stdout=subprocess.DEVNULL)


def cpu_ns(pid):
    """CPU time used so far by every thread of pid, in nanoseconds."""
    total = 0
    for stat in Path(f"/proc/{pid}/task").glob("*/schedstat"):
        try:
            total += int(stat.read_text().split()[0])
        except OSError:
            pass  # a thread that just ended
    return total


def http_get(port, path, sock=None):
    """One keep-alive GET; returns (status, headers dict with lower-case names, body)."""
    own = sock is None
    if own:
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        return read_response(sock)
    finally:
        if own:
            sock.close()


def read_response(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the head ended")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed inside the body")
        body += chunk
    return status, headers, body


def _process_table():
    """{pid: (name, parent pid, CPU ticks used)} of every process now running."""
    table = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        table[int(entry.name)] = (name, int(fields[1]), int(fields[11]) + int(fields[12]))
    return table


def busy_processes(interval=0.5, share=0.2):
    """Names of the processes, other than this run's own, that kept more than share of a core busy
    over interval seconds: other engineers' compilers, tests or fuzzers."""
    before = _process_table()
    time.sleep(interval)
    after = _process_table()
    limit = share * interval * os.sysconf("SC_CLK_TCK")

    def ours(pid):
        seen = set()
        while pid > 1 and pid not in seen:
            if pid == os.getpid():
                return True
            seen.add(pid)
            pid = after.get(pid, before.get(pid, ("", 0, 0)))[1]
        return False

    return sorted(name for pid, (name, _, ticks) in after.items()
                  if ticks - before.get(pid, (name, 0, 0))[2] > limit and not ours(pid))


def machine_load():
    """A one-line description of how loaded the machine is now."""
    load = os.getloadavg()
    busy = busy_processes()
    text = f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}"
    text += f", other busy processes: {', '.join(busy)}" if busy else ", no other busy process"
    return text


def wait_for_quiet(limit_seconds):
    """Waits up to limit_seconds for other engineers' work to end; says how it went."""
    deadline = time.monotonic() + limit_seconds
    while busy_processes() and time.monotonic() < deadline:
        time.sleep(1)
    return machine_load()


class Agent:
    """The agent in a fresh temp deployment (binary, views, conf/app.conf) beside a fake MC that
    grants a fixed key, so that /acl.js renders a real script."""

    KEY = "bench-acl-key-0123456789abcdef"
    SECRET = "bench-secret"

    def __init__(self, with_mc=True, binary=None, fake_mc=None, views=None):
        """binary, fake_mc and views default to those of BUILD and of this source tree; another
        build (a baseline's) brings its own."""
        self.dir = Path(tempfile.mkdtemp(prefix="brindle-bench-"))
        self.port = free_port()
        self.mc = None
        self.process = None
        shutil.copy2(binary or AGENT_BINARY, self.dir / "brindle")
        shutil.copytree(views or ROOT / "views", self.dir / "views")
        (self.dir / "conf").mkdir()
        lines = [f"HttpPort = {self.port}"]
        if with_mc:
            mc_port = free_port()
            self.mc = subprocess.Popen(
                [str(fake_mc or FAKE_MC), "--port", str(mc_port), "--secret", self.SECRET, "--key", self.KEY, "--expire", "3600"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_for_port(mc_port):
                raise RuntimeError("the fake MC did not start")
            lines += [f"mcaddr = http://127.0.0.1:{mc_port}/", f"mcsecret = {self.SECRET}", "mcapi = acl"]
        (self.dir / "conf" / "app.conf").write_text("\n".join(lines) + "\n")

    def start(self, core=None):
        prefix = ["taskset", "-c", core] if core is not None else []
        self.process = subprocess.Popen(prefix + ["./brindle"], cwd=self.dir,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(self.port):
            raise RuntimeError("the agent did not start listening")
        return self.process

    def wait_for_key(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status, _, body = http_get(self.port, "/acl.js")
            if status == 200 and self.KEY.encode() in body:
                return
            time.sleep(0.05)
        raise RuntimeError("the agent got no key from the fake MC")

    def stop(self):
        stop(self.process)
        self.process = None

    def close(self):
        self.stop()
        stop(self.mc)
        shutil.rmtree(self.dir, ignore_errors=True)


class Nginx:
    """nginx with one worker serving the given bodies as static files with the agent's types."""

    def __init__(self, files):
        """files: {url path: (content type without charset, charset or None, body bytes, extra
        headers {name: value} that the agent sends with it)}"""
        self.dir = Path(tempfile.mkdtemp(prefix="brindle-bench-nginx-"))
        self.port = free_port()
        self.process = None
        os.chmod(self.dir, 0o755)  # the worker may run as another user
        (self.dir / "tmp").mkdir()
        locations = []
        for path, (content_type, charset, body, extra) in files.items():
            target = self.dir / "root" / path.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(body)
            charset_line = f" charset {charset}; charset_types {content_type};" if charset else ""
            header_lines = "".join(f" add_header {name} \"{value}\" always;" for name, value in extra.items())
            locations.append(
                f"    location = {path} {{ types {{}} default_type {content_type};{charset_line}{header_lines} }}")
        for folder in [self.dir / "root", *(self.dir / "root").rglob("*")]:
            os.chmod(folder, 0o755 if folder.is_dir() else 0o644)
        temp = self.dir / "tmp"
        # The fastest static setup nginx offers for small files: cached descriptors, no access
        # log, no ETag or ranges, and a keep-alive that never ends during a run.
        config = f"""worker_processes 1;
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  server_tokens off;
  etag off;
  max_ranges 0;
  open_file_cache max=64 inactive=3600s;
  open_file_cache_valid 3600s;
  client_body_temp_path {temp};
  proxy_temp_path {temp};
  fastcgi_temp_path {temp};
  uwsgi_temp_path {temp};
  scgi_temp_path {temp};
  server {{
    listen 127.0.0.1:{self.port};
    root {self.dir}/root;
{chr(10).join(locations)}
  }}
}}
"""
        (self.dir / "nginx.conf").write_text(config)

    def start(self, core):
        self.process = subprocess.Popen(
            ["taskset", "-c", core, "nginx", "-p", str(self.dir), "-e", str(self.dir / "error.log"),
             "-c", str(self.dir / "nginx.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(self.port):
            raise RuntimeError("nginx did not start listening: " + (self.dir / "error.log").read_text())

    def worker_pids(self):
        children = Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children").read_text().split()
        return [int(pid) for pid in children]

    def close(self):
        # SIGQUIT is nginx's graceful stop; the master ends its worker itself.
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def split_content_type(value):
    """'text/html; charset=utf-8' -> ('text/html', 'utf-8')."""
    kind, _, rest = value.partition(";")
    charset = rest.strip().partition("=")[2] or None
    return kind.strip(), charset


def table(header, rows):
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    out = [line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [line(row) for row in rows]
    return "\n".join(out)


class Figure:
    """One line of the summary: what was measured, the figure, the target and whether it is met.
    met None marks a figure that is only reported (a comparison with a baseline, say): it has no
    target to miss."""

    def __init__(self, name, value, target, met):
        self.name, self.value, self.target, self.met = name, value, target, met


def report(figures, title="Summary"):
    """Prints the summary table; returns the exit status (1 when a target is missed)."""
    print()
    print(f"{title} ({machine_load()})")
    print(table(["measure", "figure", "target", "met"],
                [[f.name, f.value, f.target, "-" if f.met is None else "yes" if f.met else "NO"]
                 for f in figures]))
    return 0 if all(f.met is None or f.met for f in figures) else 1


def smaps_rollup(pid):
    """The fields of /proc/PID/smaps_rollup in KiB."""
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        name, _, rest = line.partition(":")
        fields[name.strip()] = int(rest.split()[0])
    return fields


def raise_fd_limit():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard
