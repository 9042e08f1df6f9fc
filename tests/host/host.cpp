/*
 * Plays the part of Pd for tests: it loads a plug-in library, creates its objects, sends them
 * messages and builds their dsp chains without a running Pd. The extern "C" half implements the Pd
 * calls that plug-ins make, and these write into tables held in function-local statics; the Object
 * methods read the same tables back. Loading runs the setup routine, which registers a class
 * through class_new, and creation runs its creator, which reaches pd_new before any inlet or
 * outlet call. Time is a logical millisecond count that moves only when a test advances it, and
 * that is when due clocks run.
 */
#include <algorithm>
#include "host.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <chrono>
#include <cstdarg>
#include <fcntl.h>
#include <functional>
#include <thread>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

namespace host {
namespace {

// Both lists are in creation order, so an index is the position of the inlet_new or outlet_new
// call. The leftmost inlet is not in the list because no call makes it.
struct ObjectCalls {
    std::vector<InletCall> inlets;
    std::vector<t_symbol *> outlets;
};

// The map is keyed by name, and its nodes stay put as it grows, which lets a symbol's s_name point
// into its own key.
std::map<std::string, std::unique_ptr<t_symbol>> &symbols() {
    static std::map<std::string, std::unique_ptr<t_symbol>> table;
    return table;
}
std::map<std::string, std::unique_ptr<t_class>> &classes() {
    static std::map<std::string, std::unique_ptr<t_class>> table;
    return table;
}
// pd_new adds the entry and ~Object removes it. Lookups elsewhere use at(), so an owner that did
// not come from pd_new throws instead of gaining an empty entry.
std::map<t_object *, ObjectCalls> &objects() {
    static std::map<t_object *, ObjectCalls> table;
    return table;
}
// Filled by dsp_add while a dsp method runs. Each build clears it first, and the finished list is
// moved out to the caller.
std::vector<Perform> &chain() {
    static std::vector<Perform> entries;
    return entries;
}
// In milliseconds; the plug-ins take Pd's units as opaque.
double &logical_ms() {
    static double ms = 0;
    return ms;
}
// The rate of the last chain built: sys_getsr()'s answer.
float &system_rate() {
    static float sr = 44100;
    return sr;
}
// The multichannel dsp call under way: the outlets' buffers and records.
struct MultiCall {
    std::vector<Object::Output> outputs;
    // Points at a local vector of Object::dsp, so it has meaning only while that call runs; null
    // tells signal_setmultiout that no call is under way.
    std::vector<t_signal> *records = nullptr;
    t_signal **first_outlet = nullptr;
    // One entry per outlet set so far, so its size is also the index of the outlet expected next.
    std::vector<int> counts;
};
MultiCall &multi() {
    static MultiCall call;
    return call;
}
std::vector<std::string> &handles_loaded() {
    static std::vector<std::string> names;
    return names;
}

// Collects type codes up to the closing A_NULL, which is not stored: A_FLOAT, A_DEFFLOAT, A_NULL
// gives two entries, and A_NULL alone gives none. An enum passed through an ellipsis arrives as an
// int, hence the read as int and the cast back. The caller keeps the duty of va_end.
std::vector<t_atomtype> codes(t_atomtype first, va_list ap) {
    std::vector<t_atomtype> out;
    for (t_atomtype t = first; t != A_NULL; t = (t_atomtype)va_arg(ap, int)) out.push_back(t);
    return out;
}

// Text goes through gensym, so the atom carries the same pointer the plug-in gets for that name
// and can be compared by address.
t_atom to_atom(const Arg &a) {
    t_atom at;
    if (auto f = std::get_if<float>(&a))
        SETFLOAT(&at, *f);
    else
        SETSYMBOL(&at, gensym(std::get<std::string>(a).c_str()));
    return at;
}

}  // namespace

// A variable that is set but empty counts as unset and gives the built-in default.
std::string plugin_dir() {
    const char *env = std::getenv("OVEL_PLUGIN_DIR");
    return env && *env ? env : OVEL_DEFAULT_PLUGIN_DIR;
}

t_class *find_class(const std::string &name) {
    auto it = classes().find(name);
    return it == classes().end() ? nullptr : it->second.get();
}

// Compares the selector's text, and the first method registered under a name wins. The pointer
// leads into the class's vector, so a later class_addmethod on that class may invalidate it.
const Method *find_method(t_class *c, const std::string &selector) {
    for (const Method &m : c->methods)
        if (selector == m.selector->s_name) return &m;
    return nullptr;
}

// Returns the class, loading its library on first use. A class already registered is returned at
// once; running its setup again would make class_new replace the t_class that live objects point
// to.
t_class *load(const std::string &dir, const std::string &class_name) {
    if (t_class *c = find_class(class_name)) return c;
    std::string setup = class_name;
    // A tilde cannot stand in a C function name, so "gain~" looks for gain_tilde_setup while
    // "gain" looks for gain_setup.
    if (setup.back() == '~') setup = setup.substr(0, setup.size() - 1) + "_tilde";
    setup += "_setup";
#if defined(_WIN32)
    // On Windows this layer is the stand-in pd.dll that the plug-ins import.
    std::string path = dir + "\\" + class_name + OVEL_PLUGIN_SUFFIX;
    for (char &ch : path)
        if (ch == '/') ch = '\\';
    HMODULE handle = LoadLibraryA(path.c_str());
    if (!handle)
        throw std::runtime_error("cannot load " + path + ": error " + std::to_string(GetLastError()));
    auto entry = (void (*)(void))GetProcAddress(handle, setup.c_str());
#else
    const std::string path = dir + "/" + class_name + OVEL_PLUGIN_SUFFIX;
    // RTLD_NOW makes an unresolved symbol fail here, with a message, and not at some later call in
    // a test.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) throw std::runtime_error("cannot load " + path + ": " + dlerror());
    auto entry = (void (*)(void))dlsym(handle, setup.c_str());
#endif
    if (!entry) throw std::runtime_error(path + " has no " + setup);
    entry();
    handles_loaded().push_back(path);
    // The setup routine returns nothing, so looking in the table is the only way to learn that it
    // registered the class under the expected name.
    t_class *c = find_class(class_name);
    if (!c) throw std::runtime_error(setup + " registered no class " + class_name);
    return c;
}

// Gathers what post and pd_error print, one entry per call, for all objects together. It is handed
// out by reference, so a test can clear it between steps.
std::vector<std::string> &console() {
    static std::vector<std::string> lines;
    return lines;
}

bool has_multichannel() {
#ifdef CLASS_MULTICHANNEL
    return true;
#else
    return false;
#endif
}

const std::vector<int> &multiout_counts() { return multi().counts; }

// Throws std::out_of_range for an unknown owner. The reference stays good until that object is
// destroyed.
const std::vector<InletCall> &inlet_calls(t_object *owner) { return objects().at(owner).inlets; }
const std::vector<t_symbol *> &outlet_calls(t_object *owner) { return objects().at(owner).outlets; }

// ---------------------------------------------------------------- objects

Object::Object(const std::string &class_name, std::vector<Arg> args)
    : cls_(load(plugin_dir(), class_name)) {
    // The atoms live only as long as this constructor, so a creator must copy what it wants to
    // keep from argv.
    std::vector<t_atom> atoms;
    for (const Arg &a : args) atoms.push_back(to_atom(a));
    // A creator's real signature depends on its registered codes, so the cast must match them
    // exactly. Two forms are handled: A_GIMME alone takes selector, count and atoms, and
    // A_DEFFLOAT alone takes one number, 0 when none is given.
    if (cls_->args.size() == 1 && cls_->args[0] == A_GIMME) {
        auto fn = (void *(*)(t_symbol *, int, t_atom *))cls_->creator;
        rec_ = (t_object *)fn(gensym(class_name.c_str()), (int)atoms.size(), atoms.data());
    } else if (cls_->args.size() == 1 && cls_->args[0] == A_DEFFLOAT) {
        // As Pd: a symbol where a number is expected fails the creation;
        // further arguments are ignored.
        if (!atoms.empty() && atoms[0].a_type != A_FLOAT) return;
        auto fn = (void *(*)(t_floatarg))cls_->creator;
        rec_ = (t_object *)fn(atoms.empty() ? 0 : atoms[0].a_w.w_float);
    } else {
        throw std::runtime_error("creation codes not supported by the test host");
    }
}

// The plug-in's own destructor runs first, while the record and its table entry still exist. The
// host then frees the memory, which pd_new took from calloc.
Object::~Object() {
    if (!rec_) return;
    if (cls_->destructor) ((void (*)(void *))cls_->destructor)(rec_);
    objects().erase(rec_);
    std::free(rec_);
}

// The added 1 is the leftmost inlet, which every object has without an inlet_new call.
int Object::inlets() const { return 1 + (int)objects().at(rec_).inlets.size(); }
int Object::outlets() const { return (int)objects().at(rec_).outlets.size(); }

// Tells whether a message with these arguments would reach the method. Required codes need an
// argument of the right type, while the DEF codes may go without but still refuse a wrong type.
// With A_FLOAT, A_DEFFLOAT, the arguments {1} pass, {} fails on the first code and {1, "a"} fails
// on the second. Arguments beyond the codes are ignored.
bool Object::accepts(const std::string &selector, const std::vector<Arg> &args) const {
    const Method *m = find_method(cls_, selector);
    if (!m) return false;
    // A_GIMME in first place takes any arguments, so nothing is left to check.
    if (!m->args.empty() && m->args[0] == A_GIMME) return true;
    size_t k = 0;
    for (t_atomtype code : m->args) {
        const bool given = k < args.size();
        switch (code) {
        case A_FLOAT:
        case A_DEFFLOAT:
            if (given ? !std::holds_alternative<float>(args[k]) : code == A_FLOAT) return false;
            break;
        case A_SYMBOL:
        case A_DEFSYM:
            if (given ? !std::holds_alternative<std::string>(args[k]) : code == A_SYMBOL) return false;
            break;
        default: // A_CANT among them: no message may call the method
            return false;
        }
        // Moves on only while arguments last; after that k stays at args.size() and the remaining
        // codes are judged as not given.
        k += given;
    }
    return true;
}

// Returns false when the message is refused, and throws when it is acceptable but the method's
// signature has no matching cast below. Since accepts has checked the types, the std::get calls
// here find the alternative they ask for.
bool Object::send(const std::string &selector, std::vector<Arg> args) {
    if (!accepts(selector, args)) return false;
    const Method *m = find_method(cls_, selector);
    const std::vector<t_atomtype> &codes = m->args;
    if (codes.empty()) {
        ((void (*)(void *))m->fn)(rec_);
    } else if (codes[0] == A_GIMME) {
        std::vector<t_atom> atoms;
        for (const Arg &a : args) atoms.push_back(to_atom(a));
        ((void (*)(void *, t_symbol *, int, t_atom *))m->fn)(rec_, gensym(selector.c_str()),
                                                             (int)atoms.size(), atoms.data());
    } else if (codes.size() == 1 && (codes[0] == A_FLOAT || codes[0] == A_DEFFLOAT)) {
        ((void (*)(void *, t_floatarg))m->fn)(rec_, args.empty() ? 0 : std::get<float>(args[0]));
    } else if (codes.size() == 3 && std::all_of(codes.begin(), codes.end(), [](t_atomtype c) {
                   return c == A_FLOAT || c == A_DEFFLOAT;
               })) {
        // Missing optional numbers stay 0, so {5} calls the method with 5, 0, 0. The bound of 3
        // drops surplus arguments, which accepts lets through.
        float f[3] = {0, 0, 0};
        for (size_t k = 0; k < args.size() && k < 3; ++k) f[k] = std::get<float>(args[k]);
        ((void (*)(void *, t_floatarg, t_floatarg, t_floatarg))m->fn)(rec_, f[0], f[1], f[2]);
    } else if (codes.size() == 1) {
        ((void (*)(void *, t_symbol *))m->fn)(
            rec_, args.empty() ? gensym("") : gensym(std::get<std::string>(args[0]).c_str()));
    } else {
        throw std::runtime_error("method codes not supported by the test host: " + selector);
    }
    return true;
}

// Writes straight into the float field whose offset the class gave to class_domainsignalin, the
// place where Pd keeps a number sent to the main signal inlet. No method of the plug-in is called.
void Object::send_float(float f) {
    std::memcpy((char *)rec_ + cls_->signal_onset, &f, sizeof f);
}

float Object::scalar_in() const {
    float f;
    std::memcpy(&f, (char *)rec_ + cls_->signal_onset, sizeof f);
    return f;
}

// The clocks that are set, by due time; advance_time runs those it passes,
// each at its own time, as Pd's scheduler does between blocks.
struct Clock {
    void *owner;
    t_method fn;
    // Any negative value means unset; clock_delay never stores one because logical time starts at
    // 0 and delays are raised to at least 0.
    double due = -1; // unset
};
std::vector<Clock *> &clocks() {
    static std::vector<Clock *> all;
    return all;
}

// Starting at 0 with clocks due at 3 and 7, advancing by 10 runs the first at time 3, the second
// at 7, and leaves the time at 10. If the first callback sets a clock 2 ms ahead, that one runs at
// 5, before the one at 7.
void advance_time(double ms) {
    const double end = logical_ms() + ms;
    for (;;) {
        // The search starts afresh each turn because a callback may set, unset, create or free
        // clocks. Of two clocks due together, the one created first runs first.
        Clock *next = nullptr;
        for (Clock *c : clocks())
            if (c->due >= 0 && c->due <= end && (!next || c->due < next->due)) next = c;
        if (!next) break;
        logical_ms() = std::max(logical_ms(), next->due);
        // Unset before the call, so that the callback can set its own clock again. The clock is
        // not touched after the call, which lets the callback free it too.
        next->due = -1;
        ((void (*)(void *))next->fn)(next->owner);
    }
    logical_ms() = end;
}

// Polls until the condition holds or the real-time limit passes. Each round sleeps 2 ms, giving
// other threads time to work, and moves logical time by 5 ms, so clocks run as well. The condition
// is tested before the limit, so it is checked at least once even with a limit of 0.
bool wait_for(const std::function<bool()> &done, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        advance_time(5);
    }
    return true;
}

// Runs the dsp method and returns the perform calls it added. Buffers come inlets first, then
// outlets, each in order from the left. They stay the caller's and must outlive the returned
// chain, whose words usually hold their addresses.
std::vector<Perform> Object::dsp(const std::vector<t_sample *> &buffers, int n, float sr) {
    const Method *m = find_method(cls_, "dsp");
    if (!m) throw std::runtime_error("no dsp method");
    if ((int)buffers.size() != inlets() + outlets())
        throw std::runtime_error("dsp with " + std::to_string(buffers.size()) + " buffers for " +
                                 std::to_string(inlets()) + " inlets and " + std::to_string(outlets()) +
                                 " outlets");
#ifdef CLASS_MULTICHANNEL
    // A class with multichannel signals gets them, one channel each, as Pd
    // 0.54 and later gives them to every object of such a class.
    if (cls_->flags & CLASS_MULTICHANNEL) {
        // Each output is given room for one channel, so a method that asks for two or more on this
        // path gets an exception from signal_setmultiout.
        std::vector<Input> in;
        std::vector<Output> out;
        for (size_t k = 0; k < buffers.size(); ++k)
            if ((int)k < inlets())
                in.push_back({buffers[k], 1});
            else
                out.push_back({buffers[k], 1});
        return dsp(in, out, n, sr);
    }
#endif
    // Sized once before any address is taken, because growth would leave the pointers in sp
    // dangling. The records vanish on return, so the method must take the sample pointers out of
    // them and not keep the records.
    std::vector<t_signal> signals(buffers.size());
    std::vector<t_signal *> sp;
    for (size_t k = 0; k < buffers.size(); ++k) {
        signals[k] = t_signal{};
        signals[k].s_n = n;
        signals[k].s_vec = buffers[k];
        signals[k].s_sr = sr;
        sp.push_back(&signals[k]);
    }
    chain().clear();
    // Set before the method runs, so that a sys_getsr call inside it already sees the new rate.
    system_rate() = sr;
    auto fn = (void (*)(void *, t_signal **))m->fn;
    fn(rec_, sp.data());
    return std::move(chain());
}

std::vector<Perform> Object::dsp(const std::vector<Input> &inputs, const std::vector<Output> &outputs, int n,
                                 float sr) {
#ifdef CLASS_MULTICHANNEL
    const Method *m = find_method(cls_, "dsp");
    if (!m) throw std::runtime_error("no dsp method");
    if (!(cls_->flags & CLASS_MULTICHANNEL)) throw std::runtime_error("the class takes no multichannel signals");
    if ((int)(inputs.size() + outputs.size()) != inlets() + outlets())
        throw std::runtime_error("multichannel dsp with the wrong number of inputs and outputs");
    // The inputs' records, then one spare per outlet, as Pd's null signal
    // is; the outlets are handed the inputs' records when Pd would have
    // freed them (all of them before the dsp method runs).
    std::vector<t_signal> records(inputs.size() + outputs.size());
    // With two inputs and one output, sp[0] and sp[1] are the inputs and sp[2] is an empty record
    // with no channels and no buffer. It stays so until the method calls signal_setmultiout on it.
    std::vector<t_signal *> sp;
    for (size_t k = 0; k < records.size(); ++k) {
        t_signal &r = records[k];
        r = t_signal{};
        r.s_length = n;
        r.s_sr = sr;
        r.s_nchans = k < inputs.size() ? inputs[k].nchans : 0;
        r.s_vec = k < inputs.size() ? inputs[k].vec : nullptr;
        sp.push_back(&r);
    }
    // (Filled in place: the vectors keep their room from call to call, so a
    // call allocates nothing that outlives it, which a fuzz target's leak
    // detection would count.)
    MultiCall &call = multi();
    call.outputs.assign(outputs.begin(), outputs.end());
    call.records = &records;
    // signal_setmultiout receives only an address within sp, and subtracting this one gives the
    // outlet's number.
    call.first_outlet = sp.data() + inputs.size();
    call.counts.clear();
    chain().clear();
    auto fn = (void (*)(void *, t_signal **))m->fn;
    fn(rec_, sp.data());
    // Each accepted call adds one count and must come in outlet order, so equal sizes prove that
    // all outlets were set exactly once.
    if (call.counts.size() != outputs.size()) throw std::runtime_error("an outlet's channel count was not set");
    call.records = nullptr;
    return std::move(chain());
#else
    (void)inputs, (void)outputs, (void)n, (void)sr;
    throw std::runtime_error("this build's m_pd.h has no multichannel signals");
#endif
}

}  // namespace host

// ---------------------------------------------------------------- the Pd calls

using namespace host;

extern "C" {

// The one symbol with a fixed address, since plug-ins name it directly as &s_signal when they
// create signal inlets and outlets.
t_symbol s_signal = {"signal", nullptr, nullptr};

// Equal names give the same pointer for the life of the program, which is what lets plug-ins
// compare symbols by address. "signal" must lead to the static symbol, or it would have two
// addresses.
t_symbol *gensym(const char *s) {
    if (std::strcmp(s, "signal") == 0) return &s_signal;
    auto &slot = symbols()[s];
    if (!slot) {
        slot = std::make_unique<t_symbol>();
        // Points at the map's own copy of the name, because the caller's string may be gone after
        // the call.
        slot->s_name = symbols().find(s)->first.c_str();
    }
    return slot.get();
}

// The table takes ownership of the class and the plug-in gets a plain pointer. A name registered
// again replaces the earlier class and frees it.
t_class *class_new(t_symbol *name, t_newmethod newmethod, t_method freemethod, size_t size,
                   int flags, t_atomtype arg1, ...) {
    auto c = std::make_unique<t_class>();
    c->name = name;
    c->creator = newmethod;
    c->destructor = freemethod;
    c->size = size;
    c->flags = flags;
    va_list ap;
    va_start(ap, arg1);
    c->args = codes(arg1, ap);
    va_end(ap);
    t_class *raw = c.get();
    classes()[name->s_name] = std::move(c);
    return raw;
}

void class_addmethod(t_class *c, t_method fn, t_symbol *sel, t_atomtype arg1, ...) {
    va_list ap;
    va_start(ap, arg1);
    c->methods.push_back({sel, fn, codes(arg1, ap)});
    va_end(ap);
}

void class_domainsignalin(t_class *c, int onset) { c->signal_onset = onset; }

// Allocates the size given to class_new, zeroed, so fields the creator leaves alone start at 0 or
// null. The table entry must exist before the creator calls inlet_new or outlet_new, as both look
// the owner up.
t_pd *pd_new(t_class *cls) {
    auto *x = (t_object *)std::calloc(1, cls->size);
    x->te_g.g_pd = cls;
    objects()[x] = {};
    return &x->te_g.g_pd;
}

t_inlet *inlet_new(t_object *owner, t_pd *dest, t_symbol *s1, t_symbol *s2) {
    auto &calls = objects().at(owner).inlets;
    calls.push_back({owner, dest, s1, s2});
    // The count after the push, so the first inlet yields 1 and the token is never null.
    return reinterpret_cast<t_inlet *>(calls.size()); // a token: never dereferenced
}

t_outlet *outlet_new(t_object *owner, t_symbol *s) {
    auto &calls = objects().at(owner).outlets;
    calls.push_back(s);
    return reinterpret_cast<t_outlet *>(calls.size());
}

// Pd's own rules: numbers print with %g; a symbol too long for the buffer is
// cut and marked with a trailing '*'.
void atom_string(const t_atom *a, char *buf, unsigned int bufsize) {
    if (bufsize == 0) return;
    if (a->a_type == A_FLOAT) {
        char tmp[30];
        std::snprintf(tmp, sizeof tmp, "%g", a->a_w.w_float);
        std::snprintf(buf, bufsize, "%s", tmp);
    } else if (a->a_type == A_SYMBOL) {
        const char *s = a->a_w.w_symbol->s_name;
        // With room for 5 bytes, "abcdef" becomes "abc*" plus the terminator. A buffer of one byte
        // must take this branch, because bufsize - 2 would wrap around in the other.
        if (std::strlen(s) < bufsize - 1 || bufsize < 2) {
            std::snprintf(buf, bufsize, "%s", s);
        } else {
            std::memcpy(buf, s, bufsize - 2);
            buf[bufsize - 2] = '*';
            buf[bufsize - 1] = 0;
        }
    } else {
        buf[0] = 0;
    }
}

// Stores the words in the layout a perform routine expects: the routine itself at index 0, then
// its n arguments, so two arguments make three words. Each argument is read as a t_int, so callers
// must pass values of that width, such as pointers or casted integers.
void dsp_add(t_perfroutine f, int n, ...) {
    Perform p{f, n, {}};
    p.words.push_back((t_int)f);
    va_list ap;
    va_start(ap, n);
    for (int k = 0; k < n; ++k) p.words.push_back(va_arg(ap, t_int));
    va_end(ap);
    chain().push_back(std::move(p));
}

double clock_getlogicaltime(void) { return logical_ms(); }
t_clock *clock_new(void *owner, t_method fn) {
    auto *c = new host::Clock{owner, fn};
    host::clocks().push_back(c);
    return (t_clock *)c;
}
// Setting a clock that is already set replaces its due time. At logical time 10, a delay of 5
// gives 15, and a negative delay gives 10.
void clock_delay(t_clock *c, double ms) { ((host::Clock *)c)->due = logical_ms() + std::max(0.0, ms); }
void clock_unset(t_clock *c) { ((host::Clock *)c)->due = -1; }
void clock_free(t_clock *c) {
    auto &all = host::clocks();
    // Taken off the list before it is deleted, or advance_time would read freed memory on its next
    // search.
    all.erase(std::remove(all.begin(), all.end(), (host::Clock *)c), all.end());
    delete (host::Clock *)c;
}
// No patch: files are found as given (relative to the working folder).
t_glist *canvas_getcurrent(void) { return nullptr; }
int canvas_open(const t_canvas *, const char *name, const char *ext, char *dirresult, char **nameresult,
                unsigned int size, int) {
    std::string path = std::string(name) + ext;
    // Opened once only to see whether the file exists; on failure the result buffers are left as
    // they were.
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    std::fclose(f);
    const size_t slash = path.find_last_of('/');
    // Directory and name share one buffer, each with its own terminator. For "a/b.wav" the buffer
    // starts with "a", and nameresult points two bytes in, at "b.wav".
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::snprintf(dirresult, size, "%s", dir.c_str());
    *nameresult = dirresult + dir.size() + 1;
    std::snprintf(*nameresult, size - dir.size() - 1, "%s", slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1);
    return open(path.c_str(), O_RDONLY);
}
int sys_close(int fd) { return close(fd); }
double clock_gettimesince(double prevsystime) { return logical_ms() - prevsystime; }
int sys_getblksize(void) { return 64; }
t_float sys_getsr(void) { return system_rate(); }
// (From 0.55 on, m_pd.h renames the plug-ins' calls to an inline function
// that calls this one, which now returns the version code.)
#if PD_MAJOR_VERSION > 0 || PD_MINOR_VERSION >= 55
#undef sys_getversion
unsigned int sys_getversion(int *major, int *minor, int *bugfix) {
    *major = 0;
    *minor = 55;
    *bugfix = 2;
    return PD_VERSION(0, 55, 2);
}
#else
// The answer follows the header this host was built with: 0.55.2 where multichannel signals exist,
// 0.53.1 where they do not.
void sys_getversion(int *major, int *minor, int *bugfix) {
    *major = 0;
    *minor = host::has_multichannel() ? 55 : 53;
    *bugfix = host::has_multichannel() ? 2 : 1;
}
#endif

#ifdef CLASS_MULTICHANNEL
// Gives the outlet the next output buffer, in a record reused from the
// inputs' where there is one (the k-th outlet the k-th input's), as Pd may.
void signal_setmultiout(t_signal **sig, int nchans) {
    auto &call = host::multi();
    if (!call.records) throw std::runtime_error("signal_setmultiout outside a multichannel dsp call");
    const size_t k = sig - call.first_outlet;
    // Outlets must be set from left to right, once each: with one count stored, only outlet 1 is
    // accepted.
    if (k >= call.outputs.size() || k != call.counts.size())
        throw std::runtime_error("signal_setmultiout: not the next outlet's record");
    if (nchans > call.outputs[k].capacity)
        throw std::runtime_error("signal_setmultiout: more channels than the test's buffer holds");
    const size_t inputs = call.records->size() - call.outputs.size();
    // With one input and two outputs there are three records: outlet 0 gets record 0, the input's,
    // and outlet 1 gets record 2, its own spare. A dsp method must therefore read what it needs
    // from its inputs before it sets an outlet.
    t_signal &r = (*call.records)[k < inputs ? k : inputs + k];
    // Read before the record is cleared, because *sig may be that same record, as it is for an
    // outlet that uses its spare.
    const int n = (*sig)->s_length;
    const float sr = (*sig)->s_sr;
    r = t_signal{};
    r.s_length = n;
    r.s_sr = sr;
    r.s_nchans = nchans;
    r.s_vec = call.outputs[k].vec;
    *sig = &r;
    call.counts.push_back(nchans);
}
#endif

// Text past 1999 characters is cut. Each call makes one console entry, whether or not the text
// ends in a newline.
void post(const char *fmt, ...) {
    char line[2000];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    console().push_back(line);
}

// The prefix lets a test tell errors from plain posts; the object that raised the error is not
// recorded.
void pd_error(const void *, const char *fmt, ...) {
    char line[2000];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    console().push_back(std::string("error: ") + line);
}

}  // extern "C"
