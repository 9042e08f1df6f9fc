# Polar plots of every loudspeaker's gain against the source azimuth, one
# panel per layout, from the sweeps that examples/gains.pd renders with the
# built externals. Run as:
#   gnuplot -e "dir='<folder of gains-*.txt>'; out='<file>.png'" examples/polar.gp
# Each gains-<layout>.txt is one line of interleaved frames (Pd's text sound
# file): frame k, the source at k/1536 of a turn, holds one gain per outlet.
# Read as a matrix of one row, the value in column j belongs to frame
# int(j/C) and outlet j%C, hence "every C::c" to pick outlet c.

frames = 1536
layouts = "mono stereo quad pent hex oct cube"
outlets = "1 2 4 5 6 8 8"
orders = "1 1 1 2 2 3 1"
# Loudspeaker names per layout, in outlet order, separated by "|" (angles
# counter-clockwise from the front).
names(l) = l eq "mono" ? "mono" : \
           l eq "stereo" ? "left|right" : \
           l eq "quad" ? "45° front left|135° back left|225° back right|315° front right" : \
           l eq "pent" ? "front left|front right|centre|rear left|rear right" : \
           l eq "hex" ? "30°|90° left|150°|210°|270° right|330°" : \
           l eq "oct" ? "22.5°|67.5°|112.5°|157.5°|202.5°|247.5°|292.5°|337.5°" : \
           "45° lower|45° upper|135° lower|135° upper|225° lower|225° upper|315° lower|315° upper"
# The n-th "|"-separated field of s (gnuplot's word() splits on spaces).
field(s, n) = n <= 1 ? (strstrt(s, "|") ? s[1:strstrt(s, "|") - 1] : s) \
                     : field(s[strstrt(s, "|") + 1:], n - 1)

# Eight colours told apart easily; cube pairs each lower loudspeaker (light,
# wide) with the upper one above it (dark, narrow): on the horizon their
# feeds are equal and the curves lie on each other.
colours = "#1f77b4 #ff7f0e #2ca02c #d62728 #9467bd #8c564b #e377c2 #17becf"
cube_colours = "#9ecae1 #08519c #fdae6b #a63603 #a1d99b #006d2c #fa9fb5 #7a0177"
colour(l, c) = word(l eq "cube" ? cube_colours : colours, c + 1)
width(l, c) = l eq "cube" && c % 2 == 0 ? 5 : 2

# The feed's magnitude; where it is in opposite phase to the source, the
# curve is dotted.
inphase(g) = g >= 0 ? g : NaN
antiphase(g) = g < 0 ? -g : NaN
theta(j, C) = 360.0 * int(j / C) / frames

# Each panel has its own scale: rings at a round step, about four of them,
# the outer one at or just beyond the largest gain (gnuplot draws the polar
# border and the direction labels at the last ring, so the range must end on
# one). This comes before polar mode:
# leaving polar mode for stats would reset the orientation.
array R[words(layouts)]
array Rstep[words(layouts)]
do for [i=1:words(layouts)] {
    stats sprintf("%s/gains-%s.txt", dir, word(layouts, i)) matrix using (abs($3)) nooutput
    q = STATS_max / 4
    p = 10 ** floor(log10(q))
    Rstep[i] = q <= p ? p : q <= 2 * p ? 2 * p : q <= 5 * p ? 5 * p : 10 * p
    R[i] = Rstep[i] * ceil(STATS_max / Rstep[i])
}

set terminal pngcairo size 1800,1000 font ",11" noenhanced
set encoding utf8
set output out
set polar
set angles degrees
set theta top ccw          # front up, left to the left, as seen from above
set size square
unset border
set border polar
unset xtics
unset ytics
set ttics ("front" 0, "left" 90, "back" 180, "right" 270) font ",10"
# (the labels a little low, clear of the direction label "right")
set rtics format "%.2g" scale 0.5 font ",9" offset 0, -0.4
set grid polar 45
set key samplen 2 spacing 1.1

# Panels on a grid of 2 rows and 4 columns, each with the same plot area and
# room for its key at the right, so that every circle has the same size.
panel(i) = sprintf("set lmargin at screen %g; set rmargin at screen %g; set tmargin at screen %g; set bmargin at screen %g; set key at screen %g, %g right top", \
    col0(i) + 0.025, col0(i) + 0.165, top(i), top(i) - 0.38, col0(i) + 0.248, top(i) - 0.06)
col0(i) = 0.25 * ((i - 1) % 4)
top(i) = (i - 1) / 4 == 0 ? 0.89 : 0.44

set multiplot title "Loudspeaker gain for a unit source on the horizon, against its azimuth: ovelpan~ into oveldec~, rendered in Pd" font ",15"
do for [i=1:words(layouts)] {
    l = word(layouts, i)
    C = int(word(outlets, i))
    f = sprintf("%s/gains-%s.txt", dir, l)
    eval panel(i)
    set rrange [0:R[i]]
    set rtics Rstep[i]
    set title sprintf("%s (order %s source)", l, word(orders, i)) font ",13"
    plot for [c=0:C-1] f matrix every C::c using (theta($1, C)):(inphase($3)) \
             with lines lw width(l, c) lc rgb colour(l, c) title field(names(l), c + 1), \
         for [c=0:C-1] f matrix every C::c using (theta($1, C)):(antiphase($3)) \
             with lines lw 1.5 dt 3 lc rgb colour(l, c) notitle
}

# The eighth panel: how to read the others.
eval panel(8)
unset polar
unset border
unset ttics
unset rtics
unset grid
unset key
unset title
set label 1 "How to read these:\n\n\
Seen from above, front up, left to the left.\n\
A source of level 1 goes once round the listener\n\
on the horizon; each curve is one loudspeaker's\n\
feed level at each source direction (distance\n\
from the centre, on the scale of its panel).\n\
Dotted: the feed is in opposite phase.\n\n\
cube: on the horizon each upper loudspeaker\n\
gets the same feed as the one below it." at graph 0, 0.9 left font ",12"
plot [0:1][0:1] NaN notitle
unset multiplot
