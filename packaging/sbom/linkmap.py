"""What a GNU ld link map (-Wl,-Map=<file>) says the linker put into a program: the object files it
loaded whole, the archive members it took, and the shared libraries it loaded."""

import dataclasses
import os
import re

from errors import SbomError

# Headings that end the list of archive members at the top of the map.
_SECTION_AFTER_MEMBERS = re.compile(
    r"^(As-needed library included|Merging program properties|Discarded input sections|"
    r"Allocating common symbols|Common symbol|Memory Configuration|Linker script and memory map)")
# "archive(member)" at the start of a line, the reason following on the same line or the next.
_MEMBER = re.compile(r"^(\S[^()]*)\(([^()]+)\)")
_LOAD = re.compile(r"^LOAD (.+)$")
_SHARED_LIBRARY = re.compile(r"\.so(\.[0-9]+)*$")


@dataclasses.dataclass(frozen=True)
class LinkInputs:
    objects: tuple  # object files loaded whole, normalised absolute paths
    archive_members: tuple  # (archive path, member name) pairs
    shared_libraries: tuple  # shared libraries and the linker scripts that name them


def read(map_path, link_directory):
    """The inputs the map lists; relative paths are taken from link_directory, where the linker ran."""
    try:
        with open(map_path, encoding="utf-8", errors="surrogateescape") as map_file:
            lines = map_file.read().splitlines()
    except OSError as error:
        raise SbomError(f"cannot read the link map {map_path}: {error.strerror}") from error

    def absolute(path):
        return os.path.normpath(os.path.join(link_directory, path.strip()))

    members = set()
    in_members = False
    for line in lines:
        if line.startswith("Archive member included"):
            in_members = True
        elif _SECTION_AFTER_MEMBERS.match(line):
            if line.startswith("Linker script and memory map"):
                break
            in_members = False
        elif in_members:
            member = _MEMBER.match(line)
            if member:
                members.add((absolute(member.group(1)), member.group(2)))

    objects = set()
    shared = set()
    for line in lines:
        load = _LOAD.match(line)
        if not load:
            continue
        path = absolute(load.group(1))
        # "LOAD linker stubs", "LOAD dll stuff" and the like name no file.
        if not os.path.isfile(path) or path.endswith(".a"):
            continue
        if _SHARED_LIBRARY.search(path):
            shared.add(path)
        else:
            objects.add(path)
    if not objects:
        raise SbomError(f"{map_path} lists no object file: not a GNU ld link map?")
    return LinkInputs(tuple(sorted(objects)), tuple(sorted(members)), tuple(sorted(shared)))
