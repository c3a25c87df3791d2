#!/usr/bin/env python3
"""Builds the archives of the archive tests from a JSON list of members.

craft.py zip OUT MEMBERS   members: {name, data?, dir?, symlink?, date?, stored?}
craft.py tar OUT FORMAT MEMBERS   FORMAT: pax, gnu or ustar; the compression
                                   follows OUT's suffix (.tar, .tgz, .tbz2, .txz)
  members: {name, data?, type? (file, dir, symlink, hardlink), link?, mode?, mtime?}
A NUL in a ZIP name is written into the file's bytes after the fact (the
zipfile module cuts names at a NUL).
"""
import io
import json
import sys
import tarfile
import zipfile


def make_zip(out, members):
    patches = []
    with zipfile.ZipFile(out, "w") as z:
        for m in members:
            name = m["name"]
            if "\0" in name:
                stand_in = name.replace("\0", "\x01")
                patches.append((stand_in.encode(), name.encode()))
                name = stand_in
            info = zipfile.ZipInfo(name, date_time=tuple(m.get("date", [2025, 1, 1, 13, 26, 0])))
            stored = m.get("stored") or m.get("dir")
            info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
            data = m.get("data", "").encode()
            if m.get("dir"):
                info.external_attr = (0o40755 << 16) | 0x10
            elif "symlink" in m:
                info.create_system = 3
                info.external_attr = 0o120777 << 16
                data = m["symlink"].encode()
            z.writestr(info, data)
    if patches:
        with open(out, "rb") as f:
            raw = f.read()
        for a, b in patches:
            raw = raw.replace(a, b)
        with open(out, "wb") as f:
            f.write(raw)


def make_tar(out, fmt, members):
    mode = "w"
    for suffix, m in ((".tgz", "w:gz"), (".tar.gz", "w:gz"), (".tbz2", "w:bz2"), (".txz", "w:xz"), (".tar.xz", "w:xz")):
        if out.endswith(suffix):
            mode = m
    formats = {"pax": tarfile.PAX_FORMAT, "gnu": tarfile.GNU_FORMAT, "ustar": tarfile.USTAR_FORMAT}
    with tarfile.open(out, mode, format=formats[fmt]) as t:
        for m in members:
            info = tarfile.TarInfo(m["name"])
            info.mtime = m.get("mtime", 1700000000)
            info.mode = m.get("mode", 0o644)
            kind = m.get("type", "file")
            data = m.get("data", "").encode()
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = m.get("mode", 0o755)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = m["link"]
            elif kind == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = m["link"]
            else:
                info.size = len(data)
            t.addfile(info, io.BytesIO(data) if kind == "file" else None)


if __name__ == "__main__":
    if sys.argv[1] == "zip":
        make_zip(sys.argv[2], json.loads(sys.argv[3]))
    else:
        make_tar(sys.argv[2], sys.argv[3], json.loads(sys.argv[4]))
