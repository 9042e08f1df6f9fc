#!/usr/bin/env python3
"""Reads Pd patches and reports what a user would see wrong on screen:
two boxes that overlap (a comment wider than its text covering an object
included), a cord through a comment's text or through a box it does not
connect, a comment whose last line holds only one short word, and a window
(subpatches included) larger than 1000 x 700 or too small for what it holds.

    check_layout.py patch.pd...

Prints one line per problem and exits 1 if there was any.

Box sizes are estimated the way Pd draws them at zoom 1. Pd's fonts are
monospaced (DejaVu Sans Mono); at the patch's font size a character is
FONT[size][0] pixels wide and a line FONT[size][1] pixels high (at size 12:
7 x 15, measured on screenshots of Pd 0.53 under Xvfb). A box's text wraps at
its width, `, f N` characters, or else at 60 characters, breaking after the
last space that fits; the box is as wide as its longest line (N characters
when the width is given) plus 2 pixels of margin each side (a message box's
flag adds 5 more), and as high as its lines plus 6 pixels (21 for one line
at size 12). A `;` in a box ends a line.
"""
import re
import sys

FONT = {8: (5, 10), 10: (6, 12), 12: (7, 15), 16: (10, 19), 24: (14, 29), 36: (22, 44)}
MAX_W, MAX_H = 1000, 700
IOWIDTH = 7          # width of an inlet or outlet
DEFAULT_WRAP = 60    # characters, when a box has no width of its own
WIDOW = 5            # a last line of one word this short reads as left over

# Inlets and outlets of the classes the patches use; for the rest the
# numbers come from the cords (highest index used + 1), which places a
# cord's end correctly when its box's last iolet is connected.
IOLETS = {
    '*~': (2, 1), '+~': (2, 1), '-~': (2, 1), '/~': (2, 1), 'osc~': (2, 1),
    'phasor~': (2, 1), 'noise~': (1, 1), 'clip~': (3, 1), 'line~': (2, 2),
    'env~': (1, 1), 'sig~': (1, 1), '*': (2, 1), '+': (2, 1), '-': (2, 1),
    '/': (2, 1), 'line': (3, 1), 'tabwrite~': (1, 0), 'r': (0, 1),
    'receive': (0, 1), 's': (2, 0), 'send': (2, 0), 'inlet': (0, 1),
    'inlet~': (0, 1), 'outlet': (1, 0), 'outlet~': (1, 0), 'loadbang': (1, 1),
    'delay': (2, 1), 'del': (2, 1), 'metro': (2, 1), 'symbol': (2, 1),
    'makefilename': (1, 1), 'soundfiler': (1, 2), 'samplerate~': (1, 1),
    'print': (1, 0), 'declare': (0, 0), 'snapshot~': (1, 1),
    'openpanel': (1, 1),
}
LAYOUT_FEEDS = {'mono': 1, 'stereo': 2, 'quad': 4, 'pent': 5, 'hex': 6, 'oct': 8, 'cube': 8}


def iolets(box):
    """(inlets, outlets) of a box, or None where the cords must tell."""
    if box.kind in ('msg', 'floatatom', 'symbolatom', 'listbox'):
        return (1, 1)
    if box.kind == 'text':
        return (0, 0)
    a = box.atoms
    if not a:
        return (0, 0)
    cls = a[0].split('/')[-1]
    if cls in ('tgl', 'bng', 'hsl', 'vsl', 'nbx'):
        return (1, 1)
    if cls == 'vu':
        return (1, 2)
    if cls == 'cnv':
        return (0, 0)
    if cls == 'ovelpan~':
        try:
            order = int(float(a[1])) if len(a) > 1 else 1
        except ValueError:
            order = 1
        return (3, {2: 5, 3: 7}.get(order, 4))
    if cls == 'oveldec~':
        layout = a[1] if len(a) > 1 else 'mono'
        ins = 7 if layout == 'oct' else 5 if layout in ('pent', 'hex') else 4
        return (ins, LAYOUT_FEEDS.get(layout, 1))
    if cls in ('ovel2ambix~', 'ambix2ovel~'):
        try:
            order = int(float(a[1])) if len(a) > 1 else 1
        except ValueError:
            order = 1
        ours, acns = {2: (5, 9), 3: (7, 16)}.get(order, (4, 4))
        return (ours, acns) if cls == 'ovel2ambix~' else (acns, ours)
    if cls in ('readsf~', 'writesf~'):
        n = int(a[1]) if len(a) > 1 else 1
        return (1, n + 1) if cls == 'readsf~' else (n, 0)
    if cls == 'dac~':
        return (max(len(a) - 1, 2), 0)
    if cls == 'pack':
        return (max(len(a) - 1, 2), 1)
    if cls in ('t', 'trigger'):
        return (1, max(len(a) - 1, 2))
    if cls == 'list':
        return (2, 1)
    return IOLETS.get(cls)


class Box:
    def __init__(self, kind, x, y, atoms):
        self.kind, self.x, self.y, self.atoms = kind, x, y, atoms
        self.width_chars = None   # from ", f N"
        self.rect = None          # (x1, y1, x2, y2), what the box covers
        self.text_rect = None     # the text itself (comments and labels)
        self.labels = []          # rectangles of IEM GUI labels
        self.is_background = False
        self.lines = []
        self.problem = None

    def name(self):
        return '[%s %s]' % (self.kind, ' '.join(self.atoms)) if self.kind != 'obj' else \
            '[%s]' % ' '.join(self.atoms)


def display_text(atoms):
    """The text Pd shows for a box's atoms: escapes undone, no space before
    a comma or semicolon, a line break after a semicolon."""
    out = ''
    for a in atoms:
        t = a.replace('\\,', ',').replace('\\;', ';').replace('\\$', '$').replace('\\ ', ' ')
        if t in (',', ';') and out:
            out = out.rstrip(' ') + t
        else:
            out += t
        out += '\n' if t == ';' else ' '
    return out.strip()


def wrap(text, limit):
    lines = []
    for para in text.split('\n'):
        para = para.strip()
        while len(para) > limit:
            cut = para.rfind(' ', 0, limit + 1)
            if cut <= 0:
                cut = limit
            lines.append(para[:cut].rstrip())
            para = para[cut:].lstrip()
        lines.append(para)
    return lines


def split_atoms(body):
    # atoms are separated by spaces not preceded by a backslash
    return [t for t in re.split(r'(?<!\\)\s+', body.strip()) if t]


def parse(path):
    """The canvases of a patch: a list of dicts with the window size, its
    boxes and its cords."""
    with open(path, encoding='utf-8') as f:
        data = f.read()
    records = [r for r in re.split(r'(?<!\\);\s*\n', data) if r.strip()]
    canvases, stack, font = [], [], 12
    for rec in records:
        atoms = split_atoms(rec)
        head = atoms[:2]
        if head == ['#N', 'canvas']:
            if not stack:
                font = int(atoms[6])
            name = ' '.join(atoms[6:-1]) if stack else path
            c = {'name': name, 'w': int(atoms[4]), 'h': int(atoms[5]), 'boxes': [], 'cords': []}
            canvases.append(c)
            stack.append(c)
            continue
        if not stack:
            continue
        c = stack[-1]
        if head == ['#X', 'restore']:
            stack.pop()
            if stack:
                stack[-1]['boxes'].append(Box('obj', int(atoms[2]), int(atoms[3]), atoms[4:]))
        elif head[0] == '#X' and head[1] in ('obj', 'msg', 'text', 'floatatom', 'symbolatom', 'listbox'):
            c['boxes'].append(Box(head[1], int(float(atoms[2])), int(float(atoms[3])), atoms[4:]))
        elif head == ['#X', 'f'] and c['boxes']:
            c['boxes'][-1].width_chars = int(atoms[2])
        elif head == ['#X', 'connect']:
            c['cords'].append(tuple(int(v) for v in atoms[2:6]))
    for c in canvases:
        # ", f N" (an unescaped comma) at the end of a box's atoms is its width
        for b in c['boxes']:
            a = b.atoms
            if len(a) >= 3 and a[-2] == 'f' and a[-1].isdigit() and a[-3].endswith(',') \
                    and not a[-3].endswith('\\,'):
                b.width_chars = int(a[-1])
                b.atoms = a[:-3] + ([a[-3][:-1]] if a[-3] != ',' else [])
            measure(b, font)
    return canvases


def measure(b, font):
    cw, lh = FONT.get(font, FONT[12])
    a = b.atoms
    cls = a[0] if a and b.kind == 'obj' else None
    if cls in ('tgl', 'bng'):
        s = int(a[1])
        b.rect = (b.x, b.y, b.x + s, b.y + s)
        if cls == 'tgl':
            iem_label(b, a, 5, 6, 7, 9)
        else:
            iem_label(b, a, 7, 8, 9, 11)
    elif cls in ('hsl', 'vsl'):
        b.rect = (b.x, b.y, b.x + int(a[1]), b.y + int(a[2]))
        iem_label(b, a, 9, 10, 11, 13)
    elif cls == 'vu':
        # drawn as 40 steps of at least 2 pixels, and a frame
        b.rect = (b.x, b.y, b.x + int(a[1]) + 2, b.y + max(int(a[2]), 80) + 3)
        iem_label(b, a, 4, 5, 6, 8)
    elif cls == 'cnv':
        b.is_background = True
        b.rect = (b.x, b.y, b.x + int(a[2]), b.y + int(a[3]))
        iem_label(b, a, 6, 7, 8, 10)
    elif b.kind == 'floatatom' or b.kind == 'symbolatom':
        n = int(a[0]) or 5
        b.rect = (b.x, b.y, b.x + n * cw + 4, b.y + lh + 6)
    else:
        text = display_text(a)
        limit = b.width_chars or DEFAULT_WRAP
        b.lines = wrap(text, limit)
        chars = b.width_chars or max(len(l) for l in b.lines)
        h = len(b.lines) * lh + 6
        flag = 5 if b.kind == 'msg' else 0
        b.rect = (b.x, b.y, b.x + chars * cw + 4 + flag, b.y + h)
        longest = max(len(l) for l in b.lines)
        b.text_rect = (b.x + 2, b.y + 3, b.x + 2 + longest * cw, b.y + 3 + len(b.lines) * lh)


def iem_label(b, a, i_label, i_dx, i_dy, i_size):
    label = a[i_label] if len(a) > i_size else 'empty'
    if label in ('empty', '-', ''):
        return
    text = label.replace('\\ ', ' ')
    try:
        size = int(a[i_size])
        int(a[i_dx]), int(a[i_dy])
    except (ValueError, IndexError):
        b.problem = 'has arguments out of place (a space in its label not escaped as "\\ "?)'
        return
    cw = FONT.get(size, (round(size * 0.6), size))[0]
    x = b.x + int(a[i_dx])
    y = b.y + int(a[i_dy])
    b.labels.append((x, y - size // 2 - 1, x + len(text) * cw, y + size // 2 + 2))


def overlap(r, s):
    return r[0] < s[2] and s[0] < r[2] and r[1] < s[3] and s[1] < r[3]


def segment_hits(p, q, r):
    """Whether the segment p-q passes through the inside of rectangle r."""
    x1, y1, x2, y2 = r[0] + 1, r[1] + 1, r[2] - 1, r[3] - 1
    if x1 >= x2 or y1 >= y2:
        return False
    # Liang-Barsky clipping
    dx, dy = q[0] - p[0], q[1] - p[1]
    t0, t1 = 0.0, 1.0
    for pp, qq in ((-dx, p[0] - x1), (dx, x2 - p[0]), (-dy, p[1] - y1), (dy, y2 - p[1])):
        if pp == 0:
            if qq < 0:
                return False
        else:
            t = qq / pp
            if pp < 0:
                t0 = max(t0, t)
            else:
                t1 = min(t1, t)
            if t0 > t1:
                return False
    return t1 - t0 > 1e-9


def check(path):
    problems = []
    for c in parse(path):
        where = '%s: canvas %s' % (path, c['name'])
        boxes = c['boxes']
        if c['w'] > MAX_W or c['h'] > MAX_H:
            problems.append('%s: window %dx%d is larger than %dx%d' % (where, c['w'], c['h'], MAX_W, MAX_H))
        # What each box covers: a box is what a click selects; a comment's
        # glyphs and an IEM GUI's label are text. Text must not touch text
        # or boxes; a comment's whole area (as wide as its width) must not
        # cover a box, or a click there selects the comment.
        shapes = []
        for i, b in enumerate(boxes):
            if b.kind == 'text':
                shapes.append((i, b.text_rect, b.name(), 'text'))
                shapes.append((i, b.rect, b.name(), 'area'))
            elif not b.is_background:
                shapes.append((i, b.rect, b.name(), 'box'))
            for lab in b.labels:
                shapes.append((i, lab, b.name() + "'s label", 'text'))
        for k, (i, r, n, kr) in enumerate(shapes):
            if r[2] > c['w'] or r[3] > c['h']:
                problems.append('%s: %s reaches %d,%d, outside the %dx%d window' % (where, n, r[2], r[3], c['w'], c['h']))
            for j, s, m, ks in shapes[k + 1:]:
                if i == j or ('area' in (kr, ks) and {kr, ks} != {'area', 'box'}):
                    continue
                if overlap(r, s):
                    problems.append('%s: %s overlaps %s' % (where, n, m))
        for b in boxes:
            if b.problem:
                problems.append('%s: %s %s' % (where, b.name(), b.problem))
            if b.kind == 'text' and len(b.lines) > 1 and ' ' not in b.lines[-1] and len(b.lines[-1]) <= WIDOW:
                problems.append('%s: %s leaves "%s" alone on its last line' % (where, b.name(), b.lines[-1]))
        # cords: from an outlet's bottom to an inlet's top
        counts = {}
        for a, o, d, i in c['cords']:
            ca, cd = counts.setdefault(a, [0, 0]), counts.setdefault(d, [0, 0])
            ca[1] = max(ca[1], o + 1)
            cd[0] = max(cd[0], i + 1)
        def ends(idx, k, top):
            b = boxes[idx]
            known = iolets(b)
            n = known[0 if top else 1] if known else counts.get(idx, [1, 1])[0 if top else 1]
            n = max(n, k + 1)
            x1, y1, x2, y2 = b.rect
            x = x1 + ((x2 - x1 - IOWIDTH) * k / (n - 1) if n > 1 else 0) + IOWIDTH / 2
            return (x, y1 if top else y2)
        for a, o, d, i in c['cords']:
            if a >= len(boxes) or d >= len(boxes):
                problems.append('%s: cord %d %d %d %d names a missing box' % (where, a, o, d, i))
                continue
            p, q = ends(a, o, False), ends(d, i, True)
            for k, b in enumerate(boxes):
                if b.is_background:
                    targets = []
                elif b.kind == 'text':
                    targets = [b.text_rect]
                elif k in (a, d):
                    targets = []
                else:
                    targets = [b.rect]
                targets += b.labels
                for r in targets:
                    if segment_hits(p, q, r):
                        problems.append('%s: the cord %s -> %s passes through %s' %
                                        (where, boxes[a].name(), boxes[d].name(),
                                         b.name() if r in (b.rect, b.text_rect) else b.name() + "'s label"))
    return problems


def main(paths):
    problems = []
    for p in paths:
        # a comment's text and its area may report the same overlap twice
        problems += list(dict.fromkeys(check(p)))
    for p in problems:
        print(p)
    print('%d patch(es) checked, %d problem(s)' % (len(paths), len(problems)))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
