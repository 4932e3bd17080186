#!/usr/bin/python3
"""Makes ZIP packages with Python's zipfile for the reader's tests.

Usage: zip_peers.py OUT_DIR

For each archive NAME.zip it writes NAME.zip.entries/<index>, the bytes
zipfile itself reads back for each entry in central-directory order, and
NAME.zip.names, the entry names one a line.
"""
import io
import os
import random
import struct
import sys
import zipfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = random.Random(47)
text = ("".join(rng.choice(["guild ", "voice ", "message ", "pinned ", "\n", "host ", "update "])
                for _ in range(40000))).encode()
program = open("/usr/bin/python3", "rb").read()[:300000]
noise = bytes(rng.getrandbits(8) for _ in range(50000))
files = [
    ("Brindle/brindle", program),
    ("Brindle/lib/libx.so", program[1000:90000]),
    ("Brindle/pages/en.txt", text),
    ("Brindle/empty", b""),
    ("Brindle/noise.bin", noise),
    ("Other/readme.txt", b"not installed\n"),
]


class Unseekable(io.RawIOBase):
    """A write-only stream without seek or tell: zipfile then writes data descriptors."""

    def __init__(self):
        self.buf = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.buf += b
        return len(b)


def write(name, compression, level=None, comment=b"", stream=False, force_zip64=False, entries=files, read_as=None):
    target = Unseekable() if stream else os.path.join(out, name)
    with zipfile.ZipFile(target, "w", compression=compression, compresslevel=level) as z:
        z.writestr("Brindle/", b"")  # a folder record
        for entry, data in entries:
            if force_zip64:
                with z.open(entry, "w", force_zip64=True) as f:
                    f.write(data)
            else:
                z.writestr(entry, data)
        z.comment = comment
    if stream:
        with open(os.path.join(out, name), "wb") as f:
            f.write(target.buf)
    record(name, read_as or name)


def record(name, read_as):
    path = os.path.join(out, name)
    with zipfile.ZipFile(os.path.join(out, read_as)) as z:
        d = path + ".entries"
        os.makedirs(d, exist_ok=True)
        names = []
        for i, info in enumerate(z.infolist()):
            with open(os.path.join(d, str(i)), "wb") as f:
                f.write(z.read(info))
            names.append(info.filename)
    with open(path + ".names", "w") as f:
        f.write("\n".join(names) + "\n")


write("stored.zip", zipfile.ZIP_STORED)
write("deflated.zip", zipfile.ZIP_DEFLATED)
write("deflated1.zip", zipfile.ZIP_DEFLATED, level=1)
write("deflated9.zip", zipfile.ZIP_DEFLATED, level=9)
write("descriptors.zip", zipfile.ZIP_DEFLATED, stream=True)
write("zip64_local.zip", zipfile.ZIP_DEFLATED, force_zip64=True)
write("comment.zip", zipfile.ZIP_DEFLATED, comment=bytes(rng.getrandbits(7) | 1 for _ in range(65535)))
# An end record inside the comment whose comment length does not reach the
# end of the file: the reader must pass it over and use the real one before.
# zipfile itself takes the false one, so its reading is that of the same
# archive without the comment.
false_end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 1, 1, 46, 0, 999) + b"tail"
write("false_end.zip", zipfile.ZIP_DEFLATED, comment=b"note " + false_end, read_as="deflated.zip")
write("bzip2.zip", zipfile.ZIP_BZIP2)
write("lzma.zip", zipfile.ZIP_LZMA)
