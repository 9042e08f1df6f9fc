#!/usr/bin/env bash
# Installs the package with Pd's own installer, as a user does (Help > Find
# externals > File > Install DEK file: ::deken::install_package_from_file in
# Pd's pd_deken.tcl), in Pd's GUI on a virtual X display, with a temporary
# HOME whose ~/Documents/Pd/externals is the install folder; then loads the
# objects from where it installed them:
#   tests/package/gui_install_test.sh <package.dek> <folder of the plain build's externals>
# Once done, the installer opens the welcome patch, which must load both
# objects with no error. (It is also told to check the package against its
# .sha256 file, but Debian's Pd 0.53.1 installer lets any local file pass:
# its check fails inside and counts as "unable to verify". check.sh checks
# the checksum file.)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dek=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
plain=$2
pd=${PD:-pd}
work=$(mktemp -d "${TMPDIR:-/tmp}/ovel-gui-install.XXXXXX")
xvfb_pid="" pd_pid=""
cleanup() {
    [ -n "$pd_pid" ] && kill "$pd_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "==> Installing $(basename "$dek") with Pd's installer, in Pd's GUI under Xvfb"
# A virtual display of our own, the first free one of :91 to :99.
for n in 91 92 93 94 95 96 97 98 99; do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -nolisten tcp -screen 0 1280x800x24 >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    # (Ours only when its lock file holds our server's process id: another
    # run may have started one on the same display at the same moment.)
    owned() { [ -S "/tmp/.X11-unix/X$n" ] && kill -0 "$xvfb_pid" 2>/dev/null &&
        [ "$(tr -d ' \n' <"/tmp/.X$n-lock" 2>/dev/null)" = "$xvfb_pid" ]; }
    for _ in $(seq 50); do
        owned && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    if owned; then
        display=":$n"
        break
    fi
    kill "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
done
[ -n "$xvfb_pid" ] || { echo "gui install test: no free X display in :91 to :99" >&2; exit 1; }

home="$work/home"
dest="$home/Documents/Pd/externals"
mkdir -p "$dest" "$work/plugin"
# A GUI plugin (Pd loads *-plugin.tcl files from its search path at start):
# once the GUI is up, it installs the package into the externals folder
# with the installer's default options (check the checksum, replace an
# earlier install, open the welcome patch; no question about the search
# path), writes what happened, and quits Pd a little later.
cat >"$work/plugin/ovel_install-plugin.tcl" <<'EOF'
after 1000 {
    set status [open $::env(OVEL_STATUS) w]
    if {[catch {
        set ::deken::installpath $::env(OVEL_DEST)
        ::deken::set_install_options 1 1 0 0 1
        ::deken::install_package_from_file $::env(OVEL_DEK)
    } err]} {
        puts $status "failed: $err"
    } else {
        puts $status "done"
    }
    close $status
    after 2000 {pdsend "pd quit"}
}
EOF

DISPLAY=$display HOME=$home OVEL_STATUS="$work/status" OVEL_DEST="$dest" OVEL_DEK="$dek" \
    "$pd" -noprefs -nostdpath -noaudio -nomidi -stderr -path "$work/plugin" >"$work/pd.log" 2>&1 &
pd_pid=$!
# The time bound: Pd quits by itself within seconds unless a dialog of the
# installer waits for an answer.
for _ in $(seq 600); do
    kill -0 "$pd_pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$pd_pid" 2>/dev/null; then
    echo "gui install test: Pd did not quit within 60 s (a dialog of the installer?); its console:" >&2
    cat "$work/pd.log" >&2
    exit 1
fi
wait "$pd_pid" || true
pd_pid=""

status=$(cat "$work/status" 2>/dev/null || echo "no status written")
[ "$status" = done ] || { echo "gui install test: the installer $status; Pd's console:" >&2; cat "$work/pd.log" >&2; exit 1; }
[ -f "$dest/ovel/ovelpan~.l_amd64" ] && [ -f "$dest/ovel/oveldec~.l_amd64" ] && [ -f "$dest/ovel/ovelbin~.l_amd64" ] ||
    { echo "gui install test: nothing installed in ~/Documents/Pd/externals/ovel:" >&2; ls -R "$home" >&2; exit 1; }
[ -f "$dest/ovel/ovel2ambix~.l_amd64" ] && [ -f "$dest/ovel/ambix2ovel~.l_amd64" ] ||
    { echo "gui install test: the converters are not installed in ~/Documents/Pd/externals/ovel:" >&2; ls -R "$home" >&2; exit 1; }
if grep -E "couldn't create|error|warning|fail" "$work/pd.log" >&2; then
    echo "gui install test: Pd reported problems (above); its console:" >&2
    cat "$work/pd.log" >&2
    exit 1
fi
grep -q '^\[ovelpan~\] v\. 1' "$work/pd.log" && grep -q '^\[oveldec~\] v\. 1' "$work/pd.log" ||
    { echo "gui install test: the welcome patch did not open with both objects; Pd's console:" >&2; cat "$work/pd.log" >&2; exit 1; }
echo "    installed into ~/Documents/Pd/externals/ovel; the welcome patch opened with both objects"

# Loading from where it installed: the same checks as for the unpacked zip.
bash "$here/install_test.sh" "$dek" "$plain" "$dest"
