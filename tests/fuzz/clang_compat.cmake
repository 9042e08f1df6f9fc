# Included by tests/fuzz/CMakeLists.txt. The externals are built with g++
# everywhere else; the fuzz build needs clang, which refuses two constructs
# that g++ lets through:
#   - one declaration of two `auto` variables of different types
#     (`constexpr auto is = std::make_index_sequence<I>(), os = ...;`);
#   - 256-bit vector arguments in functions compiled without AVX.
# For an external whose source clang does not take as it is, this build
# compiles, with a warning, the first of these that clang does take: a copy
# of the source with such declarations split in two (nothing else changed);
# then, on a CPU with AVX2, that copy with -mavx2 (the dsp method picks the
# AVX2 routines there anyway; the portable ones are then compiled with AVX2
# too). A source that clang takes is built as it is. The choice is made
# again whenever the source changes.

set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(ovel_has_avx2 OFF)
if(EXISTS /proc/cpuinfo)
  file(STRINGS /proc/cpuinfo ovel_flags REGEX "^flags" LIMIT_COUNT 1)
  if(ovel_flags MATCHES " avx2")
    set(ovel_has_avx2 ON)
  endif()
endif()

# ovel_clang_takes(<result> <source> [flags...]): whether clang compiles it.
function(ovel_clang_takes result source)
  try_compile(ok ${CMAKE_CURRENT_BINARY_DIR}/clang-check SOURCES ${source}
    CMAKE_FLAGS -DINCLUDE_DIRECTORIES=${PD_INCLUDE_DIR}
    COMPILE_DEFINITIONS ${ARGN}
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
    OUTPUT_VARIABLE log)
  set(${result} ${ok} PARENT_SCOPE)
  set(${result}_log "${log}" PARENT_SCOPE)
endfunction()

# ovel_clang_compat(<target> <source>)
function(ovel_clang_compat target source)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REGEX REPLACE
    "constexpr auto ([A-Za-z_]+) = (std::make_index_sequence<[^>]+>\\(\\)), ([A-Za-z_]+) = "
    "constexpr auto \\1 = \\2;\n    constexpr auto \\3 = " split "${text}")
  get_filename_component(name ${source} NAME)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/clang-compat/${name})
  file(WRITE ${copy}.new "${split}")
  configure_file(${copy}.new ${copy} COPYONLY) # rewritten only when it changes

  # The choice is kept in the cache with the hash of the text it was made for.
  file(SHA256 ${source} hash)
  if(NOT "${OVEL_CLANG_COMPAT_${target}}" MATCHES "^${hash} ")
    ovel_clang_takes(ok ${source})
    set(choice as-is)
    if(NOT ok)
      ovel_clang_takes(ok ${copy})
      set(choice split)
    endif()
    if(NOT ok AND ovel_has_avx2)
      ovel_clang_takes(ok ${copy} -mavx2)
      set(choice split-avx2)
    endif()
    if(NOT ok)
      message(FATAL_ERROR "clang does not compile ${source}:\n${ok_log}")
    endif()
    set(OVEL_CLANG_COMPAT_${target} "${hash} ${choice}" CACHE INTERNAL "")
  endif()

  if(OVEL_CLANG_COMPAT_${target} MATCHES " split")
    message(WARNING "clang refuses ${name} as it is: the fuzz build compiles ${copy}, "
                    "with its two-variable auto declarations split")
    set_property(TARGET ${target} PROPERTY SOURCES ${copy})
  endif()
  if(OVEL_CLANG_COMPAT_${target} MATCHES "-avx2$")
    message(WARNING "clang refuses the 256-bit vector arguments of ${name} without AVX: "
                    "the fuzz build compiles it with -mavx2")
    target_compile_options(${target} PRIVATE -mavx2)
  endif()
endfunction()

ovel_clang_compat(oveldec ${PROJECT_SOURCE_DIR}/oveldec/oveldec.cpp)
ovel_clang_compat(ovelpan ${PROJECT_SOURCE_DIR}/ovelpan/ovelpan.cpp)
