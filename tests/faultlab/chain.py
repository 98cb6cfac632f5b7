#!/usr/bin/env python3
"""Judges the exception thread's call stack of a crash-laboratory report against the fault chain
marked in the laboratory's sources.

The sources mark every frame of a scenario's chain: the faulting statement with "fault line"
(inside the faulting function; of several marked there, the fault is at one), every call on the way
to it with "chain:" followed by the names of the scenarios whose chain passes there. A name may end
in "+" (a recursion repeats that frame; a report cut off while it repeats is whole), "?" (the
compiler may inline that call or make it a jump, and then no frame stands for it) or "!" (the
chain's last frame: a thread's first procedure of the program's). "*" stands for every scenario
whose chain has a marked call before that line and has not ended. The chain runs from the fault
outwards: the fault line first, then the marked lines of each source in the order given (the
faulting function's file first, the program's entry last), within a file from the top down (a
callee is defined above its callers).

The report's rows whose unit is one of those sources must be exactly that chain, in order, and no
row of Faultline's own code may stand above the first of them.

As a second judge, with CHAIN_ADDR2LINE (the binutils addr2line of the program's architecture) and
CHAIN_MODULES (the folder holding the program's modules), each of those rows' address is looked up
in the module's own debug information: the source file and line must be the row's.

Usage: chain.py REPORT SCENARIO FUNCTION OWN_CODE_DIRS SOURCE...
       chain.py --fault-lines FUNCTION SOURCE   (the lines marked "fault line" there, joined by "|")
  OWN_CODE_DIRS: folders (colon-separated) whose files are Faultline's own code.
"""
import os
import re
import struct
import subprocess
import sys

ROW = re.compile(r'^\|([0-9A-F]{8}|[0-9A-F]{16})\|')


def exception_thread_rows(report):
    """The cells (module, unit, class, procedure, line, address) of the first thread's rows."""
    rows = []
    with open(report, encoding='utf-8', errors='replace') as f:
        for text in f:
            text = text.rstrip('\r\n')
            if ROW.match(text):
                cells = [c.strip() for c in text.split('|')[1:-1]]
                rows.append(cells[1:] + cells[:1])
            elif rows:
                break
    return rows


def loaded_bases(report):
    """Module name -> the base it was loaded at, from the report's list of modules."""
    bases = {}
    with open(report, encoding='utf-8', errors='replace') as f:
        for text in f:
            cells = [c.strip() for c in text.rstrip('\r\n').split('|')[1:-1]]
            if len(cells) == 7 and re.fullmatch(r'[0-9A-F]{8}|[0-9A-F]{16}', cells[0]):
                bases[cells[1].lower()] = int(cells[0], 16)
    return bases


def preferred_base(path):
    """The image base the module was linked for (a library loaded elsewhere is relocated)."""
    with open(path, 'rb') as f:
        image = f.read(4096)
    optional = struct.unpack_from('<I', image, 60)[0] + 24
    if struct.unpack_from('<H', image, optional)[0] == 0x20B:
        return struct.unpack_from('<Q', image, optional + 24)[0]
    return struct.unpack_from('<I', image, optional + 28)[0]


def addr2line_disagreements(report, rows, names):
    """Rows of the sources whose address the module's debug information places elsewhere."""
    tool, folder = os.environ.get('CHAIN_ADDR2LINE'), os.environ.get('CHAIN_MODULES')
    if not tool or not folder:
        return []
    bases = loaded_bases(report)
    # One addr2line per module, asked for every address at once: a deep recursion has thousands of
    # rows, and a start of addr2line on a module with its debug information costs a good fraction
    # of a second.
    wanted = {}
    for r in rows:
        if r[1] not in names:
            continue
        module = os.path.join(folder, r[0])
        address = int(r[5], 16)
        if r[0].lower() in bases:
            address += preferred_base(module) - bases[r[0].lower()]
        wanted.setdefault(module, {}).setdefault(address, []).append(r)
    problems = []
    for module, at in wanted.items():
        addresses = list(at)
        out = subprocess.run([tool, '-e', module] + ['0x%x' % a for a in addresses],
                             capture_output=True, text=True).stdout.splitlines()
        if len(out) != len(addresses):
            problems.append('addr2line gave %d lines for %d addresses of %s' % (len(out), len(addresses), module))
            continue
        for address, line in zip(addresses, out):
            where = line.strip().split(' ')[0]
            for r in at[address]:
                if os.path.basename(where.rsplit(':', 1)[0]) != r[1] or where.rsplit(':', 1)[-1] != r[4]:
                    problems.append('addr2line places %s %s at %s, the report at %s line %s' % (r[0], r[5], line.strip(), r[1], r[4]))
    return problems


def fault_lines(function, source):
    """The lines marked "fault line" in the function: the first after its name, and any more up to
    the brace that closes that function."""
    inside = False
    lines = set()
    with open(source, encoding='utf-8') as f:
        for number, text in enumerate(f, 1):
            if re.search(re.escape(function) + r'\(', text):
                inside = True
            if inside and 'fault line' in text:
                lines.add(number)
            if lines and text.startswith('}'):
                break
    return lines


def marks(source):
    """(line, [names]) of every line of source that marks frames."""
    found = []
    with open(source, encoding='utf-8') as f:
        for number, text in enumerate(f, 1):
            m = re.search(r'//.*\bchain: ([^/]*)', text)
            if m:
                found.append((number, m.group(1).split()))
    return found


def expected_chain(scenario, names, sources, line):
    """(unit, line, how) from the fault outwards; how: '' once, '+' repeated, '?' optional."""
    chain = [(names[0], line, '')]
    ended = False
    for name, source in zip(names, sources):
        for number, marked in marks(source):
            if ended:
                return chain
            for m in marked:
                base, how = m.rstrip('+?!'), m[len(m.rstrip('+?!')):]
                if base == scenario or (base == '*' and len(chain) > 1):
                    chain.append((name, number, how.replace('!', '')))
                    ended = '!' in how
                    break
    return chain


def own_units(dirs):
    units = set()
    for d in dirs:
        for _, _, files in os.walk(d):
            units.update(f for f in files if f.endswith(('.cpp', '.h')))
    return units


def main():
    report, scenario, function, own_dirs = sys.argv[1:5]
    sources = sys.argv[5:]
    names = [os.path.basename(s) for s in sources]
    lines = fault_lines(function, sources[0])
    if not lines:
        print('no line marked "fault line" in %s of %s' % (function, names[0]))
        return 1
    rows = exception_thread_rows(report)
    chain = [(r[1], int(r[4]) if r[4].isdigit() else 0) for r in rows if r[1] in names]
    # Of several marked lines, the one the report names (check.sh has judged it one of them).
    line = chain[0][1] if chain and chain[0][0] == names[0] and chain[0][1] in lines else min(lines)
    expected = expected_chain(scenario, names, sources, line)

    problems = []
    at = 0
    for unit, number, how in expected:
        if at < len(chain) and chain[at] == (unit, number):
            at += 1
            while how == '+' and at < len(chain) and chain[at] == (unit, number):
                at += 1
            if how == '+' and at == len(chain):
                break  # the report's list ends inside the recursion
        elif how != '?':
            problems.append('expected %s line %d as row %d of the chain, found %s' %
                            (unit, number, at + 1, '%s line %d' % chain[at] if at < len(chain) else 'nothing'))
            break
    if not problems and at < len(chain):
        problems.append('rows beyond the chain: %s' % ', '.join('%s line %d' % c for c in chain[at:]))

    problems += addr2line_disagreements(report, rows, names)

    own = own_units(own_dirs.split(':')) - set(names)
    for r in rows:
        if r[1] in names:
            break
        if r[1] in own:
            problems.append('a row of our own code above the fault: %s' % ' | '.join(r[:5]))
    if problems:
        for p in problems:
            print(p)
        print('expected chain: %s' % ', '.join('%s %d%s' % e for e in expected))
        print("the exception thread's rows:")
        for r in rows:
            print('  ' + ' | '.join(r[5:] + r[:5]))
        return 1
    return 0


if __name__ == '__main__':
    if sys.argv[1:2] == ['--fault-lines']:
        # chain.py --fault-lines FUNCTION SOURCE: the marked lines, as check.sh matches them.
        print('|'.join(str(n) for n in sorted(fault_lines(sys.argv[2], sys.argv[3]))))
        sys.exit(0)
    sys.exit(main())
