// Runs the real Pd on patches that tests generate: a small patch writer, a
// batch-mode Pd run with a time bound and its console output, and float32 WAV
// files to carry signals in and out of Pd bit for bit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pd {

// ---------------------------------------------------------------- patches

// A Pd canvas under construction. Objects are numbered in order of creation
// from 0, as Pd numbers them for "connect"; a subpatch counts as one object
// of its parent.
class Patch {
public:
    Patch() = default;

    // [text]: an object box; returns its number.
    int obj(const std::string &text);
    // A message box. ';' and ',' act as in a message box typed by hand (they
    // are escaped here); '$' is kept for $1 and the like.
    int msg(const std::string &text);
    // A comment; Pd numbers it like an object.
    int comment(const std::string &text);
    // [pd name]: a subpatch, filled through the returned reference, which
    // stays valid as long as this Patch.
    Patch &sub(const std::string &name);
    void connect(int from, int outlet, int to, int inlet);

    std::string text() const;
    void save(const std::string &path) const;

private:
    struct Entry {
        std::string line; // a line of this canvas, or the name of a subpatch
        std::unique_ptr<Patch> sub;
    };
    int add(std::string line, std::unique_ptr<Patch> sub = nullptr);
    void write(std::string &out, const std::string &header) const;

    std::vector<Entry> entries_;
    std::vector<std::string> connects_;
};

// ---------------------------------------------------------------- running Pd

// The pd program: $OVEL_PD, else the one found when the tests were configured.
std::string program();
// Its minor version (53 for Pd 0.53.1), from `pd -version`; 0 if unknown.
int minor_version();

struct Run {
    int exit_code = -1;     // when Pd exited by itself
    int signal = 0;         // the signal that ended Pd (a crash or the time bound)
    bool timed_out = false; // killed at the time bound
    std::string console;    // everything Pd printed, stdout and stderr

    bool quit_cleanly() const { return !timed_out && signal == 0 && exit_code == 0; }
    std::vector<std::string> lines() const;
    // Lines that report a problem: "error: ...", "... couldn't create",
    // "... connection failed", "warning: ...".
    std::vector<std::string> problems() const;
    // How many lines begin with the text.
    int count_starting(const std::string &prefix) const;
    // An object Pd cannot create: it prints the box's text, then
    // "... couldn't create"; Pd 0.53 as verbose lines ("verbose(0): " and
    // "verbose(1): " before them), 0.54 and later the text plainly and the
    // second line as an error. These count either form.
    int count_object_text(const std::string &text_start) const;
    int count_couldnt_create() const;
    // The line as Pd 0.53 prints it, for the lines whose form changed.
    static std::string as_in_pd053(const std::string &line);
};

// How Pd's logical time runs: as fast as Pd computes (batch mode), or with
// the system's clock, for objects whose threads must keep up with the audio
// (writesf~'s disk thread, which batch mode can outrun: it then drops
// samples).
enum class Clock { batch, real_time };

// Runs `pd -nogui -batch -noprefs -noaudio -nomidi -nrt -stderr -r 44100`
// (without -batch for Clock::real_time; the rate given, as Pd's default
// became 48 kHz in 0.56), each search folder as -path, then the extra
// arguments (patch files, -send ...). Pd runs until a patch sends
// "; pd quit"; at the time bound it is killed.
Run run(const std::vector<std::string> &search_path, const std::vector<std::string> &args,
        std::chrono::seconds limit = std::chrono::seconds(30), Clock clock = Clock::batch);

// A new empty folder under the system's temporary folder.
std::string make_temp_dir(const std::string &prefix);

// ---------------------------------------------------------------- WAV

// Float32 samples, one vector per channel, all of one length.
struct Wav {
    int rate = 44100;
    std::vector<std::vector<float>> channels;
};

// Writes IEEE float32 WAV; throws on failure.
void write_wav(const std::string &path, const Wav &wav);
// Reads float32 WAV (plain or extensible format, as Pd writes it); throws on
// anything else.
Wav read_wav(const std::string &path);

}  // namespace pd
