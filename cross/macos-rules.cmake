# With cross/macos.cmake: the rule that links a bundle, read after CMake's
# own rules for Darwin (which link through the compiler).
set(CMAKE_CXX_CREATE_SHARED_MODULE "<CMAKE_LINKER> <LINK_FLAGS> -bundle -o <TARGET> <OBJECTS> <LINK_LIBRARIES>")
