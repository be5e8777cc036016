"""The bytes of a linked player per unit (source file) and per function, read from the linker's map
(GNU ld, ELF and PE alike), and what each unit costs in the packed program (q3exepack --costs:
the bytes the packed program loses when the unit's bytes are zeroed; the sum of those differs
from the whole, since the packer's contexts run across units).
"""
import os
import re
import subprocess
import tempfile

# Output sections whose bytes are in the file (not .bss, not the debugging and symbol tables).
LOADED = re.compile(r"^\.(text|rodata|rdata|data|init_array|fini_array|eh_frame|gcc_except_table|ctors|dtors|idata|CRT|tls|pdata|xdata)\b")
INPUT = re.compile(r"^ (\.\S+|COMMON)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
INPUT_NAME = re.compile(r"^ (\.\S+|COMMON)\s*$")
INPUT_REST = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
OUTPUT = re.compile(r"^(\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)")
BASE = re.compile(r"^\s+0x([0-9a-f]+)\s+_*ImageBase = ")
RUNTIME = "C runtime and system libraries"


def source_paths(root):
    """Source paths of the tree by file name, for maps that name objects by file name only."""
    paths = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(("build", "."))]
        for name in files:
            if name.endswith((".cpp", ".c")):
                rel = os.path.relpath(os.path.join(folder, name), root)
                paths.setdefault(name, []).append(rel)
    return paths


def unit_of(obj, paths):
    obj = obj.strip()
    if "/usr/lib" in obj or obj.startswith("/") and ".dir/" not in obj:
        return RUNTIME
    member = re.search(r"\(([^()]+)\)$", obj)
    if member and ".a(" in obj and "/usr/" in obj:
        return RUNTIME
    name = member.group(1) if member else obj
    name = re.sub(r"\.(o|obj)$", "", name)
    if ".dir/" in name:
        rel = name.split(".dir/", 1)[1]
        return "(generated) " + os.path.basename(rel) if rel.startswith(("PackedSong", "PackedProgram")) or "/" not in rel and not os.path.exists(rel) else rel
    base = os.path.basename(name)
    found = paths.get(base, [])
    return found[0] if len(found) == 1 else base


def function_of(section):
    """The symbol of a function's own section (.text.NAME, .text$NAME), or None."""
    m = re.match(r"^\.(?:text|rodata|rdata|data)[.$](.+)$", section)
    if not m or m.group(1) in ("startup", "unlikely", "hot") or m.group(1).startswith(("zzz", "cst", "str")):
        return None
    name = m.group(1)
    for prefix in ("startup.", "unlikely.", "hot."):
        if name.startswith(prefix):
            name = name[len(prefix):]
    return name


def read_map(path, root):
    """Units: {unit: {"bytes": n, "ranges": [(start, end)], "functions": {symbol: bytes}}}, the base."""
    paths = source_paths(root)
    units = {}
    base = 0
    loaded = False
    started = False
    pending = None
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not started:
                started = line.startswith("Linker script and memory map")
                continue
            b = BASE.match(line)
            if b:
                base = int(b.group(1), 16)
            o = OUTPUT.match(line)
            if o:
                loaded = bool(LOADED.match(o.group(1)))
                pending = None
                continue
            if line and not line.startswith(" "):
                loaded = bool(LOADED.match(line.split()[0])) if line.startswith(".") else False
                pending = None
                continue
            if not loaded:
                continue
            m = INPUT.match(line)
            if m:
                section, address, size, obj = m.groups()
            else:
                n = INPUT_NAME.match(line)
                if n:
                    pending = n.group(1)
                    continue
                r = INPUT_REST.match(line)
                if not r or pending is None:
                    continue
                section, (address, size, obj) = pending, r.groups()
                pending = None
            size = int(size, 16)
            address = int(address, 16)
            if size == 0 or address == 0:
                continue
            unit = units.setdefault(unit_of(obj, paths), {"bytes": 0, "ranges": [], "functions": {}, "spans": {}})
            unit["bytes"] += size
            unit["ranges"].append((address, address + size))
            symbol = function_of(section)
            if symbol:
                unit["functions"][symbol] = unit["functions"].get(symbol, 0) + size
                unit["spans"].setdefault(symbol, []).append((address, address + size))
    return units, base


def demangle(symbols):
    symbols = list(symbols)
    if not symbols:
        return {}
    try:
        out = subprocess.run(["c++filt"], input="\n".join(symbols), capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return {s: s for s in symbols}
    names = out.split("\n")
    result = {}
    for s, d in zip(symbols, names):
        d = d.replace("(anonymous namespace)::", "").replace("q3::", "")
        d = re.sub(r" const$", "", d)
        if d.endswith(")"):  # the name without its parameter list
            depth = 0
            for i in range(len(d) - 1, -1, -1):
                depth += {")": 1, "(": -1}.get(d[i], 0)
                if depth == 0:
                    d = d[:i]
                    break
        depth = 0
        for i, c in enumerate(d if "{lambda" not in d else ""):  # without a template function's return type
            depth += {"<": 1, ">": -1}.get(c, 0)
            if c == " " and depth == 0:
                d = d[i + 1:]
                break
        result[s] = d
    return result


def packed_costs(exepack, program, units, base):
    """{unit: bytes it costs in the packed program}, measured by q3exepack --costs."""
    return packed_costs_of(exepack, program, {name: u["ranges"] for name, u in units.items()}, base)


def packed_costs_of(exepack, program, ranges_of, base):
    """{name: bytes its ranges cost in the packed program}, and the packed program's size."""
    with tempfile.NamedTemporaryFile("w", suffix=".ranges", delete=False) as f:
        names = sorted(ranges_of)
        for i, name in enumerate(names):
            spans = " ".join(f"{s - base} {e - base}" for s, e in ranges_of[name])
            f.write(f"unit{i} {spans}\n")
        ranges = f.name
    try:
        out = subprocess.run([exepack, "--costs", program, ranges], capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(ranges)
    costs = {}
    whole = None
    for line in out.splitlines():
        key, value = line.split()
        if key == "packed":
            whole = int(value)
        else:
            costs[names[int(key[4:])]] = int(value)
    return costs, whole


def print_units(map_path, root, program=None, exepack=None, top=240, indent="  "):
    units, base = read_map(map_path, root)
    costs, whole = ({}, None)
    if program and exepack and os.path.exists(exepack):
        costs, whole = packed_costs(exepack, program, units, base)
    total = sum(u["bytes"] for u in units.values())
    what = "bytes per unit, from the linker's map " + os.path.basename(map_path)
    if costs:
        what += f"; packed: what the packed program ({whole} bytes) loses without the unit's bytes"
    print(f"{indent}{what}")
    print(f"{indent}{'unit':<44} {'bytes':>7}" + (f" {'packed':>7}" if costs else ""))
    names = demangle({s for u in units.values() for s in u["functions"]})
    for name, unit in sorted(units.items(), key=lambda kv: -kv[1]["bytes"]):
        cost = f" {costs[name]:>7}" if costs else ""
        print(f"{indent}{name:<44} {unit['bytes']:>7}{cost}")
        for symbol, size in sorted(unit["functions"].items(), key=lambda kv: -kv[1]):
            if size >= top:
                print(f"{indent}    {names.get(symbol, symbol)[:40]:<40} {size:>7}")
    print(f"{indent}{'(all units)':<44} {total:>7}")


# The handlers of the modes, effects and event kinds a player built for its song may leave out:
# a label and the functions (unit:function, demangled, as a pattern) that carry it.
MODES = [
    ("oscillator trisaw", r"osc::renderMorph<false>"),
    ("oscillator pulse", r"osc::renderPulse<false>"),
    ("oscillator sine", r"osc::renderSine<false>"),
    ("oscillator noise", r"osc::renderNoise<false>"),
    ("oscillator fm", r"osc::renderFm<false>"),
    ("oscillator aux1/aux2", r"osc::renderAux[12]<false>"),
    ("ring-modulated oscillators", r"osc::render\w+<true>"),
    ("filter state-variable modes", r"renderSvf<"),
    ("filter ladder modes", r"renderLadder<"),
    ("distortion overdrive and clip", r"(mono|stereo)Stateless<(Overdrive|Clip)>|applyEach<.*(Overdrive|Clip)>"),
    ("distortion bitcrusher", r"(mono|stereo)Stateless<Crush>|applyEach<.*Crush>"),
    ("distortion decimator", r"(mono|stereo)Decimate"),
    ("distortion filter modes", r"(mono|stereo)Filter"),
    ("lfo waves (not saw)", r"wave(Triangle|Square|Sine|SampleHold)"),
    ("compressor detectors", r"detect(Linked|Split)(Peak|Rms)"),
    ("chorus and master delay", r"ModDelay::render(Channel|Master)|ModDelay.*run<"),
    ("bass boost", r"BassBoost::render"),
    ("speech voice", r"^synth/speech/"),
    ("program changes", r"Synth::programChange"),
]


def print_modes(map_path, root, program=None, exepack=None, indent="  "):
    """What each mode's handlers cost, in this build (those the build left out cost nothing)."""
    units, base = read_map(map_path, root)
    names = demangle({s for u in units.values() for s in u["functions"]})
    found = {}
    for label, pattern in MODES:
        spans = []
        size = 0
        for unit_name, unit in units.items():
            if pattern.startswith("^") and re.match(pattern[1:], unit_name):
                spans += unit["ranges"]
                size += unit["bytes"]
                continue
            for symbol, ranges in unit["spans"].items():
                if re.search(pattern, names.get(symbol, symbol)):
                    spans += ranges
                    size += sum(e - s for s, e in ranges)
        found[label] = (size, spans)
    costs = {}
    if program and exepack and os.path.exists(exepack):
        costs, _ = packed_costs_of(exepack, program, {k: v[1] for k, v in found.items() if v[1]}, base)
    print(f"{indent}bytes per mode (its handlers; 0: this build left them out)")
    print(f"{indent}{'mode':<44} {'bytes':>7}" + (f" {'packed':>7}" if costs else ""))
    for label, _ in MODES:
        size = found[label][0]
        cost = f" {costs.get(label, 0):>7}" if costs else ""
        print(f"{indent}{label:<44} {size:>7}{cost}")
