#!/usr/bin/env python3
"""Checks the resources linked into api.exe: the version information (what
Explorer shows under Properties > Details) and the application manifest.

    python3 scripts/check_win_resources.py build/win/api.exe 1.0.1.240828

Reads the PE file's resource section itself, so it needs no Windows tool.
Prints what it found; exits 1 with the reasons when something is missing or
wrong."""
import struct
import sys
import xml.etree.ElementTree as ET

RT_VERSION = 16
RT_MANIFEST = 24
WINDOWS_10_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def resources(pe: bytes) -> dict:
    """{type id: [data of each resource of that type]} from the .rsrc tree."""
    (pe_at,) = struct.unpack_from("<I", pe, 0x3C)
    if pe[pe_at:pe_at + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    coff = pe_at + 4
    sections, opt_size = struct.unpack_from("<H12xH", pe, coff + 2)
    opt = coff + 20
    magic = struct.unpack_from("<H", pe, opt)[0]
    dirs = opt + (112 if magic == 0x20B else 96)
    rsrc_rva, rsrc_size = struct.unpack_from("<II", pe, dirs + 2 * 8)
    if rsrc_size == 0:
        return {}
    table = []
    for i in range(sections):
        _, vsize, vaddr, rawsize, rawptr = struct.unpack_from("<8sIIII", pe, opt + opt_size + 40 * i)
        table.append((vaddr, max(vsize, rawsize), rawptr))

    def offset(rva):
        for vaddr, size, rawptr in table:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + rawptr
        raise ValueError("RVA %#x is in no section" % rva)

    base = offset(rsrc_rva)

    def walk(at, depth):
        named, ids = struct.unpack_from("<12xHH", pe, base + at)
        for i in range(named + ids):
            ident, target = struct.unpack_from("<II", pe, base + at + 16 + 8 * i)
            if target & 0x80000000:
                yield from ((ident if depth == 0 else key, data)
                            for key, data in walk(target & 0x7FFFFFFF, depth + 1))
            else:
                rva, size = struct.unpack_from("<II", pe, base + target)
                yield ident, pe[offset(rva):offset(rva) + size]

    found = {}
    for kind, data in walk(0, 0):
        found.setdefault(kind, []).append(data)
    return found


def version_info(data: bytes):
    """(the fixed file and product versions, {name: text}) of a VS_VERSIONINFO."""
    def node(at):
        length, value_len, kind = struct.unpack_from("<HHH", data, at)
        end = data.index(b"\0\0", at + 6)
        while (end - at - 6) % 2:
            end = data.index(b"\0\0", end + 1)
        key = data[at + 6:end].decode("utf-16-le")
        value_at = (end + 2 + 3) & ~3
        value_size = value_len * 2 if kind == 1 else value_len
        value = data[value_at:value_at + value_size]
        children, child = [], (value_at + value_size + 3) & ~3
        while child < at + length:
            children.append(node(child))
            child = (child + children[-1][3] + 3) & ~3
        return key, value, children, length

    key, fixed, children, _ = node(0)
    if key != "VS_VERSION_INFO":
        raise ValueError("no VS_VERSION_INFO")
    sig, _, fms, fls, pms, pls = struct.unpack_from("<6I", fixed)
    if sig != 0xFEEF04BD:
        raise ValueError("no VS_FIXEDFILEINFO")

    def dotted(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    texts = {}
    for name, _, tables, _ in children:
        if name == "StringFileInfo":
            for _, _, strings, _ in tables:
                for sname, svalue, _, _ in strings:
                    texts[sname] = svalue.decode("utf-16-le").rstrip("\0")
    return (dotted(fms, fls), dotted(pms, pls)), texts


def main(exe, version):
    with open(exe, "rb") as f:
        found = resources(f.read())
    problems = []

    versions = found.get(RT_VERSION, [])
    if len(versions) != 1:
        problems.append("%d version resources, not 1" % len(versions))
    else:
        fixed, texts = version_info(versions[0])
        print("version: fixed %s / %s; %s" % (fixed[0], fixed[1], texts))
        want = {"FileVersion": version, "ProductVersion": version,
                "OriginalFilename": "api.exe", "InternalName": "api", "ProductName": "api"}
        for name, value in want.items():
            if texts.get(name) != value:
                problems.append("%s is %r, not %r" % (name, texts.get(name), value))
        for name in ("FileDescription", "LegalCopyright"):
            if not texts.get(name):
                problems.append("no " + name)
        # Four 16-bit numbers: the build number does not fit, the rest must.
        if fixed[0].split(".")[:3] != version.split(".")[:3]:
            problems.append("fixed file version %s does not match %s" % (fixed[0], version))

    manifests = found.get(RT_MANIFEST, [])
    if len(manifests) != 1:
        problems.append("%d manifests, not 1" % len(manifests))
    else:
        root = ET.fromstring(manifests[0])
        tags = {}
        for element in root.iter():
            tags.setdefault(element.tag.rsplit("}", 1)[-1], []).append(element)
        print("manifest: " + ", ".join(sorted(tags)))
        levels = [e.get("level") for e in tags.get("requestedExecutionLevel", [])]
        if levels != ["asInvoker"]:
            problems.append("requestedExecutionLevel %r, not asInvoker" % levels)
        if WINDOWS_10_11 not in [e.get("Id") for e in tags.get("supportedOS", [])]:
            problems.append("no supportedOS for Windows 10/11")
        if [(e.text or "").strip() for e in tags.get("longPathAware", [])] != ["true"]:
            problems.append("longPathAware is not true")
        # The console's code page stays the system's.
        if "activeCodePage" in tags:
            problems.append("the manifest sets activeCodePage")

    for problem in problems:
        print("api.exe resources: " + problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
