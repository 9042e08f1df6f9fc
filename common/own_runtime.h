// The few pieces of the C++ run-time that an external which uses the
// standard containers needs, for the builds that link no C++ run-time: the
// macOS files look up nothing but Pd and libSystem (the Mach-O checks hold
// them to it), and libSystem has no libc++. Include it first, before any
// standard header, in such an external's one source file.
//
// - The containers' and strings' member templates are instantiated in the
//   file itself instead of being taken from libc++'s library (where libc++
//   declares them extern). A plain std::sort of doubles is one such too:
//   such a file sorts doubles with a comparator of its own.
// - Global operator new and delete over malloc and free, kept inside the
//   file (the macOS link exports nothing but the setup), so that Pd's
//   process is left alone. No exceptions: out of memory ends the process,
//   as the containers do without exceptions.
// - Function-local statics need no guard: build with -fno-threadsafe-statics
//   (Pd creates objects on one thread).
#pragma once

#if defined(__APPLE__) && !defined(OVEL_LINKS_CXX_RUNTIME)
#define _LIBCPP_DISABLE_EXTERN_TEMPLATE 1
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

// (libc++ declares std::string's members extern whatever the macro says:
// instantiated here, where the file can keep them.)
template class std::basic_string<char>;

void *operator new(std::size_t n) {
    void *p = std::malloc(n ? n : 1);
    if (!p) std::abort();
    return p;
}
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new(std::size_t n, std::align_val_t a) {
    void *p = nullptr;
    const std::size_t al = (std::size_t)a < sizeof(void *) ? sizeof(void *) : (std::size_t)a;
    if (posix_memalign(&p, al, n ? n : 1) != 0) std::abort();
    return p;
}
void *operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
