# libmysofa and zlib for ovelbin~'s SOFA reader: the static libraries that
# scripts/deps.sh's need_sofa_libs builds from Debian's sources into the tool
# cache, one folder per target. Defines the target ovel_mysofa (headers and
# both libraries) and OVEL_HAVE_SOFA; without the libraries for this target
# (need_sofa_libs not run, or a platform without them) OVEL_HAVE_SOFA is OFF
# and what needs them is left out. (Eigen, for the run-time design's least
# squares, is the top-level OVEL_EIGEN_DIR.)
set(OVEL_SOFA_LIBS_DIR "$ENV{SOFA_LIBS_DIR}" CACHE PATH
    "need_sofa_libs's folder (scripts/deps.sh): one subfolder per target")
# (deps.sh names the folder by the libraries' versions and our patches: when
# it says another, a build folder configured before takes the new one.)
if(DEFINED ENV{SOFA_LIBS_DIR} AND NOT "$ENV{SOFA_LIBS_DIR}" STREQUAL "${OVEL_SOFA_LIBS_DIR}")
  set(OVEL_SOFA_LIBS_DIR "$ENV{SOFA_LIBS_DIR}" CACHE PATH
      "need_sofa_libs's folder (scripts/deps.sh): one subfolder per target" FORCE)
endif()
if(WIN32)
  set(OVEL_SOFA_TARGET windows-x86_64)
elseif(APPLE)
  set(OVEL_SOFA_TARGET macos) # (one folder per slice: macos-x86_64, macos-arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(OVEL_SOFA_TARGET linux-arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(OVEL_SOFA_TARGET linux-armhf)
else()
  set(OVEL_SOFA_TARGET linux-x86_64)
endif()
set(OVEL_HAVE_SOFA OFF)
set(OVEL_SOFA_DIR ${OVEL_SOFA_LIBS_DIR}/${OVEL_SOFA_TARGET})
if(OVEL_SOFA_LIBS_DIR AND EXISTS ${OVEL_SOFA_DIR}/.installed AND NOT TARGET ovel_mysofa)
  set(OVEL_HAVE_SOFA ON)
  add_library(ovel_mysofa INTERFACE)
  target_include_directories(ovel_mysofa INTERFACE ${OVEL_SOFA_DIR}/include)
  target_link_libraries(ovel_mysofa INTERFACE ${OVEL_SOFA_DIR}/lib/libmysofa.a ${OVEL_SOFA_DIR}/lib/libz.a)
  if(NOT WIN32)
    target_link_libraries(ovel_mysofa INTERFACE m)
  endif()
  message(STATUS "libmysofa and zlib: ${OVEL_SOFA_DIR}")
elseif(NOT TARGET ovel_mysofa)
  message(STATUS "libmysofa and zlib: none for ${OVEL_SOFA_TARGET} (run need_sofa_libs of scripts/deps.sh)")
endif()

# ovel_link_sofa(<target> <platform folder>): the SOFA reader in
# a plug-in (ovelbin~), when the libraries exist for that platform: both
# libraries linked in, OVEL_HAVE_SOFA defined, the worker thread's run-time.
# (ovel_library's version script keeps the exports to the setup.)
# Without the libraries the plug-in is built without it and refuses `sofa`.
function(ovel_link_sofa target platform)
  set(dir ${OVEL_SOFA_LIBS_DIR}/${platform})
  if(NOT OVEL_SOFA_LIBS_DIR OR NOT EXISTS ${dir}/.installed)
    return()
  endif()
  find_package(Threads REQUIRED)
  target_include_directories(${target} SYSTEM PRIVATE ${dir}/include ${OVEL_EIGEN_DIR})
  target_link_libraries(${target} PRIVATE ${dir}/lib/libmysofa.a ${dir}/lib/libz.a Threads::Threads)
  target_compile_definitions(${target} PRIVATE OVEL_HAVE_SOFA)
  if(NOT WIN32 AND NOT APPLE)
    target_link_libraries(${target} PRIVATE m)
  endif()
endfunction()
