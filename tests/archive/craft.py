#!/usr/bin/env python3
"""Builds the archives of the archive tests from a JSON list of members.

craft.py zip OUT MEMBERS   members: {name, data?, size?, dir?, symlink?, date?, stored?}
                           size: that many zero bytes instead of data
craft.py tar OUT FORMAT MEMBERS   FORMAT: pax, gnu or ustar; the compression
                                   follows OUT's suffix (.tar, .tgz, .tbz2, .txz)
  members: {name, data?, type? (file, dir, symlink, hardlink, chardev, blockdev,
            fifo), link?, mode?, mtime?, uid?, gid?, size?}
            size: a file of that many zero bytes, written in pieces
craft.py zip64 OUT MEMBERS   members: {name, data?, size?, deflate?, wide_offset?}
  each entry's central sizes read 0xFFFFFFFF and its real sizes are in the
  64-bit extra field (id 1); wide_offset does the same for its local header
  offset. size: that many zero bytes instead of data (deflated in pieces).
A NUL in a ZIP name is written into the file's bytes after the fact (the
zipfile module cuts names at a NUL).
"""
import io
import json
import struct
import sys
import tarfile
import zipfile
import zlib


class Zeros(io.RawIOBase):
    """n zero bytes, read in pieces."""

    def __init__(self, n):
        self.left = n

    def readable(self):
        return True

    def readinto(self, b):
        k = min(len(b), self.left)
        b[:k] = bytes(k)
        self.left -= k
        return k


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
            data = bytes(m["size"]) if "size" in m else m.get("data", "").encode()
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
            elif kind in ("chardev", "blockdev"):
                info.type = tarfile.CHRTYPE if kind == "chardev" else tarfile.BLKTYPE
                info.devmajor, info.devminor = 1, 3
                info.mode = m.get("mode", 0o666)
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
            info.uid = m.get("uid", 0)
            info.gid = m.get("gid", 0)
            stream = None
            if kind == "file":
                if "size" in m:
                    info.size = m["size"]
                    stream = io.BufferedReader(Zeros(m["size"]), 1 << 20)
                else:
                    info.size = len(data)
                    stream = io.BytesIO(data)
            t.addfile(info, stream)


def make_zip64(out, members):
    """Entries written by hand with their sizes (and offsets) in the 64-bit
    extra field only."""
    central = b""
    with open(out, "wb") as f:
        for m in members:
            name = m["name"].encode()
            offset = f.tell()
            deflate = m.get("deflate", True)
            # The data first, into a temporary place, to know its sizes.
            crc, size, packed = 0, 0, 0
            chunks = []
            comp = zlib.compressobj(6, zlib.DEFLATED, -15) if deflate else None
            total = m.get("size")
            data = m.get("data", "").encode()
            pieces = (bytes(min(1 << 20, total - i)) for i in range(0, total, 1 << 20)) if total is not None else [data]
            header_at = f.tell()
            local_extra = struct.pack("<HHQQ", 1, 16, 0, 0)
            f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 8 if deflate else 0, 0, 0x5A21, 0,
                                0xFFFFFFFF, 0xFFFFFFFF, len(name), len(local_extra)) + name + local_extra)
            if total is not None and comp:
                # Zeros deflated once per MiB after a full flush come out the
                # same every time: the piece is compressed once and repeated.
                block = bytes(1 << 20)
                comp.compress(block)
                comp.flush(zlib.Z_FULL_FLUSH)
                same = comp.compress(block) + comp.flush(zlib.Z_FULL_FLUSH)
                block_crc_left = total
                while block_crc_left >= len(block):
                    crc = zlib.crc32(block, crc)
                    f.write(same)
                    packed += len(same)
                    size += len(block)
                    block_crc_left -= len(block)
                rest = bytes(block_crc_left)
                crc = zlib.crc32(rest, crc)
                size += len(rest)
                tail = comp.compress(rest) + comp.flush()
                packed += len(tail)
                f.write(tail)
            else:
                for piece in pieces:
                    crc = zlib.crc32(piece, crc)
                    size += len(piece)
                    out_piece = comp.compress(piece) if comp else piece
                    packed += len(out_piece)
                    f.write(out_piece)
                if comp:
                    tail = comp.flush()
                    packed += len(tail)
                    f.write(tail)
            end = f.tell()
            # Back to the local header for its CRC and extra field.
            f.seek(header_at + 14)
            f.write(struct.pack("<I", crc))
            f.seek(header_at + 30 + len(name))
            f.write(struct.pack("<HHQQ", 1, 16, size, packed))
            f.seek(end)
            wide_offset = m.get("wide_offset", False)
            extra = struct.pack("<QQ", size, packed) + (struct.pack("<Q", offset) if wide_offset else b"")
            extra = struct.pack("<HH", 1, len(extra)) + extra
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 8 if deflate else 0, 0, 0x5A21, crc,
                                   0xFFFFFFFF, 0xFFFFFFFF, len(name), len(extra), 0, 0, 0, 0,
                                   0xFFFFFFFF if wide_offset else offset) + name + extra
        cd_at = f.tell()
        f.write(central)
        n = len(members)
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(central), cd_at, 0))


if __name__ == "__main__":
    if sys.argv[1] == "zip":
        make_zip(sys.argv[2], json.loads(sys.argv[3]))
    elif sys.argv[1] == "zip64":
        make_zip64(sys.argv[2], json.loads(sys.argv[3]))
    else:
        make_tar(sys.argv[2], sys.argv[3], json.loads(sys.argv[4]))
