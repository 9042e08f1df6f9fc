# CMake toolchain for Linux with Zig 0.11.0's clang, the compiler of the
# macOS build (cross/macos.cmake): the unit suite built with it, for
# x86-64 (run here) or, with -DOVEL_ZIG_ARCH=aarch64, arm64 (under
# qemu-user), tests that compiler's code on the same sources, to the same
# bits. Zig links its own libc++ and its stubs of glibc.
set(OVEL_ZIG_ARCH x86_64 CACHE STRING "x86_64 or aarch64")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${OVEL_ZIG_ARCH})

include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")
# The test programs' libc++ is built by Zig into the build folder's own cache.
ovel_use_zig(-target ${OVEL_ZIG_ARCH}-linux-gnu)
if(OVEL_ZIG_ARCH STREQUAL aarch64)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
endif()
