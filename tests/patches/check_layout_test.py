#!/usr/bin/env python3
"""The layout check finds each kind of fault in bad_layout.pd, a patch made
of the faults seen on screen in earlier help patches, and none in a clean
patch."""
import os
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layout  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
found = check_layout.check(os.path.join(here, 'bad_layout.pd'))
expected = [
    'window 1200x400 is larger than 1000x700',
    '[osc~ 440] overlaps [*~ 0.5]',
    '[text see also:] overlaps [oveldec~]',
    'the cord [osc~ 440] -> [ovelpan~ 1] passes through [text a comment the cords run through]',
    'the cord [msg az 0.25] -> [ovelpan~ 1] passes through [msg el 1]',
    '[cnv 1 300 1 empty empty THE RULE: 8 12 0 13 #7c7c7c #000000 0] has arguments out of place',
    'leaves "3)" alone on its last line',
]
failed = [e for e in expected if not any(e in f for f in found)]
for e in failed:
    print('not found: ' + e)

clean = '\n'.join([
    '#N canvas 0 0 600 400 12;',
    '#X obj 20 20 osc~ 440;',
    '#X text 120 20 <= a tone;',
    '#X obj 20 60 ovelpan~ 1;',
    '#X obj 300 100 cnv 1 200 1 empty empty THE\\ RULE: 8 12 0 13 #7c7c7c #000000 0;',
    '#X text 20 120 see also:;',
    '#X obj 100 120 oveldec~;',
    '#X connect 0 0 2 0;', ''])
with tempfile.NamedTemporaryFile('w', suffix='.pd', delete=False) as f:
    f.write(clean)
extra = check_layout.check(f.name)
os.unlink(f.name)
for e in extra:
    print('reported in a clean patch: ' + e)
print('layout check: %d of %d faults found, %d false reports' % (len(expected) - len(failed), len(expected), len(extra)))
sys.exit(1 if failed or extra else 0)
