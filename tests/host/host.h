// A host layer of our own for unit tests: it provides the Pd calls that the
// plug-ins make, records what they register and create, and lets a test load
// the built plug-ins, create objects, send messages, build the dsp chain with
// buffers of its choosing and run blocks.
#pragma once

#include <m_pd.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace host {

// A creation or message argument: a number or a symbol's text.
using Arg = std::variant<float, std::string>;

struct Method {
    t_symbol *selector;
    t_method fn;
    std::vector<t_atomtype> args; // codes up to the closing A_NULL
};

struct InletCall {
    t_object *owner;
    t_pd *dest;
    t_symbol *s1, *s2;
};

// One perform routine entered into the chain by dsp_add: words[0] is the
// routine, words[1 .. count] the words given to dsp_add, as Pd lays them out.
struct Perform {
    t_perfroutine routine;
    int count;
    std::vector<t_int> words;

    t_int *run() { return routine(words.data()); }
    t_int *end() { return words.data() + count + 1; } // where run() must return
    t_int word(int k) const { return words.at(k); }
};

}  // namespace host

// The class record, opaque to the plug-ins.
struct _class {
    t_symbol *name;
    t_newmethod creator;
    t_method destructor;
    size_t size;
    int flags;
    std::vector<t_atomtype> args;
    std::vector<host::Method> methods;
    int signal_onset = -1; // from class_domainsignalin, -1 when not declared
};

namespace host {

// Loads dir/<class name>.<suffix> as Pd does (dlopen, then the setup entry
// point) unless it is loaded already; returns the registered class.
t_class *load(const std::string &dir, const std::string &class_name);

// The directory of the plug-ins under test: $OVEL_PLUGIN_DIR, else the
// build's output folder.
std::string plugin_dir();

t_class *find_class(const std::string &name);
const Method *find_method(t_class *c, const std::string &selector);

// Pd's logical time as the plug-ins see it (clock_getlogicaltime and
// clock_gettimesince): it stands still unless a test moves it on, as Pd's
// scheduler does by one tick between blocks.
void advance_time(double ms);
// Clocks (clock_new, clock_delay) run when advance_time passes their time.
// wait_for moves the time on by 5 ms every 2 ms of real time until `done`
// holds (true) or `seconds` have passed (false): for work that a plug-in
// does in a thread of its own and takes up in a clock.
bool wait_for(const std::function<bool()> &done, double seconds);

// What post() printed, one entry per call; pd_error()'s lines begin "error: ".
std::vector<std::string> &console();

// The Pd version that sys_getversion reports: 0.55 where this build's
// m_pd.h has multichannel signals (and the host provides them), else 0.53.
bool has_multichannel();
// The channel counts the plug-in asked for, by outlet, in the last
// multichannel dsp call.
const std::vector<int> &multiout_counts();

// Calls made while the last Object was created.
const std::vector<InletCall> &inlet_calls(t_object *owner);
const std::vector<t_symbol *> &outlet_calls(t_object *owner);

// An object of a loaded class, created by its creation routine with the
// class's argument codes, and freed with the test (its class's free method
// first, as Pd calls it).
class Object {
public:
    Object(const std::string &class_name, std::vector<Arg> args = {});
    ~Object();
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;

    bool created() const { return rec_ != nullptr; }
    t_object *record() const { return rec_; }
    template <class R> R &as() const { return *reinterpret_cast<R *>(rec_); }

    int inlets() const;  // the leftmost one and those made by inlet_new
    int outlets() const; // those made by outlet_new

    // Whether Pd would call the method registered for this selector with
    // these arguments, by its argument codes as Pd reads them: no codes
    // take a bare message (further arguments ignored, as by every code); a
    // float code takes a number (A_DEFFLOAT also none, as 0), a symbol code a
    // symbol (A_DEFSYM also none); A_GIMME takes anything; A_CANT, and a
    // selector with no method, are refused.
    bool accepts(const std::string &selector, const std::vector<Arg> &args = {}) const;
    // Calls that method as Pd does when it accepts the message; false when
    // Pd would refuse it.
    bool send(const std::string &selector, std::vector<Arg> args = {});

    // A float to the leftmost inlet with no signal connected: it lands at
    // the class's declared scalar-inlet position.
    void send_float(float f);
    float scalar_in() const;

    // Calls the dsp method with signal records for these buffers (inlets,
    // then outlets) of block length n at sample rate sr; returns what it
    // entered into the chain.
    // As in Pd, there must be one buffer per inlet and outlet: otherwise it
    // throws instead, before the plug-in reads past the records.
    std::vector<Perform> dsp(const std::vector<t_sample *> &buffers, int n, float sr = 44100);

    // The same in a Pd with multichannel signals (0.54 and later): one
    // input per inlet, its channels one after another in `vec`, and one
    // buffer per outlet, as big as the channel count the plug-in asks for
    // (signal_setmultiout) times n. As Pd may, the outlets' records are
    // the inputs' own, reused: a plug-in that reads an input after sizing
    // an outlet reads the outlet. Throws when the plug-in asks an outlet
    // for more channels than its buffer holds (`capacity`, in channels).
    struct Input {
        t_sample *vec;
        int nchans;
    };
    struct Output {
        t_sample *vec;
        int capacity;
    };
    std::vector<Perform> dsp(const std::vector<Input> &inputs, const std::vector<Output> &outputs, int n,
                             float sr = 44100);

private:
    t_class *cls_;
    t_object *rec_ = nullptr;
};

}  // namespace host
