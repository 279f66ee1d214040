"""The components of the programs: the files the build used, grouped by the Debian source package
that installed them (or by a part of one that has a licence of its own, as the licence table says),
with how each program uses them."""

import dataclasses
import re

import debian
from errors import SbomError

STATIC_LINK = "STATIC_LINK"
DYNAMIC_LINK = "DYNAMIC_LINK"

# What a program took from a file, by the kind of file.
HEADER = "header"
OBJECT = "object"
ARCHIVE = "archive"
SHARED_LIBRARY = "shared library"

_ENTRY_FIELDS = {"name", "license", "license_comment", "copyright_files", "common_licenses", "texts",
                 "upstream_version", "parts", "files"}


@dataclasses.dataclass(frozen=True)
class Use:
    program: str  # the file name of the program, as its package carries it
    kind: str
    path: str  # as dpkg knows it
    detail: str = ""  # the archive member or the shared library's soname
    package: str = ""  # the binary package that installed the file, once known


@dataclasses.dataclass
class Component:
    name: str
    source: str
    entry: dict  # the licence table's entry, or its part's
    packages: dict  # binary package name -> debian.PackageInfo
    uses: list
    upstream_version: str = ""

    def version(self):
        """The version of its binary packages (they come from one source package, so it is normally one)."""
        return ", ".join(sorted({info.version for info in self.packages.values()}))

    def link_types(self, program):
        """STATIC_LINK for code compiled or linked in (a library of headers alone too), DYNAMIC_LINK for
        a shared library the system provides; the headers of a shared library make no static link."""
        kinds = {use.kind for use in self.uses if use.program == program}
        types = set()
        if SHARED_LIBRARY in kinds:
            types.add(DYNAMIC_LINK)
        if kinds & {OBJECT, ARCHIVE} or (HEADER in kinds and SHARED_LIBRARY not in kinds):
            types.add(STATIC_LINK)
        return types

    def programs(self):
        return sorted({use.program for use in self.uses})

    def evidence(self, program, link_type):
        """What the program takes from the component, in a few words, for a relationship's comment."""
        uses = [use for use in self.uses if use.program == program]
        headers = sum(1 for use in uses if use.kind == HEADER)
        plural = "s" if headers > 1 else ""
        if link_type == DYNAMIC_LINK:
            said = "loads " + ", ".join(sorted({use.detail for use in uses if use.kind == SHARED_LIBRARY})) + \
                " at run time, which the system provides and the package does not carry"
            return said + (f"; built with {headers} of its header{plural}" if headers else "")
        said = []
        if headers and DYNAMIC_LINK not in self.link_types(program):
            said.append(f"compiled in from {headers} header{plural}")
        archives = {}
        for use in uses:
            if use.kind == ARCHIVE:
                archives.setdefault(use.path.rsplit("/", 1)[-1], set()).add(use.detail)
        objects = sorted({use.path.rsplit("/", 1)[-1] for use in uses if use.kind == OBJECT})
        linked = [f"{name} ({len(members)} member{'s' if len(members) > 1 else ''})"
                  for name, members in sorted(archives.items())] + objects
        if linked:
            said.append("linked in: " + ", ".join(linked))
        return "; ".join(said)


def check_table(table):
    """The licence table's own mistakes, before any is used."""
    sources = table.get("sources")
    if not isinstance(sources, dict) or not sources:
        raise SbomError("the licence table has no [sources] entries")
    for source, entry in sources.items():
        for where, fields in [(source, entry)] + [(f"{source} part {at}", part)
                                                  for at, part in enumerate(entry.get("parts", []))]:
            unknown = set(fields) - _ENTRY_FIELDS
            if unknown:
                raise SbomError(f"licence table, {where}: unknown fields {', '.join(sorted(unknown))}")
            for required in ("name", "license"):
                if not isinstance(fields.get(required), str) or not fields[required].strip():
                    raise SbomError(f"licence table, {where}: no {required}")
        for part in entry.get("parts", []):
            if not isinstance(part.get("files"), str):
                raise SbomError(f"licence table, {source}, {part['name']}: a part needs `files`, a regular expression")


def _entry_of(table, source, path):
    entry = table["sources"][source]
    for part in entry.get("parts", []):
        if re.search(part["files"], path):
            return part
    return entry


def group(uses, owners, infos, table, table_path):
    """The components of the uses (each path of a use must have an owner in owners: binary package,
    known path), sorted by name; a source package missing from the table is an error."""
    missing = {}
    components = {}
    for use in uses:
        package, known_path = owners[use.path]
        info = infos[package]
        if info.source not in table["sources"]:
            missing[info.source] = min(missing.get(info.source, known_path), known_path)
            continue
        entry = _entry_of(table, info.source, known_path)
        component = components.get(entry["name"])
        if component is None:
            component = components[entry["name"]] = Component(entry["name"], info.source, entry, {}, [])
        elif component.source != info.source:
            raise SbomError(f"the licence table names both {component.source} and {info.source} {entry['name']!r}, "
                            "and this build uses both")
        component.packages[package] = info
        component.uses.append(dataclasses.replace(use, path=known_path, package=package))
    if missing:
        lines = [f"  {source} (it installed {path})" for source, path in sorted(missing.items())]
        raise SbomError(f"the licence table {table_path} has no entry for these Debian source packages the build "
                        "uses; add each with its name, licence and notices:\n" + "\n".join(lines))
    return [components[name] for name in sorted(components)]


def as_data(component):
    """The component as JSON data, which from_data reads back."""
    return dataclasses.asdict(component)


def from_data(data):
    return Component(data["name"], data["source"], data["entry"],
                     {name: debian.PackageInfo(**info) for name, info in data["packages"].items()},
                     [Use(**use) for use in data["uses"]], data["upstream_version"])
