# Sourced by the top-level commands: installs the Debian packages that a
# command needs and that are missing, and says which.
#   need_packages pkg...
need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "Missing packages: ${missing[*]}. This is not a Debian system: install them by hand." >&2
        return 1
    fi
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    echo "==> Installing missing packages: ${missing[*]}"
    # Other jobs on the machine may hold dpkg's lock: wait for it.
    local lock=(-o DPkg::Lock::Timeout=600)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    echo "==> Installed: ${missing[*]}"
}

# What building the externals needs.
BUILD_PACKAGES=(cmake make g++ pkg-config puredata-dev)

# What the demo needs besides building: Pd to render, gnuplot (without X) to
# draw the polar plots into a PNG.
DEMO_PACKAGES=(puredata-core gnuplot-nox)

# What the patch tests need: Python for the layout check, Pd's GUI on a
# virtual X display for opening the patches as a user does.
PATCH_TEST_PACKAGES=(python3 puredata-gui xvfb)

# What the hardening steps of the tests need: clang with libFuzzer and its
# sanitizer runtimes for the fuzz target, valgrind for the soak under memcheck.
HARDENING_PACKAGES=(clang-14 libclang-rt-14-dev valgrind)

# What designing ovelbin~'s filters needs (ovelbin/design_filters.py, run by
# ovelbin/check_filters.sh): Debian's Python with numpy, scipy and h5py, and
# the MIT KEMAR responses that libmysofa1 carries.
FILTER_PACKAGES=(python3 python3-numpy python3-scipy python3-h5py libmysofa1)

# The cross builds: Windows x86-64 with mingw-w64, run under wine; Linux arm64
# and armhf with Debian's cross compilers, run under qemu-user with the
# toolchains' own C libraries. GoogleTest is built from Debian's sources with
# each toolchain.
CROSS_PACKAGES=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
                g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user googletest)

# What ./package.sh needs besides the builds, and what the package's checks
# need: unzip, file to tell the binaries' architectures, Pd's GUI (its
# installer) and a virtual X display to run it on.
PACKAGE_PACKAGES=(zip)
PACKAGE_TEST_PACKAGES=(unzip file puredata-gui xvfb)
