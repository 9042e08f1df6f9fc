# Zig 0.11.0's clang as the C++ compiler of a toolchain (macos.cmake,
# zig-linux.cmake): found where scripts/deps.sh's need_zig installs it, and
# wrapped as one program for CMake, `zig c++ <the toolchain's arguments>`.
#   include(zig.cmake) then ovel_use_zig([argument...])
set(OVEL_ZIG_DIR "$ENV{ZIG_DIR}" CACHE PATH "Zig 0.11.0's folder (scripts/deps.sh's need_zig installs it)")
if(NOT OVEL_ZIG_DIR)
  set(OVEL_ZIG_DIR "$ENV{HOME}/.cache/ovel/zig-0.11.0" CACHE PATH "" FORCE)
endif()
if(NOT EXISTS "${OVEL_ZIG_DIR}/zig")
  message(FATAL_ERROR "No Zig in ${OVEL_ZIG_DIR}: install it with `. scripts/deps.sh && need_zig`")
endif()

macro(ovel_use_zig)
  string(JOIN " " ovel_zig_args ${ARGN})
  set(OVEL_ZIG_CXX "${CMAKE_BINARY_DIR}/zig-c++")
  if(NOT EXISTS "${OVEL_ZIG_CXX}")
    file(WRITE "${OVEL_ZIG_CXX}" "#!/bin/sh\nexec '${OVEL_ZIG_DIR}/zig' c++ ${ovel_zig_args} \"$@\"\n")
    file(CHMOD "${OVEL_ZIG_CXX}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
  endif()
  set(CMAKE_CXX_COMPILER "${OVEL_ZIG_CXX}")
  set(CMAKE_AR llvm-ar-14)
  set(CMAKE_RANLIB llvm-ranlib-14)
endmacro()
