#!/usr/bin/env python3
"""The load inside Pd: the CPU time of Debian's Pd running our objects, side by
side with the networks of Pd's own objects that a user would patch instead
(the abstractions in bench/peers/), and, for ovelbin~, with [ovelfir~], a
straight time-domain FIR of the same filters (bench/fir_tilde.cpp, built
into build-bench/bench-externals/).

Each measured patch holds K copies of one object, abstraction or chain, all
fed from one shared set of sources, inside a subpatch whose [block~] sets the
block size (so each routine runs at that block size; the top level stays at
64). The figure is the CPU time (user + sys) of the pd process, taken from
wait4(), for T seconds of logical time in batch mode, less the same patch run
for zero logical time (loading the patch and building the DSP chain), less the
same two for the baseline patch: the same sources, no copies. Runs of all
variants are interleaved, round after round, and the medians are printed with
the spread (lowest to highest) of the rounds. pd is pinned to one core with
taskset; the machine may be shared, so figures are only comparable within one
sitting.

Before measuring, one Pd run checks that each peer computes what our object
computes, within the peer's own accuracy (TOL_*). With --before, a second
build of the externals is measured in the same rounds, for before/after
figures from one sitting.

  bench/inpd.py --ovel build-bench/ovel [--fir build-bench/bench-externals] [--k 64] [--seconds 20] [--rounds 5]
                [--blocks 64,1024] [--cases REGEX] [--core N] [--before DIR]
  bench/inpd.py --write-peers      (regenerates bench/peers/ from the sources)
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PEERS = os.path.join(HERE, "peers")
PI = "3.141592653589793"
SR = 44100

# ------------------------------------------------------------------ patches


class Canvas:
    """Lines of one Pd canvas; objects are numbered in order of creation."""

    def __init__(self, header="#N canvas 0 0 900 700 12;"):
        self.head, self.lines, self.wires, self.count = header, [], [], 0
        self.ins = self.outs = 0

    def _add(self, kind, text):
        # Pd orders an abstraction's inlets and outlets by their x position.
        if text.startswith("inlet"):
            x, y, self.ins = 10 + 100 * self.ins, 10, self.ins + 1
        elif text.startswith("outlet"):
            x, y, self.outs = 10 + 100 * self.outs, 1000, self.outs + 1
        else:
            col, row = divmod(self.count, 40)
            x, y = 10 + 160 * col, 40 + 22 * row
        self.lines.append(f"#X {kind} {x} {y} {text};")
        self.count += 1
        return self.count - 1

    def obj(self, text):
        return self._add("obj", text)

    def msg(self, text):
        return self._add("msg", escape(text))

    def sub(self, canvas, name):
        """Embeds canvas as the subpatch [pd name]."""
        self.lines.append(canvas.head)
        self.lines += canvas.lines + canvas.wires
        return self._add("restore", f"pd {name}")

    def connect(self, a, outlet, b, inlet):
        self.wires.append(f"#X connect {a} {outlet} {b} {inlet};")

    def text(self):
        return "\n".join([self.head] + self.lines + self.wires) + "\n"


def escape(text):
    """Semicolons and commas as separate escaped atoms, dollars escaped."""
    return text.replace("$", "\\$").replace(",", " \\, ").replace(";", " \\; ")


# ------------------------------------------------------------------ the layouts


def matrices():
    """The decoder's weights, read from its source: {layout: rows of weights,
    None where an inlet is not a term of that outlet}."""
    src = open(os.path.join(ROOT, "oveldec", "oveldec.cpp")).read()
    out = {}
    for m in re.finditer(r"constexpr Matrix<(\d+), (\d+)> (\w+) = \{\{(.*?)\}\};", src, re.S):
        rows = re.findall(r"\{([^{}]*)\}", m.group(4))
        out[m.group(3)] = [[None if t.strip() == "_" else t.strip() for t in r.split(",")] for r in rows]
    for name, (_, rows) in RIGS.items():
        out[name] = rows
    return out


LAYOUTS = ["mono", "stereo", "quad", "pent", "hex", "oct", "cube"]

# ovelrig~ on a ring of eight and on a 5.0 rig at order 3, and the gains it
# designs there (the 5.0's as the unit suite's SameGainsOnEveryPlatform has
# them): the peer is the [*~]/[+~] network of the same matrix. The check
# fails if a design changes.
RIGS = {
    # (a ring of eight designs in 15 ms, a 5.0 in about 85: the 64 copies'
    # creation, subtracted with the run of no logical time, varies by more
    # than the 5.0's signal work costs, so the ring is the precise figure)
    "ring8o3": ("3 22.5 67.5 112.5 157.5 -157.5 -112.5 -67.5 -22.5", [
        ["0.25003776", "0.301776707", "0.125", "0.176776692", "0.176776692", "0.051776696", "0.125"],
        ["0.25003776", "0.125", "0.301776707", "-0.176776692", "0.176776692", "-0.125", "-0.051776696"],
        ["0.25003776", "-0.125", "0.301776707", "-0.176776692", "-0.176776692", "0.125", "-0.051776696"],
        ["0.25003776", "-0.301776707", "0.125", "0.176776692", "-0.176776692", "-0.051776696", "0.125"],
        ["0.25003776", "-0.301776707", "-0.125", "0.176776692", "0.176776692", "-0.051776696", "-0.125"],
        ["0.25003776", "-0.125", "-0.301776707", "-0.176776692", "0.176776692", "0.125", "0.051776696"],
        ["0.25003776", "0.125", "-0.301776707", "-0.176776692", "-0.176776692", "-0.125", "0.051776696"],
        ["0.25003776", "0.301776707", "-0.125", "0.176776692", "-0.176776692", "0.051776696", "-0.125"]
    ]),
    "rig50o3": ("3 0 30 -30 110 -110", [
        ["0.0980560407", "0.198916242", "-3.75841674e-16", "0.230251357", "6.1390301e-16", "0.120934218", "-4.74325904e-16"],
        ["0.333295316", "0.292534739", "0.273428023", "0.0225544814", "0.214469865", "-0.0302983392", "0.0349666253"],
        ["0.333295316", "0.292534739", "-0.273428023", "0.0225544814", "-0.214469865", "-0.0302983392", "-0.0349666253"],
        ["0.604700089", "-0.345452994", "0.359892875", "-0.0400941335", "0.0198971294", "-0.0215151813", "-0.0683567077"],
        ["0.604700089", "-0.345452994", "-0.359892875", "-0.0400941335", "-0.0198971294", "-0.0215151813", "0.0683567077"]
    ]),
}
CHANNELS = {1: 4, 2: 5, 3: 7}

# ------------------------------------------------------------------ the peers
# Abstractions of Pd's own objects, as a user without our objects would write
# them. Written once into bench/peers/ (--write-peers); the bench reads them.


def peer_decoder(rows):
    """One [*~ w] per weight, summed with [+~] into each feed."""
    c = Canvas()
    ins = [c.obj("inlet~") for _ in range(len(rows[0]))]
    for row in rows:
        acc = None
        for i, w in enumerate(row):
            if w is None:
                continue
            t = c.obj(f"*~ {w}")
            c.connect(ins[i], 0, t, 0)
            if acc is None:
                acc = t
            else:
                s = c.obj("+~")
                c.connect(acc, 0, s, 0)
                c.connect(t, 0, s, 1)
                acc = s
        o = c.obj("outlet~")
        c.connect(acc, 0, o, 0)
    return c


def peer_messages(order):
    """[*~ c] per channel; [expr] turns "az" and "el" into the coefficients at
    control rate. As our object does, no "el" (or "el 0") means a horizontal
    source: X and Y without a factor for the elevation, and Z = 0."""
    c = Canvas()
    sig, ctl = c.obj("inlet~"), c.obj("inlet")
    route = c.obj("route az el")
    trig = c.obj("t b f")
    ce = f"if($f2 == 0, 1, cos(($f2 - 0.5) * {PI}))"
    coef = []
    for k in range(1, order + 1):
        power = "*".join([ce] * k)
        coef += [f"cos($f1 * {2 * k} * {PI}) * {power}", f"sin($f1 * {2 * k} * {PI}) * {power}"]
    if order == 1:
        coef.append(f"if($f2 == 0, 0, sin(($f2 - 0.5) * {PI}))")
    ex = c.obj("expr " + escape("; ".join(coef)))
    c.connect(ctl, 0, route, 0)
    c.connect(route, 0, ex, 0)
    c.connect(route, 1, trig, 0)
    c.connect(trig, 1, ex, 1)
    c.connect(trig, 0, ex, 0)
    initial = ["1", "0"] * order + (["0"] if order == 1 else [])
    w = c.obj("*~ 0.707")
    c.connect(sig, 0, w, 0)
    outs = [w]
    for j, v in enumerate(initial):
        m = c.obj(f"*~ {v}")
        c.connect(sig, 0, m, 0)
        c.connect(ex, j, m, 1)
        outs.append(m)
    for m in outs:
        o = c.obj("outlet~")
        c.connect(m, 0, o, 0)
    return c


def peer_cos(order, elevation):
    """[cos~] of the azimuth phase, and of the phase less a quarter turn for
    the sine, times the input; with an elevation signal, the input is first
    taken times cos(el) once per harmonic. Without one the source is
    horizontal and Z is 0: the first order's Z outlet is left unfed."""
    c = Canvas()
    sig, az, el = c.obj("inlet~"), c.obj("inlet~"), c.obj("inlet~")
    w = c.obj("*~ 0.707")
    c.connect(sig, 0, w, 0)
    outs = [w]
    scaled = sig  # S times cos(el)^k
    if elevation:
        half = c.obj("-~ 0.5")
        turns = c.obj("*~ 0.5")  # elevation in turns: (e - 0.5) / 2
        ce = c.obj("cos~")
        quarter = c.obj("-~ 0.25")
        se = c.obj("cos~")
        c.connect(el, 0, half, 0)
        c.connect(half, 0, turns, 0)
        c.connect(turns, 0, ce, 0)
        c.connect(turns, 0, quarter, 0)
        c.connect(quarter, 0, se, 0)
    for k in range(1, order + 1):
        phase = az
        if k > 1:
            phase = c.obj(f"*~ {k}")
            c.connect(az, 0, phase, 0)
        cs = c.obj("cos~")
        q = c.obj("-~ 0.25")
        sn = c.obj("cos~")
        c.connect(phase, 0, cs, 0)
        c.connect(phase, 0, q, 0)
        c.connect(q, 0, sn, 0)
        if elevation:
            m = c.obj("*~")
            c.connect(scaled, 0, m, 0)
            c.connect(ce, 0, m, 1)
            scaled = m
        for t in (cs, sn):
            m = c.obj("*~")
            c.connect(t, 0, m, 0)
            c.connect(scaled, 0, m, 1)
            outs.append(m)
    if order == 1:
        z = None
        if elevation:
            z = c.obj("*~")
            c.connect(se, 0, z, 0)
            c.connect(sig, 0, z, 1)
        outs.append(z)
    for m in outs:
        o = c.obj("outlet~")
        if m is not None:
            c.connect(m, 0, o, 0)
    return c


def peer_expr(order, elevation):
    """One [expr~] with an expression per channel (a horizontal first
    order's Z, 0, left unfed)."""
    c = Canvas()
    ins = [c.obj("inlet~") for _ in range(3)]
    ce = f"cos(($v3 - 0.5) * {PI})"
    exprs = ["$v1 * 0.707"]
    for k in range(1, order + 1):
        power = "".join(f" * {ce}" for _ in range(k)) if elevation else ""
        exprs += [f"cos($v2 * {2 * k} * {PI}) * $v1{power}", f"sin($v2 * {2 * k} * {PI}) * $v1{power}"]
    if order == 1 and elevation:
        exprs.append(f"sin(($v3 - 0.5) * {PI}) * $v1")
    ex = c.obj("expr~ " + escape("; ".join(exprs)))
    for i in range(3):
        c.connect(ins[i], 0, ex, i)
    for j in range(CHANNELS[order]):
        o = c.obj("outlet~")
        if j < len(exprs):
            c.connect(ex, j, o, 0)
    return c


def peer_files():
    files = {f"dec_{name}.pd": peer_decoder(rows) for name, rows in matrices().items()}
    for n in (1, 2, 3):
        files[f"pan{n}_msg.pd"] = peer_messages(n)
        for el in (False, True):
            tag = "azel" if el else "az"
            files[f"pan{n}_{tag}_cos.pd"] = peer_cos(n, el)
            files[f"pan{n}_{tag}_expr.pd"] = peer_expr(n, el)
    return {k: v.text() for k, v in files.items()}


# ------------------------------------------------------------------ cases
# A unit is what one copy holds: ("pan", order, steering) or ("dec", layout),
# or a chain of both. Steering: "az" and "azel" messages; "ramp_az", "ramp_azel"
# signals.


class Case:
    def __init__(self, name, ours, peers, tol):
        self.name, self.ours, self.peers, self.tol = name, ours, peers, tol


# The peers' own accuracy, against exact values, in units of the largest
# input sample (the sources stay within [-1, 1]):
#  - [expr] and [expr~] compute in 32-bit floats: the angle, up to 6π,
#    carries about an ulp of 6π (2e-6), and each product a float rounding;
#  - [cos~] interpolates a table of 512 points per turn linearly: up to
#    (2π/512)²/8 = 1.9e-5 per sine or cosine, so 1e-4 for a product of four;
#  - [*~]/[+~] decoders round each product and sum to float: a few 1e-7.
#  - ovelbin~ and the FIR both round to float, the FFT spreading each
#    rounding over a chunk: about 1e-6 (measured), so 1e-5.
TOL_EXPR, TOL_COS, TOL_SUM, TOL_FFT = 1e-5, 1e-4, 2e-6, 1e-5


def cases():
    out = []
    for layout in LAYOUTS:
        out.append(Case(f"dec {layout}", [("dec", layout)], {"[*~]+[+~]": [("peer", f"dec_{layout}")]}, TOL_SUM))
    for n in (1, 2, 3):
        for steer in ("az", "azel"):
            out.append(Case(f"pan{n} msg {steer}", [("pan", n, steer)], {"[*~ c]": [("peer", f"pan{n}_msg", steer)]}, TOL_EXPR))
        for steer in ("az", "azel"):
            out.append(Case(f"pan{n} sig {steer}", [("pan", n, "ramp_" + steer)],
                            {"[cos~]": [("peer", f"pan{n}_{steer}_cos", "ramp_" + steer)],
                             "[expr~]": [("peer", f"pan{n}_{steer}_expr", "ramp_" + steer)]}, max(TOL_COS, TOL_EXPR)))
    out.append(Case("chain pan3 az>oct", [("pan", 3, "ramp_az"), ("dec", "oct")],
                    {"[cos~]": [("peer", "pan3_az_cos", "ramp_az"), ("peer", "dec_oct")]}, TOL_COS))
    out.append(Case("chain pan1 azel>cube", [("pan", 1, "ramp_azel"), ("dec", "cube")],
                    {"[cos~]": [("peer", "pan1_azel_cos", "ramp_azel"), ("peer", "dec_cube")]}, TOL_COS))
    for n in (1, 2, 3):
        out.append(Case(f"bin{n}", [("bin", n)], {"FIR": [("fir", n)]}, TOL_FFT))
    for name in RIGS:
        out.append(Case(f"rig {name}", [("rig", name)], {"[*~]+[+~]": [("peer", f"dec_{name}")]}, TOL_SUM))
    return out


MSG = {"az": "az 0.3", "azel": "az 0.3, el 0.6"}


def inlets_of(unit):
    if unit[0] in ("bin", "fir"):
        return CHANNELS[unit[1]]
    if unit[0] in ("dec", "rig"):
        return len(matrices()[unit[1]][0])
    if unit[0] == "pan":
        return 3
    return 3 if unit[1].startswith("pan") else len(matrices()[unit[1][4:]][0])


class Sources:
    """The shared sources: the input, two steering ramps and seven channels
    for the decoders, the same in every patch of a run."""

    def __init__(self, c):
        self.c = c
        self.sig = c.obj("noise~")
        self.az = c.obj("phasor~ 0.25")
        self.el = c.obj("phasor~ 0.1")
        self.ch = [c.obj(f"osc~ {55 * (j + 1)}") for j in range(7)]
        self.steer = c.obj("r ovel_bench_steer")


def add_unit(c, src, unit, feed, receiver=None):
    """Creates one unit; feed is None (take the sources) or the previous
    unit's object, whose outlets feed this one's inlets. Steering messages
    come from `receiver`, else from the sources' one. Returns the
    object."""
    receiver = src.steer if receiver is None else receiver
    kind = unit[0]
    if kind in ("bin", "fir"):
        o = c.obj(f"ovel{kind}~ {unit[1]}")
        for j in range(inlets_of(unit)):
            c.connect(src.ch[j] if feed is None else feed, 0 if feed is None else j, o, j)
        return o
    if kind == "dec":
        o = c.obj(f"oveldec~ {unit[1]}")
    elif kind == "rig":
        o = c.obj(f"ovelrig~ {RIGS[unit[1]][0]}")
    elif kind == "pan":
        o = c.obj(f"ovelpan~ {unit[1]}")
    else:
        o = c.obj(unit[1])
    is_pan = kind == "pan" or unit[1].startswith("pan")
    if feed is not None:
        for j in range(inlets_of(unit)):
            c.connect(feed, j, o, j)
    elif is_pan:
        steer = unit[2]
        c.connect(src.sig, 0, o, 0)
        if steer.startswith("ramp"):
            c.connect(src.az, 0, o, 1)
            if steer == "ramp_azel":
                c.connect(src.el, 0, o, 2)
        else:
            c.connect(receiver, 0, o, 0 if kind == "pan" else 1)
    else:
        for j in range(inlets_of(unit)):
            c.connect(src.ch[j], 0, o, j)
    return o


def steering_of(units):
    s = units[0][2] if units[0][0] == "pan" or (units[0][0] == "peer" and len(units[0]) > 2) else ""
    return MSG.get(s)


def control(top, run_name, steer_msg):
    """[r run_name] T: steering messages first, DSP on, quit after T ms."""
    lb = top.obj("loadbang")
    if steer_msg:
        m = top.msg("; " + "; ".join("ovel_bench_steer " + p.strip() for p in steer_msg.split(",")))
        top.connect(lb, 0, m, 0)
    r = top.obj(f"r {run_name}")
    t = top.obj("t f b")
    on = top.msg("; pd dsp 1")
    d = top.obj("delay")
    q = top.msg("; pd quit")
    top.connect(r, 0, t, 0)
    top.connect(t, 1, on, 0)
    top.connect(t, 0, d, 0)
    top.connect(d, 0, q, 0)


def load_patch(units, k, block, steer_msg):
    """K copies of the units (a chain when there are several) and the sources,
    in a subpatch at the block size."""
    top = Canvas()
    control(top, "ovel_bench_run", steer_msg)
    sub = Canvas("#N canvas 0 0 900 700 bench 0;")
    sub.obj(f"block~ {block}")
    src = Sources(sub)
    for _ in range(k):
        prev = None
        for u in units:
            prev = add_unit(sub, src, u, prev)
    top.sub(sub, "bench")
    return top.text()


def check_patch(all_cases, length):
    """Every case once, ours and each peer side by side at block 64; each
    outlet's largest |ours - peer| over `length` samples is printed as
    "check <case>|<peer>|<outlet>: <value>"."""
    top = Canvas()
    sub = Canvas("#N canvas 0 0 900 700 check 0;")
    src = Sources(sub)
    start = sub.obj("r ovel_check_start")
    report = sub.obj("r ovel_check_report")
    steer_of, tables = {}, 0
    for ci, case in enumerate(all_cases):
        # Each case's messages go to its own copies only.
        steer_of[ci] = steering_of(case.ours)
        r = sub.obj(f"r ovel_check_steer{ci}") if steer_of[ci] else None
        last = case.ours[-1]
        outs = 2 if last[0] in ("bin", "fir") else CHANNELS[last[1]] if last[0] == "pan" else len(matrices()[last[1]])
        for pname, punits in case.peers.items():
            objs = []
            for units in (case.ours, punits):
                prev = None
                for u in units:
                    prev = add_unit(sub, src, u, prev, r)
                objs.append(prev)
            label = f"check {case.name}|{pname}".replace(" ", "_")
            for j in range(outs):
                d = sub.obj("-~")
                a = sub.obj("abs~")
                name = f"ovel_check{tables}"
                tables += 1
                sub.obj(f"table {name} {length}")
                tw = sub.obj(f"tabwrite~ {name}")
                mx = sub.obj(f"array max {name}")
                pr = sub.obj(f"print {label}|{j}")
                sub.connect(objs[0], j, d, 0)
                sub.connect(objs[1], j, d, 1)
                sub.connect(d, 0, a, 0)
                sub.connect(a, 0, tw, 0)
                sub.connect(start, 0, tw, 0)
                sub.connect(report, 0, mx, 0)
                sub.connect(mx, 0, pr, 0)
    # The sources' steering receiver is unused here: each case has its own.
    lb = top.obj("loadbang")
    msgs = []
    for ci, steer in steer_of.items():
        if steer:
            msgs += [f"ovel_check_steer{ci} {p.strip()}" for p in steer.split(",")]
    if msgs:
        m = top.msg("; " + "; ".join(msgs))
        top.connect(lb, 0, m, 0)
    on = top.msg("; pd dsp 1")
    top.connect(lb, 0, on, 0)
    # Past the first blocks (a new panner's first sample is steered by its
    # unconnected inlets), record, then report and quit.
    d1 = top.obj("delay 50")
    s1 = top.msg("; ovel_check_start bang")
    d2 = top.obj(f"delay {50 + length * 1000 // SR + 20}")
    s2 = top.msg("; ovel_check_report bang; pd quit")
    top.connect(lb, 0, d1, 0)
    top.connect(d1, 0, s1, 0)
    top.connect(lb, 0, d2, 0)
    top.connect(d2, 0, s2, 0)
    top.sub(sub, "check")
    return top.text()


# ------------------------------------------------------------------ running


def pd_command(args, patch, ovel=None):
    return ["taskset", "-c", str(args.core), "pd", "-nogui", "-batch", "-nosound", "-nrt", "-noprefs", "-stderr",
            "-r", str(SR), "-path", ovel or args.ovel, "-path", PEERS, "-path", args.fir, "-open", patch]


def cpu_of(args, patch, ms, ovel):
    """User + sys seconds of one pd run of the patch for ms of logical time."""
    p = subprocess.Popen(pd_command(args, patch, ovel) + ["-send", f"ovel_bench_run {ms}"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.read()
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0 or b"couldn't create" in err or b"error" in err.lower():
        sys.exit(f"pd failed on {patch}:\n{err.decode(errors='replace')}")
    return ru.ru_utime + ru.ru_stime


def run_check(args, all_cases, tmp):
    path = os.path.join(tmp, "check.pd")
    with open(path, "w") as f:
        f.write(check_patch(all_cases, 4096))
    cmd = pd_command(args, path)
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    if "couldn't create" in res.stderr or "error" in res.stderr.lower():
        sys.exit("check patch failed:\n" + res.stderr)
    worst = {}
    for line in res.stderr.splitlines():
        m = re.match(r"check_(.*)\|(.*)\|(\d+): (\S+)", line)
        if m:
            key = (m.group(1).replace("_", " "), m.group(2).replace("_", " "))
            worst[key] = max(worst.get(key, 0.0), float(m.group(4)))
    tol = {c.name: c.tol for c in all_cases}
    expected = sum(len(c.peers) for c in all_cases)
    if len(worst) != expected:
        sys.exit(f"check: {len(worst)} of {expected} comparisons reported:\n" + res.stderr)
    print("Each peer against our object, largest |difference| on any outlet (4096 samples, inputs within [-1, 1]):")
    bad = []
    for (case, peer), v in worst.items():
        ok = v <= tol[case]
        print(f"  {case:22s} {peer:11s} {v:9.2e}  (peer's accuracy {tol[case]:.0e}) {'ok' if ok else 'FAILED'}")
        if not ok:
            bad.append((case, peer))
    if bad:
        sys.exit(f"peers that do not compute what our objects compute: {bad}")


def measure(args, all_cases, tmp):
    ms = int(args.seconds * 1000)
    results = {}
    for block in args.blocks:
        variants = [("baseline", None, [])]
        for c in all_cases:
            variants.append((c.name, "ours", c.ours))
            if args.before:
                variants.append((c.name, "before", c.ours))
            for pname, punits in c.peers.items():
                variants.append((c.name, pname, punits))
        files = {}
        for i, (case, who, units) in enumerate(variants):
            path = os.path.join(tmp, f"b{block}_{i}.pd")
            steer = steering_of(units) if units else None
            with open(path, "w") as f:
                f.write(load_patch(units, args.k if units else 0, block, steer))
            files[(case, who)] = path
        cpu = {key: [] for key in files}
        for rnd in range(args.rounds):
            for key, path in files.items():
                ovel = args.before if key[1] == "before" else args.ovel
                cpu[key].append(cpu_of(args, path, ms, ovel) - cpu_of(args, path, 0, ovel))
            print(f"  block {block}: round {rnd + 1} of {args.rounds} done", file=sys.stderr, flush=True)
        samples = ms / 1000 * SR
        base = cpu[("baseline", None)]
        for key, runs in cpu.items():
            if key[1] is None:
                continue
            ns = [(r - b) / (args.k * samples) * 1e9 for r, b in zip(runs, base)]
            results[(block,) + key] = ns
        results[(block, "baseline", None)] = [b / samples * 1e9 for b in base]
    return results


def report(args, all_cases, results):
    med = {k: statistics.median(v) for k, v in results.items()}
    print(f"\nns per object (or chain) per sample, median of {args.rounds} rounds [lowest..highest];"
          f" K = {args.k} copies, {args.seconds:g} s of logical time at {SR} Hz; pd pinned to core {args.core}")
    for block in args.blocks:
        b = results[(block, "baseline", None)]
        print(f"\nblock {block} (baseline patch: {statistics.median(b):.2f} ns per sample for the sources alone)")
        print(f"  {'case':22s} {'ours':>17s}  {'peer':11s} {'peer ns':>17s} {'peer/ours':>9s}")
        for c in all_cases:
            ours = results[(block, c.name, "ours")]
            o = med[(block, c.name, "ours")]
            for pname in c.peers:
                p = results[(block, c.name, pname)]
                pm = med[(block, c.name, pname)]
                print(f"  {c.name:22s} {o:6.3f} [{min(ours):.2f}..{max(ours):.2f}]  {pname:11s}"
                      f" {pm:6.3f} [{min(p):.2f}..{max(p):.2f}] {pm / o:9.2f}")
        if args.before:
            print(f"\n  before ({args.before}) and after, block {block}:")
            for c in all_cases:
                b, o = results[(block, c.name, "before")], results[(block, c.name, "ours")]
                bm, om = med[(block, c.name, "before")], med[(block, c.name, "ours")]
                peers = "  ".join(f"{p}/ours {med[(block, c.name, p)] / bm:.2f} -> {med[(block, c.name, p)] / om:.2f}"
                                  for p in c.peers)
                print(f"  {c.name:22s} before {bm:6.3f} [{min(b):.2f}..{max(b):.2f}]  after {om:6.3f}"
                      f" [{min(o):.2f}..{max(o):.2f}]  {bm / om:5.2f}x  {peers}")
        for c in all_cases:
            if c.name.startswith("chain") or c.name.startswith("bin"):
                o = med[(block, c.name, "ours")]
                what = "binaural renderings" if c.name.startswith("bin") else "chains"
                line = f"  {c.name}: {what} per core at {SR / 1000:g} kHz: ours {1e9 / (o * SR):.0f}"
                if args.before:
                    line += f" (before: {1e9 / (med[(block, c.name, 'before')] * SR):.0f})"
                for pname in c.peers:
                    line += f", {pname} peer {1e9 / (med[(block, c.name, pname)] * SR):.0f}"
                print(line)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ovel", default=os.path.join(ROOT, "build-bench", "ovel"), help="folder of the built externals")
    ap.add_argument("--fir", default=os.path.join(ROOT, "build-bench", "bench-externals"),
                    help="folder of [ovelfir~], the FIR that ovelbin~ is measured against")
    ap.add_argument("--k", type=int, default=int(os.environ.get("OVEL_INPD_K", 64)), help="copies per patch")
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("OVEL_INPD_SECONDS", 15)),
                    help="logical time per run")
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("OVEL_INPD_ROUNDS", 5)))
    ap.add_argument("--blocks", default=os.environ.get("OVEL_INPD_BLOCKS", "64,1024"))
    ap.add_argument("--cases", default=os.environ.get("OVEL_INPD_CASES", ""), help="regular expression on case names")
    ap.add_argument("--core", type=int, default=int(os.environ.get("OVEL_INPD_CORE", os.cpu_count() - 1)))
    ap.add_argument("--before", help="folder of other builds of the externals, measured in the same rounds")
    ap.add_argument("--check-only", action="store_true")
    ap.add_argument("--write-peers", action="store_true")
    args = ap.parse_args()
    if args.write_peers:
        os.makedirs(PEERS, exist_ok=True)
        for name, text in peer_files().items():
            with open(os.path.join(PEERS, name), "w") as f:
                f.write(text)
        return
    stale = [n for n, t in peer_files().items()
             if not os.path.exists(os.path.join(PEERS, n)) or open(os.path.join(PEERS, n)).read() != t]
    if stale:
        sys.exit(f"bench/peers/ is not what bench/inpd.py writes ({stale[0]}...): run bench/inpd.py --write-peers")
    args.blocks = [int(b) for b in args.blocks.split(",")]
    all_cases = [c for c in cases() if re.search(args.cases, c.name)]
    with tempfile.TemporaryDirectory(prefix="ovel-inpd-") as tmp:
        run_check(args, all_cases, tmp)
        if args.check_only:
            return
        report(args, all_cases, measure(args, all_cases, tmp))


if __name__ == "__main__":
    main()
