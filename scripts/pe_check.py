#!/usr/bin/python3
"""Reads a Windows program or DLL (PE file) back and checks what it carries.

  pe_check.py FILE --version X.Y.Z --description TEXT [--manifest] [--icon]
              [--system-dlls FOLDER] [--allow-dll NAME]...

Checks, and prints one line per mismatch (exit status 1 when there is one):
- the version information (VERSIONINFO): the fixed file and product version
  X.Y.Z.0, the type (a program or a DLL, by the file's own header), and the
  strings FileVersion and ProductVersion X.Y.Z, ProductName "Logger",
  FileDescription TEXT, OriginalFilename the file's name, LegalCopyright
  "Copyright (c) 2026 The Logger developers";
- with --manifest: the application manifest (resource 1 of type 24) asks for
  common controls 6.0.0.0, per-monitor DPI awareness (dpiAwareness
  "PerMonitorV2" first, with "PerMonitor" after it; dpiAware "true/pm"),
  names Windows 7, 8, 8.1 and 10 as supported, names the file's processor,
  and sets no activeCodePage; without it, that the file carries none;
- with --icon: an icon group (resource 1) with 16, 32, 48 and 256 pixel
  images, each image present;
- the symbols stripped (no COFF symbol table, no debug sections), and a
  32-bit file large address aware;
- with --system-dlls: every imported DLL is one of FOLDER's (the system's)
  or an --allow-dll name (case ignored).
Only the Python standard library; the file is read whole.
"""
import argparse
import os
import struct
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
COPYRIGHT = "Copyright (c) 2026 The Logger developers"
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
NS = {
    "v1": "urn:schemas-microsoft-com:asm.v1",
    "v3": "urn:schemas-microsoft-com:asm.v3",
    "compat": "urn:schemas-microsoft-com:compatibility.v1",
    "ws2005": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
    "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
}


class PeError(Exception):
    pass


class Pe:
    """The headers, sections, resources and imports of one PE file."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise PeError("not a PE file (no MZ header)")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise PeError("not a PE file (no PE signature)")
        (self.machine, nsections, _, self.symbol_table, self.symbol_count, opt_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        magic = struct.unpack_from("<H", data, opt)[0]
        if magic == 0x10B:
            self.bits, dirs = 32, opt + 96
        elif magic == 0x20B:
            self.bits, dirs = 64, opt + 112
        else:
            raise PeError("unknown optional header magic 0x%x" % magic)
        ndirs = struct.unpack_from("<I", data, dirs - 4)[0]
        self.dirs = [struct.unpack_from("<II", data, dirs + 8 * i) for i in range(ndirs)]
        self.sections = []
        for i in range(nsections):
            off = opt + opt_size + 40 * i
            name = data[off:off + 8].rstrip(b"\0").decode("latin-1")
            if name.startswith("/") and name[1:].isdigit() and self.symbol_table:
                # A long name ("/4"): its offset in the string table, which
                # follows the COFF symbols (18 bytes each).
                s = self.symbol_table + 18 * self.symbol_count + int(name[1:])
                name = data[s:data.index(b"\0", s)].decode("latin-1")
            vsize, va, raw_size, raw = struct.unpack_from("<IIII", data, off + 8)
            self.sections.append((name, va, max(vsize, raw_size), raw))

    def offset(self, rva):
        for _, va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise PeError("RVA 0x%x lies in no section" % rva)

    def resources(self):
        """{(type, name, language): bytes}; names that are strings as str."""
        if len(self.dirs) <= 2 or self.dirs[2][0] == 0:
            return {}
        base = self.offset(self.dirs[2][0])
        found = {}

        def walk(off, path):
            named, ids = struct.unpack_from("<HH", self.data, off + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from("<II", self.data, off + 16 + 8 * i)
                if ident & 0x80000000:
                    s = base + (ident & 0x7FFFFFFF)
                    n = struct.unpack_from("<H", self.data, s)[0]
                    ident = self.data[s + 2:s + 2 + 2 * n].decode("utf-16-le")
                if target & 0x80000000:
                    walk(base + (target & 0x7FFFFFFF), path + [ident])
                else:
                    rva, size = struct.unpack_from("<II", self.data, base + target)
                    start = self.offset(rva)
                    found[tuple(path + [ident])] = self.data[start:start + size]

        walk(base, [])
        return found

    def imports(self):
        """The names of the DLLs the file imports from."""
        if len(self.dirs) <= 1 or self.dirs[1][0] == 0:
            return []
        off = self.offset(self.dirs[1][0])
        names = []
        while True:
            lookup, _, _, name, first = struct.unpack_from("<IIIII", self.data, off)
            if lookup == 0 and name == 0 and first == 0:
                return names
            s = self.offset(name)
            names.append(self.data[s:self.data.index(b"\0", s)].decode("latin-1"))
            off += 20


def version_info(block):
    """The fixed file information and the strings of a VS_VERSIONINFO."""

    def node(off):
        length, value_length, kind = struct.unpack_from("<HHH", block, off)
        end_key = off + 6
        while block[end_key:end_key + 2] != b"\0\0":
            end_key += 2
        key = block[off + 6:end_key].decode("utf-16-le")
        value = (end_key + 2 + 3) & ~3
        children = value + (value_length * 2 if kind == 1 else value_length)
        children = (children + 3) & ~3
        return key, length, value_length, kind, value, children

    key, length, value_length, _, value, child = node(0)
    if key != "VS_VERSION_INFO":
        raise PeError("the version resource's key is %r" % key)
    fixed = struct.unpack_from("<13I", block, value) if value_length >= 52 else None
    if fixed is not None and fixed[0] != 0xFEEF04BD:
        raise PeError("the version resource has no VS_FIXEDFILEINFO signature")
    strings = {}

    def children(start, end):
        off = start
        while off < end:
            k, n, vl, kind, v, c = node(off)
            if n == 0:
                return
            yield k, n, vl, kind, v, c, off
            off = (off + n + 3) & ~3

    for k, n, _, _, _, c, off in children(child, length):
        if k != "StringFileInfo":
            continue
        for _, tn, _, _, _, tc, toff in children(c, off + n):
            for sk, _, svl, _, sv, _, _ in children(tc, toff + tn):
                text = block[sv:sv + 2 * svl].decode("utf-16-le")
                strings[sk] = text.rstrip("\0")
    return fixed, strings


def check(path, args):
    problems = []
    say = problems.append
    name = os.path.basename(path)
    with open(path, "rb") as f:
        pe = Pe(f.read())
    is_dll = bool(pe.characteristics & 0x2000)
    resources = pe.resources()

    def of_type(rtype):
        return {k[1:]: v for k, v in resources.items() if k[0] == rtype}

    # Version information.
    versions = of_type(RT_VERSION)
    if len(versions) != 1:
        say("%d version resources, not 1" % len(versions))
    else:
        fixed, strings = version_info(next(iter(versions.values())))
        major, minor, patch = (int(p) for p in args.version.split("."))
        want_ms, want_ls = (major << 16) | minor, patch << 16
        if fixed is None:
            say("no VS_FIXEDFILEINFO")
        else:
            if (fixed[2], fixed[3]) != (want_ms, want_ls):
                say("file version %d.%d.%d.%d, not %s.0" % (fixed[2] >> 16, fixed[2] & 0xFFFF, fixed[3] >> 16,
                                                            fixed[3] & 0xFFFF, args.version))
            if (fixed[4], fixed[5]) != (want_ms, want_ls):
                say("product version %d.%d.%d.%d, not %s.0" % (fixed[4] >> 16, fixed[4] & 0xFFFF, fixed[5] >> 16,
                                                               fixed[5] & 0xFFFF, args.version))
            want_type = 2 if is_dll else 1  # VFT_DLL, VFT_APP
            if fixed[9] != want_type:
                say("file type %d, not %d" % (fixed[9], want_type))
        wanted = {
            "FileVersion": args.version,
            "ProductVersion": args.version,
            "ProductName": "Logger",
            "FileDescription": args.description,
            "OriginalFilename": name,
            "LegalCopyright": COPYRIGHT,
        }
        for key, want in wanted.items():
            if strings.get(key) != want:
                say("%s is %r, not %r" % (key, strings.get(key), want))

    # Manifest.
    manifests = of_type(RT_MANIFEST)
    if not args.manifest:
        if manifests:
            say("carries a manifest, and should not")
    elif list(k[0] for k in manifests) != [1]:
        say("manifests %s, not one of id 1" % sorted(k[0] for k in manifests))
    else:
        check_manifest(next(iter(manifests.values())), pe, say)

    # Icon.
    groups = of_type(RT_GROUP_ICON)
    if args.icon:
        if [k[0] for k in groups] != [1]:
            say("icon groups %s, not one of id 1" % sorted(str(k[0]) for k in groups))
        else:
            group = next(iter(groups.values()))
            count = struct.unpack_from("<H", group, 4)[0]
            icons = {k[0] for k in of_type(RT_ICON)}
            sizes = set()
            for i in range(count):
                w, h, _, _, _, _, _, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
                sizes.add(w or 256)
                if ident not in icons:
                    say("icon image %d of the group is missing" % ident)
            for size in (16, 32, 48, 256):
                if size not in sizes:
                    say("no %d-pixel icon (has %s)" % (size, sorted(sizes)))
    elif groups:
        say("carries an icon, and should not")

    # Stripped; large address aware.
    # A string table may stay for long section names (i686's .eh_frame).
    if pe.symbol_count:
        say("not stripped: a COFF symbol table of %d symbols" % pe.symbol_count)
    debug = [s[0] for s in pe.sections if s[0].startswith(".debug") or s[0].startswith("/")]
    if debug:
        say("not stripped: sections %s" % debug)
    if pe.bits == 32 and not pe.characteristics & 0x20:
        say("32-bit and not large address aware")

    # Imports.
    if args.system_dlls:
        system = {n.lower() for n in os.listdir(args.system_dlls)}
        allowed = {n.lower() for n in args.allow_dll}
        for dll in pe.imports():
            if dll.lower() not in system and dll.lower() not in allowed:
                say("imports %s, which is neither a system DLL nor allowed" % dll)
    return problems


def check_manifest(text, pe, say):
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        say("the manifest is not well-formed XML: %s" % e)
        return
    controls = [a for a in root.iterfind("v1:dependency/v1:dependentAssembly/v1:assemblyIdentity", NS)
                if a.get("name") == "Microsoft.Windows.Common-Controls"]
    if len(controls) != 1 or controls[0].get("version") != "6.0.0.0" or \
            controls[0].get("publicKeyToken") != "6595b64144ccf1df":
        say("the manifest does not ask for common controls 6.0.0.0")
    identity = root.find("v1:assemblyIdentity", NS)
    arch = "amd64" if pe.bits == 64 else "x86"
    if identity is None or identity.get("processorArchitecture") != arch:
        say("the manifest's assemblyIdentity does not name processor %s" % arch)
    settings = root.find("v3:application/v3:windowsSettings", NS)
    if settings is None:
        say("the manifest has no windowsSettings")
        return
    awareness = settings.find("ws2016:dpiAwareness", NS)
    order = [p.strip() for p in (awareness.text or "").split(",")] if awareness is not None else []
    if not order or order[0] != "PerMonitorV2" or "PerMonitor" not in order[1:]:
        say("dpiAwareness is %r, not per-monitor v2 with per-monitor after it" % order)
    aware = settings.find("ws2005:dpiAware", NS)
    if aware is None or (aware.text or "").strip().lower() != "true/pm":
        say("dpiAware is not true/pm")
    if any(e.tag.endswith("}activeCodePage") or e.tag == "activeCodePage" for e in root.iter()):
        say("the manifest sets an activeCodePage")
    ids = {e.get("Id", "").lower() for e in root.iterfind("compat:compatibility/compat:application/compat:supportedOS",
                                                            NS)}
    for guid, system in SUPPORTED_OS.items():
        if guid not in ids:
            say("the manifest does not name %s as supported" % system)


def main():
    parser = argparse.ArgumentParser(description="Checks a PE file's resources, manifest, symbols and imports.")
    parser.add_argument("file")
    parser.add_argument("--version", required=True)
    parser.add_argument("--description", required=True)
    parser.add_argument("--manifest", action="store_true")
    parser.add_argument("--icon", action="store_true")
    parser.add_argument("--system-dlls")
    parser.add_argument("--allow-dll", action="append", default=[])
    args = parser.parse_args()
    try:
        problems = check(args.file, args)
    except (OSError, PeError, struct.error, ValueError) as e:
        problems = ["cannot be read: %s" % e]
    for p in problems:
        print("%s: %s" % (args.file, p))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
