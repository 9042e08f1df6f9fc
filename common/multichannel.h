// Pd's multichannel signals (Pd 0.54 and later) for a plug-in that must still
// load and run in older Pds: the "-m" creation flag, and the dsp method's
// view of its signals as one record per channel, so the perform routines
// stay those of the separate cords.
//
// Use:
//   setup:  class_new(..., multichannel_class_flags(), A_GIMME, A_NULL)
//   new:    bool m = take_multichannel_flag(argc, argv);   (before the other arguments)
//           if (!multichannel_allowed(m, "name~")) return 0;
//           x = pd_new(...); x->mc.on = m;
//           then the inlets and outlets: with x->mc.on one per group, else one per channel
//   dsp:    Channels ch;
//           t_signal **s = ch.of(x->mc, &x->header, "name~", sp, {inlet groups}, {outlet groups});
//           if (s) then the signal records as for separate cords: s[0], s[1], ...
//   free:   x->mc.release();
//   Windows: the import library (cross/pd.def) needs sys_getversion.
// Groups are the channel counts of the -m form's inlets and outlets, left to
// right; without -m each of those channels is a signal of its own.
//
// Channel counts. A multichannel inlet that carries fewer channels than its
// group reads the missing ones as 0 (from a zeroed buffer of the object's
// own), and more channels than the group are ignored; either posts one error
// line, again only when the mismatch changes. One channel is no mismatch:
// it is the first, the others 0, as with separate cords when only the first
// is connected; it is also what Pd gives an unconnected inlet (a float sent
// to it), which cannot be told apart from a one-channel cord.
//
// Staying loadable where Pd has no multichannel signals: the class asks for
// them only when sys_getversion says 0.54 or later; signal_setmultiout is
// looked up at run time (dlsym, GetProcAddress in pd.dll), never linked, so
// the file loads in 0.53; the t_signal fields of 0.54 (s_nchans) are read
// only then. In an older Pd, or in a build against an m_pd.h without
// multichannel signals, -m posts an error and the object is not created: a
// patch made for one cord per channel set cannot work with separate cords.

#pragma once

#include <m_pd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
// glibc 2.34 moved dlsym into libc under a new symbol version; the oldest
// one binds where the rest of the file's C library calls do, so the file
// still loads with the C library of older systems (dlsym in libdl, which
// Pd has loaded).
#if defined(__linux__) && defined(__GLIBC__)
#if defined(__x86_64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
#elif defined(__aarch64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.17");
#elif defined(__arm__)
__asm__(".symver dlsym,dlsym@GLIBC_2.4");
#endif
#endif
#endif

namespace {

// Pd's signal_setmultiout, when the running Pd has multichannel signals;
// found once, by multichannel_class_flags at setup.
typedef void (*t_setmultiout)(t_signal **, int);
t_setmultiout multichannel_setmultiout;

void pd_version(int &major, int &minor) {
    int bugfix = 0;
    major = minor = 0;
    sys_getversion(&major, &minor, &bugfix);
}

// The class flags for class_new: CLASS_MULTICHANNEL where the running Pd has
// multichannel signals (and this build's m_pd.h declares them), else 0.
int multichannel_class_flags() {
#ifdef CLASS_MULTICHANNEL
    int major, minor;
    pd_version(major, minor);
    if (major == 0 && minor < 54) return 0;
#ifdef _WIN32
    HMODULE pd = GetModuleHandleA("pd.dll");
    void *f = pd ? (void *)GetProcAddress(pd, "signal_setmultiout") : nullptr;
    if (!f) f = (void *)GetProcAddress(GetModuleHandleA(nullptr), "signal_setmultiout");
#else
    void *f = dlsym(RTLD_DEFAULT, "signal_setmultiout");
#endif
    if (!f) return 0;
    multichannel_setmultiout = (t_setmultiout)f;
    return CLASS_MULTICHANNEL;
#else
    return 0;
#endif
}

// Removes every "-m" from the creation arguments (Pd hands the creation
// routine its own copy of the box's atoms); whether there was one.
bool take_multichannel_flag(int &argc, t_atom *argv) {
    bool found = false;
    int kept = 0;
    for (int k = 0; k < argc; ++k) {
        if (argv[k].a_type == A_SYMBOL && std::strcmp(argv[k].a_w.w_symbol->s_name, "-m") == 0)
            found = true;
        else
            argv[kept++] = argv[k];
    }
    argc = kept;
    return found;
}

// With -m wanted: whether the running Pd can give it; an error line if not.
// Asked before the record is made, so that a refused object leaves nothing.
bool multichannel_allowed(bool wanted, const char *name) {
    if (!wanted || multichannel_setmultiout) return true;
    int major, minor;
    pd_version(major, minor);
    pd_error(nullptr, "%s: -m (one multichannel cord per channel set) needs Pd 0.54 or later%s; this is Pd %d.%d: not created",
             name,
#ifdef CLASS_MULTICHANNEL
             "",
#else
             " and a build against its m_pd.h",
#endif
             major, minor);
    return false;
}

// A plug-in record's multichannel state (zero-filled by pd_new).
struct Multichannel {
    int32_t on;             // -m given, in a Pd that has multichannel signals
    int32_t reported;       // the mismatch last reported (inlet * 65536 + count + 1), 0: none
    t_sample *zeros;        // the missing channels' buffer, when one was needed
    int32_t zeros_length;

    void release() {
        std::free(zeros);
        zeros = nullptr;
        zeros_length = 0;
    }

    // (At least one sample, so that a block of length 0 gets a buffer too.)
    const t_sample *zero_buffer(int n) {
        if (!zeros || zeros_length < n) {
            release();
            const int length = n > 0 ? n : 1;
            zeros = (t_sample *)std::calloc((size_t)length, sizeof(t_sample));
            zeros_length = zeros ? length : 0;
        }
        return zeros;
    }
};

// The signal records the dsp method hands its routines: one per channel, in
// the order of the separate cords (inlets, then outlets), at most
// `capacity` of them (fixed arrays: the plug-ins link no C++ run-time).
struct Channels {
    static constexpr int capacity = 128;
    t_signal records[capacity];
    t_signal *pointers[capacity];
    int count = 0;

    // Null when the groups hold more than `capacity` channels, or when the
    // zeroed buffer cannot be had (out of memory): the outlets are sized,
    // and the object adds no routine.
    t_signal **of(Multichannel &m, void *owner, const char *name, t_signal **sp,
                  std::initializer_list<int> inlets, std::initializer_list<int> outlets) {
#ifdef CLASS_MULTICHANNEL
        if (!multichannel_setmultiout) return sp; // Pd's own records, one per channel
        // The Pd signals and the channels each carries in the form in use:
        // with -m one signal per group, else one per channel.
        int in_groups[capacity], out_groups[capacity], ins = 0, outs = 0, total = 0;
        for (int g : inlets)
            for (int c = 0; c < (m.on ? 1 : g) && ins < capacity; ++c) in_groups[ins++] = m.on ? g : 1, total += m.on ? g : 1;
        for (int g : outlets)
            for (int c = 0; c < (m.on ? 1 : g) && outs < capacity; ++c) out_groups[outs++] = m.on ? g : 1, total += m.on ? g : 1;
        // Every input is read before any outlet is sized: signal_setmultiout
        // may hand an outlet one of the inputs' very records.
        t_sample *vec[capacity];
        int nchans[capacity];
        const int n = sp[0]->s_length;
        const t_float sr = sp[0]->s_sr;
        for (int k = 0; k < ins; ++k) {
            vec[k] = sp[k]->s_vec;
            nchans[k] = sp[k]->s_nchans;
        }

        int32_t mismatch = 0;
        bool short_of = false;
        for (int k = 0; k < ins; ++k) {
            if (nchans[k] != in_groups[k] && nchans[k] != 1 && !mismatch) {
                mismatch = (int32_t)(k * 65536 + nchans[k] + 1);
                report(m, owner, name, mismatch, k, nchans[k], in_groups[k]);
            }
            short_of |= nchans[k] < in_groups[k];
        }
        if (!mismatch) m.reported = 0;
        const t_sample *zeros = short_of ? m.zero_buffer(n) : nullptr;
        const bool ok = total <= capacity && (!short_of || zeros);

        count = 0;
        for (int k = 0; k < ins; ++k)
            for (int c = 0; ok && c < in_groups[k]; ++c)
                add(c < nchans[k] ? vec[k] + (size_t)c * n : (t_sample *)zeros, n, sr);
        for (int k = 0; k < outs; ++k) {
            t_signal **slot = sp + ins + k;
            multichannel_setmultiout(slot, out_groups[k]);
            for (int c = 0; ok && c < out_groups[k]; ++c) add((*slot)->s_vec + (size_t)c * n, n, sr);
        }
        for (int k = 0; k < count; ++k) pointers[k] = &records[k];
        return ok ? pointers : nullptr;
#else
        (void)m, (void)owner, (void)name, (void)inlets, (void)outlets;
        return sp;
#endif
    }

private:
    void add(t_sample *vec, int n, t_float sr) {
        t_signal &r = records[count++];
        r = t_signal{};
        r.s_n = n;
        r.s_vec = vec;
        r.s_sr = sr;
#ifdef CLASS_MULTICHANNEL
        r.s_nchans = 1;
#endif
    }

    static void report(Multichannel &m, void *owner, const char *name, int32_t mismatch, int inlet,
                              int nchans, int wanted) {
        if (m.reported == mismatch) return;
        m.reported = mismatch;
        pd_error(owner, "%s: inlet %d carries %d channel%s where %d %s expected: %s", name, inlet + 1, nchans,
                 nchans == 1 ? "" : "s", wanted, wanted == 1 ? "is" : "are",
                 nchans < wanted ? "the missing ones read as 0" : "the extra ones are ignored");
    }
};

} // namespace
