#!/usr/bin/env python3
"""Rewrites a .tar.gz or .zip package so that its bytes depend only on what it holds.

cpack lists the staged files in the order the file system returns them, which differs from one
folder or disk to the next, and a zip's times are local times. This puts the entries in the order
of their names, gives every entry the time SOURCE_DATE_EPOCH names (UTC), and the owner root, and
keeps each entry's contents, type and mode.

    normalize-archive.py PACKAGE [PACKAGE...]      (SOURCE_DATE_EPOCH must be set)
"""

import gzip
import io
import os
import sys
import tarfile
import time
import zipfile


def source_date_epoch():
    value = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not value.isdigit():
        sys.exit(f"normalize-archive.py: SOURCE_DATE_EPOCH must be a number of seconds, not {value!r}")
    return int(value)


def normalize_tar_gz(path, epoch):
    with tarfile.open(path, "r:gz") as source:
        members = sorted(source.getmembers(), key=lambda member: member.name)
        contents = {m.name: source.extractfile(m).read() for m in members if m.isfile()}
    tar_bytes = io.BytesIO()
    with tarfile.open(fileobj=tar_bytes, mode="w", format=tarfile.GNU_FORMAT) as target:
        for member in members:
            member.mtime = epoch
            member.uid = member.gid = 0
            member.uname = member.gname = "root"
            data = contents.get(member.name)
            target.addfile(member, io.BytesIO(data) if data is not None else None)
    with open(path, "wb") as output:
        # No file name and the fixed time in the gzip header either.
        with gzip.GzipFile(filename="", mode="wb", fileobj=output, mtime=epoch) as packed:
            packed.write(tar_bytes.getvalue())


def normalize_zip(path, epoch):
    # A zip keeps times to two seconds, from 1980 on.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(path) as source:
        entries = sorted(source.infolist(), key=lambda entry: entry.filename)
        contents = {entry.filename: source.read(entry) for entry in entries}
    output = io.BytesIO()
    with zipfile.ZipFile(output, "w") as target:
        for entry in entries:
            info = zipfile.ZipInfo(entry.filename, date_time=stamp)
            info.external_attr = entry.external_attr
            info.create_system = 3  # the modes in external_attr are Unix modes
            info.compress_type = zipfile.ZIP_STORED if entry.is_dir() else zipfile.ZIP_DEFLATED
            target.writestr(info, contents[entry.filename])
    with open(path, "wb") as written:
        written.write(output.getvalue())


def main(paths):
    epoch = source_date_epoch()
    for path in paths:
        if path.endswith(".tar.gz"):
            normalize_tar_gz(path, epoch)
        elif path.endswith(".zip"):
            normalize_zip(path, epoch)
        else:
            sys.exit(f"normalize-archive.py: {path}: neither .tar.gz nor .zip")


if __name__ == "__main__":
    main(sys.argv[1:])
