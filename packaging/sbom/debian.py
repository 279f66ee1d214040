"""What dpkg knows of the files a build used: the binary package that installed each file, the
packages' versions and source packages, their copyright files, and the system's name."""

import dataclasses
import os
import re
import subprocess

from compiler import TOOL_ENVIRONMENT
from errors import SbomError

# Merged /usr: dpkg may know a file under /lib that the build reached under /usr/lib, or the reverse.
_MERGED_FOLDERS = ("bin", "sbin", "lib", "lib32", "lib64", "libx32")


@dataclasses.dataclass(frozen=True)
class PackageInfo:
    name: str  # without an architecture qualifier
    architecture: str
    version: str
    source: str
    source_version: str
    homepage: str
    maintainer: str


def _merged_usr_alias(path):
    for folder in _MERGED_FOLDERS:
        if path.startswith(f"/usr/{folder}/"):
            return path[len("/usr"):]
        if path.startswith(f"/{folder}/"):
            return "/usr" + path
    return None


def _candidates(path):
    """The names under which dpkg may know path: with its links followed first, as the build read it."""
    real = os.path.realpath(path)
    normal = os.path.normpath(path)
    names = [real, _merged_usr_alias(real), normal, _merged_usr_alias(normal)]
    return list(dict.fromkeys(name for name in names if name))


def _dpkg(argv):
    # dpkg-query says "no path found" on standard error and exits 1 when only some paths are unknown.
    try:
        done = subprocess.run(argv, capture_output=True, text=True, encoding="utf-8", errors="replace",
                              env=TOOL_ENVIRONMENT, check=False)
    except OSError as error:
        raise SbomError(f"cannot run {argv[0]}: {error.strerror}") from error
    if done.returncode not in (0, 1):
        raise SbomError(f"{argv[0]} {argv[1]} failed (status {done.returncode}): {done.stderr.strip()}")
    return done.stdout


def owners(paths):
    """The binary package (and the path dpkg knows it by) of each path; paths of no package are left out."""
    candidates = {path: _candidates(path) for path in paths}
    queried = sorted({name for names in candidates.values() for name in names})
    known = {}
    for start in range(0, len(queried), 2000):
        for line in _dpkg(["dpkg-query", "-S", "--", *queried[start:start + 2000]]).splitlines():
            if line.startswith("diversion by ") or ": " not in line:
                continue
            packages, _, name = line.partition(": ")
            known.setdefault(name, packages.split(",")[0].strip().split(":")[0])
    found = {}
    for path, names in candidates.items():
        for name in names:
            if name in known:
                found[path] = (known[name], name)
                break
    return found


def package_info(packages):
    fields = ["${Package}", "${Architecture}", "${Version}", "${source:Package}", "${source:Version}", "${Homepage}",
              "${Maintainer}"]
    output = _dpkg(["dpkg-query", "-W", "-f=" + "\\t".join(fields) + "\\n", "--", *sorted(packages)])
    infos = {}
    for line in output.splitlines():
        values = line.split("\t")
        if len(values) == len(fields):
            infos[values[0]] = PackageInfo(*values)
    missing = sorted(set(packages) - set(infos))
    if missing:
        raise SbomError(f"dpkg-query knows nothing of {', '.join(missing)}")
    return infos


def copyright_file(package):
    return f"/usr/share/doc/{package}/copyright"


def read_text(path, what):
    try:
        with open(path, encoding="utf-8") as text_file:
            return text_file.read()
    except (OSError, UnicodeDecodeError) as error:
        raise SbomError(f"cannot read {what} {path}: {error}") from error


def _paragraphs(text):
    return [paragraph for paragraph in re.split(r"\n[ \t]*\n", text.strip("\n")) if paragraph.strip()]


def _field(paragraph, name):
    """The field's first line and its continuation lines, as they stand, or None."""
    lines = paragraph.split("\n")
    for at, line in enumerate(lines):
        if line.lower().startswith(name.lower() + ":"):
            more = []
            for continued in lines[at + 1:]:
                if continued[:1] not in (" ", "\t"):
                    break
                more.append(continued)
            return line[len(name) + 1:].strip(), more
    return None


def _files_patterns(paragraph):
    files = _field(paragraph, "Files")
    return None if files is None else set(" ".join([files[0], *files[1]]).split())


def copyright_paragraphs(text, patterns, path):
    """The paragraphs of a machine-readable (DEP-5) copyright file whose Files: field lists one of the
    patterns, with the stand-alone License paragraphs of the licences they name without a text."""
    if not text.startswith("Format:") or "copyright-format" not in text.split("\n", 1)[0]:
        raise SbomError(f"{path} is not in the machine-readable format, so its paragraphs cannot be picked")
    paragraphs = _paragraphs(text)
    # A licence's text: a stand-alone License paragraph, else the first License field that holds it.
    licence_texts = {}
    for paragraph in sorted(paragraphs, key=lambda paragraph: _files_patterns(paragraph) is not None):
        licence = _field(paragraph, "License")
        if licence and licence[1] and _field(paragraph, "Format") is None:
            licence_texts.setdefault(licence[0], "\n".join([f"License: {licence[0]}", *licence[1]]))
    chosen = []
    named = []
    for paragraph in paragraphs:
        files = _files_patterns(paragraph)
        if files is None or not files & set(patterns):
            continue
        chosen.append(paragraph)
        licence = _field(paragraph, "License")
        if licence and not licence[1]:
            named += [licence[0]] + re.split(r"\s+(?:and|or)\s+|,\s*", licence[0])
    listed = set().union(*(_files_patterns(paragraph) for paragraph in chosen)) if chosen else set()
    missing = sorted(set(patterns) - listed)
    if missing:
        raise SbomError(f"{path} has no Files: paragraph for {', '.join(missing)}")
    for name in dict.fromkeys(named):
        if name in licence_texts and licence_texts[name] not in chosen:
            chosen.append(licence_texts[name])
    return "\n\n".join(chosen) + "\n"


def os_release():
    """The system's ID, VERSION_ID and NAME from os-release."""
    values = {}
    for path in ("/etc/os-release", "/usr/lib/os-release"):
        if os.path.exists(path):
            for line in read_text(path, "the system's release file").splitlines():
                key, _, value = line.partition("=")
                values[key.strip()] = value.strip().strip('"')
            break
    if "ID" not in values:
        raise SbomError("no /etc/os-release: cannot name the distribution the packages come from")
    return values.get("ID"), values.get("VERSION_ID", ""), values.get("NAME", values["ID"])
