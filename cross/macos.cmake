# CMake toolchain for macOS, Intel and Apple silicon, cross-built on Linux:
# Zig's clang (installed by scripts/deps.sh, need_zig) compiles each object
# once per architecture with the macOS headers Zig ships; LLVM's Mach-O
# linker (ld64.lld-14) links each slice as a bundle against libSystem's link
# stubs from Zig, and signs the arm64 slice ad hoc, as Apple silicon
# requires; llvm-lipo-14 joins the slices into Pd's fat file (.d_fat). No
# Apple SDK. Zig's own linker is not used: it exports its run-time's math.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)

include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")
ovel_use_zig()
set(CMAKE_LINKER ld64.lld-14)
set(OVEL_LIPO llvm-lipo-14)
# (The compiler is checked by compiling only: its plain target is this machine.)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# The compile commands, for the Mach-O checks' broken copies.
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# The slices: each architecture's compile and link options. The Intel slice
# runs from macOS 10.13: Zig has no headers older than macOS 11's, which
# declare what 10.13 has too, so they are given by hand to a 10.13 target
# (a target of macos.11.0 would stamp 11.0 as the minimum). Apple silicon
# starts at macOS 11.0.
set(zig_include "${OVEL_ZIG_DIR}/lib/libc/include")
set(OVEL_MACOS_SLICES x86_64 arm64)
# No debug information, whatever the build type: it would carry the build
# folder's paths. (Zig adds it unless told not to.)
set(OVEL_MACOS_COMPILE -g0)
set(OVEL_MACOS_x86_64_COMPILE "SHELL:-target x86_64-macos.10.13"
    "SHELL:-isystem ${zig_include}/x86_64-macos.11-none" "SHELL:-isystem ${zig_include}/any-macos.11-any"
    "SHELL:-isystem ${zig_include}/any-macos-any")
set(OVEL_MACOS_x86_64_LINK "SHELL:-arch x86_64" "SHELL:-platform_version macos 10.13 11.0")
set(OVEL_MACOS_arm64_COMPILE "SHELL:-target aarch64-macos.11.0")
set(OVEL_MACOS_arm64_LINK "SHELL:-arch arm64" "SHELL:-platform_version macos 11.0 11.0")
set(OVEL_MACOS_LIBSYSTEM "${OVEL_ZIG_DIR}/lib/libc/darwin/libSystem.11.tbd")
# The slices are linked by ld64.lld itself, not through the compiler.
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/macos-rules.cmake")
# Nothing here runs a Mac binary: no unit suite (./test.sh checks the files).
set(OVEL_TESTS OFF CACHE BOOL "Build the unit tests and the test host layer" FORCE)
