#!/usr/bin/env python3
"""Checks the version block embedded in an executable, without the program's
own reader: finds the VS_VERSION_INFO node, walks the resource layout (every
node: length, value length, type, UTF-16 key, value and children on 4-byte
boundaries from the block's start) and compares the fixed file info, the
first translation and its strings with what the build promised."""

import argparse
import struct
import sys


def align(offset, base):
    return base + ((offset - base + 3) & ~3)


def read_node(data, at, base):
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = data.index(b"\0\0", at + 6)
    while (end - (at + 6)) % 2:  # the terminator must start on a character
        end = data.index(b"\0\0", end + 1)
    key = data[at + 6:end].decode("utf-16-le")
    value = align(end + 2, base)
    size = value_length * 2 if kind == 1 else value_length
    children = []
    child = align(value + size, base)
    while child < at + length:
        node = read_node(data, child, base)
        children.append(node)
        child = align(child + node["length"], base)
    return {"length": length, "key": key, "type": kind, "value": data[value:value + size],
            "children": children}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("file")
    p.add_argument("--file-version", required=True)
    p.add_argument("--product-version", required=True)
    p.add_argument("--translation", required=True)
    a = p.parse_args()

    data = open(a.file, "rb").read()
    key = "VS_VERSION_INFO\0".encode("utf-16-le")
    problems = []
    at = data.find(key)
    while at >= 0:
        start = at - 6
        length, value_length, _ = struct.unpack_from("<HHH", data, start)
        if value_length == 52 and struct.unpack_from("<I", data, align(at + len(key), start))[0] == 0xFEEF04BD:
            break
        at = data.find(key, at + 1)
    if at < 0:
        print("no version block in", a.file)
        return 1

    root = read_node(data, start, start)
    fixed = struct.unpack("<13I", root["value"])
    def version(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    if version(fixed[2], fixed[3]) != a.file_version:
        problems.append("fixed file version %s" % version(fixed[2], fixed[3]))
    if version(fixed[4], fixed[5]) != a.product_version:
        problems.append("fixed product version %s" % version(fixed[4], fixed[5]))

    children = {c["key"]: c for c in root["children"]}
    var = {c["key"]: c for c in children["VarFileInfo"]["children"]}
    lang, codepage = struct.unpack_from("<HH", var["Translation"]["value"], 0)
    translation = "%04X%04X" % (lang, codepage)
    if translation != a.translation:
        problems.append("translation %s" % translation)
    tables = {c["key"]: c for c in children["StringFileInfo"]["children"]}
    strings = {c["key"]: c["value"].decode("utf-16-le").rstrip("\0") for c in tables[translation]["children"]}
    for name, wanted in (("FileVersion", a.file_version), ("ProductVersion", a.product_version)):
        if strings.get(name) != wanted:
            problems.append("%s is %r" % (name, strings.get(name)))
    if "LegalTrademarks" not in strings:
        problems.append("no LegalTrademarks string")

    for problem in problems:
        print("wrong:", problem)
    print("version block at", start, "of", len(data), "bytes:", strings)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
