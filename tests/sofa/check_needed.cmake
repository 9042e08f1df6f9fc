# Fails if the ELF file FILE needs a shared libmysofa or zlib (readelf -d's
# NEEDED entries): they are linked in statically.
execute_process(COMMAND ${READELF} -d ${FILE} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${FILE}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${out}")
foreach(line IN LISTS needed)
  if(line MATCHES "mysofa|libz\\.")
    message(FATAL_ERROR "${FILE} needs a shared library it should carry: ${line}")
  endif()
endforeach()
message(STATUS "${FILE}: NEEDED ${needed}")
