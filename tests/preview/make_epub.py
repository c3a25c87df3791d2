#!/usr/bin/python3
# Writes a ZIP file from a JSON list of members read from a file:
#   {"name": "...", "text": "..."}          a deflated member
#   {"name": "...", "hex": "fffe"}          raw bytes
#   {"name": "...", "zeros": N}             N zero bytes, deflated (a small
#                                           archive that unpacks big)
#   {"name": "...", "text": "...", "stored": true}
# Usage: make_epub.py OUT.epub MEMBERS.json
import json
import sys
import zipfile

with open(sys.argv[2], encoding="utf-8") as src:
    members = json.load(src)
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for m in members:
        info = zipfile.ZipInfo(m["name"])
        info.compress_type = zipfile.ZIP_STORED if m.get("stored") else zipfile.ZIP_DEFLATED
        if "zeros" in m:
            with z.open(info, "w", force_zip64=True) as f:
                block = bytes(1 << 20)
                left = m["zeros"]
                while left > 0:
                    n = min(left, len(block))
                    f.write(block[:n])
                    left -= n
        elif "hex" in m:
            z.writestr(info, bytes.fromhex(m["hex"]))
        else:
            z.writestr(info, m["text"].encode("utf-8"))
