"""The baseline the benchmarks compare the agent with: BENCH_BASELINE names a git revision (HEAD~3,
a branch, a sha), which is built once into build-baseline/<full sha>/ (src/ holds the commit's
files from `git archive`, build/ its own Linux tree with only brindle and fake_mc built) and
reused by every later run; ninja makes a rerun quick, ccache the first build."""

import fcntl
import os
import shutil
import subprocess
import time
from pathlib import Path

import benchlib

TREES = benchlib.ROOT / "build-baseline"


class Build:
    """A built baseline: its binaries and the views/ of its own source."""

    def __init__(self, revision, sha, tree):
        self.revision, self.sha, self.tree = revision, sha, tree
        self.source = tree / "src"
        self.build = tree / "build"
        self.binary = self.build / "brindle"
        self.fake_mc = self.build / "tests" / "fake_mc"
        self.views = self.source / "views"

    @property
    def label(self):
        short = self.sha[:10]
        return short if self.revision.startswith(short) else f"{self.revision} = {short}"

    def agent(self):
        """A deployment of the baseline agent beside the baseline's own fake MC."""
        return benchlib.Agent(with_mc=True, binary=self.binary, fake_mc=self.fake_mc, views=self.views)


def requested():
    """The revision BENCH_BASELINE names, or None when none is asked for."""
    return os.environ.get("BENCH_BASELINE", "").strip() or None


def resolve(revision):
    """The full sha of the commit revision names; fails when it names none."""
    result = subprocess.run(["git", "-C", str(benchlib.ROOT), "rev-parse", "--verify", "--quiet",
                             f"{revision}^{{commit}}"], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"BENCH_BASELINE={revision} names no commit of this repository")
    return result.stdout.strip()


def _run_logged(command, log):
    with open(log, "a") as out:
        out.write(f"$ {' '.join(command)}\n")
        out.flush()
        result = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        tail = "".join(Path(log).read_text().splitlines(keepends=True)[-30:])
        raise RuntimeError(f"{command[0]} failed with status {result.returncode} (log {log}):\n{tail}")


def _extract(sha, source):
    """The commit's files into source, which appears only once complete."""
    partial = source.with_name(source.name + ".partial")
    shutil.rmtree(partial, ignore_errors=True)
    partial.mkdir(parents=True)
    archive = subprocess.Popen(["git", "-C", str(benchlib.ROOT), "archive", "--format=tar", sha],
                               stdout=subprocess.PIPE)
    untar = subprocess.run(["tar", "-x", "-C", str(partial)], stdin=archive.stdout)
    archive.stdout.close()
    if archive.wait() != 0 or untar.returncode != 0:
        shutil.rmtree(partial, ignore_errors=True)
        raise RuntimeError(f"could not extract {sha} with git archive")
    partial.rename(source)


def build(revision=None):
    """The Build of revision (BENCH_BASELINE when None), built or brought up to date; None when no
    baseline is asked for. Runs that ask at the same time wait for each other (a lock per tree)."""
    revision = revision or requested()
    if revision is None:
        return None
    sha = resolve(revision)
    result = Build(revision, sha, TREES / sha)
    result.tree.mkdir(parents=True, exist_ok=True)
    log = result.tree / "build.log"
    with open(result.tree / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        start = time.monotonic()
        fresh = not result.source.exists()
        print(f"baseline {result.label}: {'building' if fresh else 'reusing'} {result.tree}", flush=True)
        if fresh:
            _extract(sha, result.source)
        if not (result.build / "build.ninja").exists():
            # The linux preset's build type; warnings of an older compiler's era do not stop it.
            _run_logged(["cmake", "-S", str(result.source), "-B", str(result.build), "-G", "Ninja",
                         "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBRINDLE_WERROR=OFF"], log)
        _run_logged(["cmake", "--build", str(result.build), "-j", str(os.cpu_count() or 2),
                     "--target", "brindle", "fake_mc"], log)
        for needed in (result.binary, result.fake_mc, result.views):
            if not needed.exists():
                raise RuntimeError(f"the baseline build has no {needed}")
        print(f"baseline {result.label}: ready in {time.monotonic() - start:.0f} s", flush=True)
    return result


if __name__ == "__main__":
    import sys
    built = build(sys.argv[1] if len(sys.argv) > 1 else None)
    print(built.binary if built else "BENCH_BASELINE is not set and no revision was given")
