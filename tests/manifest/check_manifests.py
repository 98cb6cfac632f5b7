#!/usr/bin/env python3
"""Reads every program and DLL a build tree has built and fails when one's embedded manifest asks for
another processor architecture than the one its PE header says it is built for: Windows hands a
64-bit process the 32-bit common controls when its manifest names x86 (and the program does not
start: 0xc000007b). A manifest may name its own architecture or "*".

Usage: check_manifests.py TREE [PROGRAM-THAT-MUST-HAVE-ONE ...]
"""
import os
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

MACHINES = {0x14c: 'x86', 0x8664: 'amd64'}
RT_MANIFEST = 24


class NotPe(Exception):
    pass


def pe_manifests(data):
    """(architecture of the header, [manifest bytes...]) of a PE image given as bytes."""
    if data[:2] != b'MZ' or len(data) < 0x40:
        raise NotPe('no MZ header')
    pe = struct.unpack_from('<I', data, 0x3c)[0]
    if data[pe:pe + 4] != b'PE\0\0':
        raise NotPe('no PE signature')
    machine, sections, _, _, _, optional_size, _ = struct.unpack_from('<HHIIIHH', data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from('<H', data, optional)[0]
    directories = optional + (96 if magic == 0x10b else 112)
    count = struct.unpack_from('<I', data, directories - 4)[0]
    if count <= 2:
        return MACHINES.get(machine, hex(machine)), []
    resource_rva = struct.unpack_from('<I', data, directories + 2 * 8)[0]
    table = optional + optional_size
    spans = []
    for i in range(sections):
        _, vsize, vaddr, rsize, raw = struct.unpack_from('<8sIIII', data, table + 40 * i)
        spans.append((vaddr, max(vsize, rsize), raw))

    def offset(rva):
        for vaddr, size, raw in spans:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + raw
        raise NotPe('address %#x outside every section' % rva)

    manifests = []
    if resource_rva:
        root = offset(resource_rva)

        def entries(at):
            named, ids = struct.unpack_from('<HH', data, at + 12)
            for k in range(named + ids):
                name, target = struct.unpack_from('<II', data, at + 16 + 8 * k)
                yield name, target

        def leaves(target):
            if target & 0x80000000:
                for _, t in entries(root + (target & 0x7fffffff)):
                    yield from leaves(t)
            else:
                rva, size = struct.unpack_from('<II', data, root + target)
                yield data[offset(rva):offset(rva) + size]

        for name, target in entries(root):
            if name == RT_MANIFEST:
                manifests.extend(leaves(target))
    return MACHINES.get(machine, hex(machine)), manifests


def architectures(manifest):
    """Every processorArchitecture a manifest names (its own identity and its dependencies')."""
    root = ET.fromstring(manifest)
    return [e.get('processorArchitecture') for e in root.iter()
            if e.tag.endswith('assemblyIdentity') and e.get('processorArchitecture') is not None]


def built_programs(tree):
    """The programs and DLLs the tree's build made: the outputs its build file names that exist
    (test programs, fixtures and tools; not what tests copy or build in their scratch folders while
    this check may run, nor the Windows programs of a Wine prefix made inside the tree)."""
    listing = subprocess.run(['ninja', '-C', tree, '-t', 'targets', 'all'], capture_output=True, text=True,
                             check=True).stdout
    paths = set()
    for line in listing.splitlines():
        output = line.rsplit(': ', 1)[0]
        if output.lower().endswith(('.exe', '.dll')) and 'CMakeFiles' not in output.split('/'):
            path = os.path.join(tree, output)
            if os.path.isfile(path):
                paths.add(path)
    return sorted(paths)


def main():
    tree, required = sys.argv[1], set(sys.argv[2:])
    failures, seen, with_manifest = [], 0, set()
    for path in built_programs(tree):
        with open(path, 'rb') as f:
            data = f.read()
        try:
            arch, manifests = pe_manifests(data)
        except (NotPe, struct.error) as e:
            failures.append('%s: not a readable PE image (%s)' % (path, e))
            continue
        seen += 1
        for m in manifests:
            with_manifest.add(os.path.abspath(path))
            try:
                asked = architectures(m)
            except ET.ParseError as e:
                failures.append('%s: its manifest is not XML (%s)' % (path, e))
                continue
            wrong = [a for a in asked if a.lower() not in ('*', arch)]
            if wrong:
                failures.append('%s: built for %s, its manifest asks for %s' % (path, arch, ', '.join(wrong)))
    for path in required:
        if os.path.abspath(path) not in with_manifest:
            failures.append('%s: no manifest found in it (it must carry one)' % path)
    for line in failures:
        print('FAIL ' + line)
    print('%d programs read, %d with a manifest, %d failures' % (seen, len(with_manifest), len(failures)))
    return 1 if failures or not seen else 0


if __name__ == '__main__':
    sys.exit(main())
