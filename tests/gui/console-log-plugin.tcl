# A Pd GUI plug-in for the GUI test: copies into the file $OVEL_GUI_LOG what
# the Pd window shows (errors tagged GUI-ERROR), Tk's background errors, and
# each patch window as it opens (GUI-CANVAS, with its X window id, so that the
# test can take a screenshot of it). Pd loads *-plugin.tcl files from the
# folders of its search path, so the test passes the folder with -path.
# Once the patch's window is open it switches audio on when $OVEL_GUI_DSP is
# 1, shows one by one the subpatches named in $OVEL_GUI_SUBPATCHES (a "vis 1"
# to pd-<name>), and says GUI-READY.
if {[info exists ::env(OVEL_GUI_LOG)]} {
    set ::ovel_gui_log [open $::env(OVEL_GUI_LOG) a]
    fconfigure $::ovel_gui_log -buffering line
    set ::ovel_gui_windows 0
    puts $::ovel_gui_log "GUI-PID: [pid]"

    proc ::ovel_gui_note {line} { puts $::ovel_gui_log $line }

    # Levels 0 and 1 are Pd's fatal errors and errors; GUI-side Tcl errors
    # (from messages Pd sends to the GUI) arrive here as errors too.
    rename ::pdwindow::logpost ::pdwindow::ovel_logpost
    proc ::pdwindow::logpost {object_id level message} {
        if {$level <= 1} {
            ::ovel_gui_note "GUI-ERROR: [string trimright $message]"
        } else {
            puts -nonewline $::ovel_gui_log $message
        }
        ::pdwindow::ovel_logpost $object_id $level $message
    }

    # An error in a Tk event handler: Tk would show a dialog nobody reads.
    proc bgerror {message} {
        ::ovel_gui_note "GUI-ERROR: Tcl background error: $message"
        ::ovel_gui_note $::errorInfo
    }

    # Patch windows, as they appear (some may open before this plug-in loads).
    set ::ovel_gui_seen {}
    proc ::ovel_gui_watch {} {
        foreach top [winfo children .] {
            if {[winfo class $top] ne "PatchWindow" || [lsearch $::ovel_gui_seen $top] >= 0} continue
            if {![winfo ismapped $top]} continue
            lappend ::ovel_gui_seen $top
            incr ::ovel_gui_windows
            update idletasks
            ::ovel_gui_note "GUI-CANVAS: $top [winfo id $top] [winfo width $top]x[winfo height $top] [wm title $top]"
        }
        after 200 ::ovel_gui_watch
    }
    ::ovel_gui_watch

    # With $OVEL_GUI_SHOTS set, each window is shot alone (imagemagick's
    # import) before the next subpatch opens.
    proc ::ovel_gui_shoot {} {
        if {![info exists ::env(OVEL_GUI_SHOTS)]} return
        foreach top $::ovel_gui_seen {
            if {[lsearch $::ovel_gui_shot $top] >= 0 || ![winfo exists $top]} continue
            lappend ::ovel_gui_shot $top
            set title [lindex [wm title $top] 0]
            set file [file join $::env(OVEL_GUI_SHOTS) "[llength $::ovel_gui_shot]-$title.png"]
            if {[catch {exec import -window [winfo id $top] $file} message]} {
                ::ovel_gui_note "GUI-SHOT: $file failed: $message"
            } else {
                ::ovel_gui_note "GUI-SHOT: $file"
            }
        }
    }
    set ::ovel_gui_shot {}
    proc ::ovel_gui_when_open {} {
        if {$::ovel_gui_windows < 1} {
            after 200 ::ovel_gui_when_open
            return
        }
        if {[info exists ::env(OVEL_GUI_DSP)] && $::env(OVEL_GUI_DSP) eq "1"} {
            pdsend "pd dsp 1"
        }
        set names {}
        if {[info exists ::env(OVEL_GUI_SUBPATCHES)]} {
            set names [lsort -unique $::env(OVEL_GUI_SUBPATCHES)]
        }
        after 1500 [list ::ovel_gui_next $names]
    }
    # Shoots what is open, then shows the next subpatch (and hides it after
    # its shot, so that each window is seen alone).
    proc ::ovel_gui_next {names {last ""}} {
        ::ovel_gui_shoot
        if {$last ne ""} { pdsend "pd-$last vis 0" }
        if {[llength $names] == 0} {
            ::ovel_gui_note "GUI-READY: $::ovel_gui_windows windows"
            return
        }
        set name [lindex $names 0]
        pdsend "pd-$name vis 1"
        after 1200 [list ::ovel_gui_next [lrange $names 1 end] $name]
    }
    after 200 ::ovel_gui_when_open
}
