# Polar plots of ovelrig~'s loudspeaker gains on a 5.0 rig against the
# source azimuth, one panel per order, from the sweeps that examples/rig.pd
# renders with the built externals (as polar.gp does for oveldec~). Run as:
#   gnuplot -e "dir='<folder of rig50-gains-*.txt>'; out='<file>.png'" examples/polar-rig.gp
# Each file is one line of interleaved frames: frame k, the source at
# k/1536 of a turn, holds the five feeds.

frames = 1536
C = 5
names = "C 0°|L 30°|R -30°|Ls 110°|Rs -110°"
field(s, n) = n <= 1 ? (strstrt(s, "|") ? s[1:strstrt(s, "|") - 1] : s) \
                     : field(s[strstrt(s, "|") + 1:], n - 1)
colours = "#1f77b4 #ff7f0e #2ca02c #d62728 #9467bd"
inphase(g) = g >= 0 ? g : NaN
antiphase(g) = g < 0 ? -g : NaN
theta(j) = 360.0 * int(j / C) / frames

set terminal pngcairo size 1500,560 font ",11" noenhanced
set encoding utf8
set output out
set polar
set angles degrees
set theta top ccw
set size square
unset border
set border polar
unset xtics
unset ytics
set ttics ("front" 0, "left" 90, "back" 180, "right" 270) font ",10"
set rtics 0.2 format "%.1f" scale 0.5 font ",9"
set rrange [0:1]
set grid polar 45
set key samplen 2 spacing 1.1
set multiplot layout 1, 3 title "ovelrig~ on a 5.0 rig (0, ±30, ±110): each loudspeaker's gain for a unit source on the horizon, against its azimuth, rendered in Pd; dotted: opposite phase" font ",13"
do for [o=1:3] {
    f = sprintf("%s/rig50-gains-%d.txt", dir, o)
    set title sprintf("order %d source", o) font ",12"
    plot for [c=0:C-1] f matrix every C::c using (theta($1)):(inphase($3)) \
             with lines lw 2 lc rgb word(colours, c + 1) title field(names, c + 1), \
         for [c=0:C-1] f matrix every C::c using (theta($1)):(antiphase($3)) \
             with lines lw 1.5 dt 3 lc rgb word(colours, c + 1) notitle
}
unset multiplot
