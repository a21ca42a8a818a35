#!/usr/bin/env python3
"""Reads a "pnp.list" slot file by its published layout alone and prints JSON.

Record i (from 0) is a lock area of locksize bytes followed by a data area of
slotsize bytes; record 0's data holds the header
"<header><version>V</version><slotsize>S</slotsize><locksize>L</locksize></header>".
The slot count is the file length divided by slotsize + 1. An entry starts in
the data area of its first slot with "<device>" and runs on through the
following slots up to its first zero byte.
"""
import json
import re
import sys

data = open(sys.argv[1], "rb").read()
# The header is read with the standard lock size, as every reader does first.
head = data[8:8 + 511].split(b"\0", 1)[0].decode("ascii")
m = re.fullmatch(r"<header><version>(\d+)</version><slotsize>(\d+)</slotsize><locksize>(\d+)</locksize></header>", head)
if not m:
    print(json.dumps({"error": "no header", "text": head}))
    sys.exit(1)
version, slotsize, locksize = (int(x) for x in m.groups())
count = len(data) // (slotsize + 1)
entries = []
for slot in range(1, count):
    start = slot * (locksize + slotsize) + locksize
    area = data[start:start + slotsize]
    if not area.startswith(b"<device>"):
        continue
    # The entry continues into the data areas of the following slots.
    text = b""
    for k in range(slot, count):
        s = k * (locksize + slotsize) + locksize
        chunk = data[s:s + slotsize]
        end = chunk.find(b"\0")
        if end >= 0:
            text += chunk[:end]
            break
        text += chunk
    entries.append({"slot": slot, "text": text.decode("utf-8", "replace")})
print(json.dumps({"version": version, "slotsize": slotsize, "locksize": locksize, "length": len(data), "count": count, "entries": entries}))
