# CMake toolchain for Linux with Zig 0.11.0's clang, the compiler of the
# macOS build (cross/macos.cmake): the unit suite built with it, for
# x86-64 (run here) or, with -DOVEL_ZIG_ARCH=aarch64, arm64 (under
# qemu-user), tests that compiler's code on the same sources, to the same
# bits. Zig links its own libc++ and its stubs of glibc.
set(OVEL_ZIG_ARCH x86_64 CACHE STRING "x86_64 or aarch64")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${OVEL_ZIG_ARCH})

set(OVEL_ZIG_DIR "$ENV{ZIG_DIR}" CACHE PATH "Zig 0.11.0's folder (scripts/deps.sh's need_zig installs it)")
if(NOT OVEL_ZIG_DIR)
  set(OVEL_ZIG_DIR "$ENV{HOME}/.cache/ovel/zig-0.11.0" CACHE PATH "" FORCE)
endif()
if(NOT EXISTS "${OVEL_ZIG_DIR}/zig")
  message(FATAL_ERROR "No Zig in ${OVEL_ZIG_DIR}: install it with `. scripts/deps.sh && need_zig`")
endif()
# `zig c++ -target <arch>-linux-gnu` as one program, for CMake; the test
# programs' libc++ built by Zig into the build folder's own cache.
set(OVEL_ZIG_CXX "${CMAKE_BINARY_DIR}/zig-c++")
if(NOT EXISTS "${OVEL_ZIG_CXX}")
  file(WRITE "${OVEL_ZIG_CXX}" "#!/bin/sh\nexec '${OVEL_ZIG_DIR}/zig' c++ -target ${OVEL_ZIG_ARCH}-linux-gnu \"$@\"\n")
  file(CHMOD "${OVEL_ZIG_CXX}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
endif()
set(CMAKE_CXX_COMPILER "${OVEL_ZIG_CXX}")
set(CMAKE_AR llvm-ar-14)
set(CMAKE_RANLIB llvm-ranlib-14)
if(OVEL_ZIG_ARCH STREQUAL aarch64)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
endif()
