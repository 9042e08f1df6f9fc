#!/usr/bin/env bash
# Regenerates ovelbin~'s filters from the SOFA file and checks that they are
# the committed ovelbin/kemar_filters.h, byte for byte.  Exit 1 if not.
# Debian's own Python: the numpy, scipy and h5py packages are installed for it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${FILTER_PACKAGES[@]}"
python=${OVEL_PYTHON:-/usr/bin/python3}
fresh=$(mktemp "${TMPDIR:-/tmp}/kemar_filters.XXXXXX.h")
trap 'rm -f "$fresh"' EXIT
start=$(date +%s)
"$python" ovelbin/design_filters.py "$fresh"
if ! cmp -s "$fresh" ovelbin/kemar_filters.h; then
    echo "check_filters: ovelbin/kemar_filters.h differs from what ovelbin/design_filters.py generates now." >&2
    echo "check_filters: first difference: $(cmp "$fresh" ovelbin/kemar_filters.h 2>&1 | head -1)" >&2
    echo "check_filters: if the change is meant, regenerate it: $python ovelbin/design_filters.py" >&2
    exit 1
fi
echo "check_filters: ovelbin/kemar_filters.h is what the generator writes ($(( $(date +%s) - start )) s)"
