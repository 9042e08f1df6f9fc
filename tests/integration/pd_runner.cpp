/*
 * Builds Pd patches as text, runs the pd program on them as a child process, and moves float
 * samples to and from WAV files. A patch is a list of boxes whose index is the number that
 * connections use, so boxes are made first and then connected by the numbers returned. A run
 * gathers what the child prints through one pipe until end of file or the deadline, then collects
 * its exit status; the counting methods search that text line by line.
 */
#include <cstdio>
#include "pd_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pd {

// ---------------------------------------------------------------- patches

namespace {

// Each box gets its own row, so that a patch opened by hand stays readable.
std::string at(int n) { return std::to_string(10 + 150 * (n / 20)) + " " + std::to_string(10 + 25 * (n % 20)); }

}  // namespace

// The index returned is the number connect lines use: boxes and subpatches share this one list,
// and connections are kept in another, so they never shift it.
int Patch::add(std::string line, std::unique_ptr<Patch> sub) {
    entries_.push_back({std::move(line), std::move(sub)});
    return (int)entries_.size() - 1;
}

int Patch::obj(const std::string &text) {
    return add("#X obj " + at((int)entries_.size()) + " " + text + ";");
}

// A bare semicolon would end the record in a patch file, so each ';' and ',' gets a backslash,
// with spaces around to make it an atom of its own: "a;b" becomes "a \; b".
int Patch::msg(const std::string &text) {
    std::string escaped;
    for (char c : text) {
        if (c == ';' || c == ',') escaped += " \\";
        escaped += c;
        if (c == ';' || c == ',') escaped += ' ';
    }
    return add("#X msg " + at((int)entries_.size()) + " " + escaped + ";");
}

int Patch::comment(const std::string &text) {
    return add("#X text " + at((int)entries_.size()) + " " + text + ";");
}

// The entry holds a pointer, not the Patch itself, so the reference survives when later boxes make
// the vector reallocate. The line is only the name, which write() turns into canvas and restore
// records.
Patch &Patch::sub(const std::string &name) {
    const int n = add(name, std::make_unique<Patch>());
    return *entries_[n].sub;
}

void Patch::connect(int from, int outlet, int to, int inlet) {
    connects_.push_back("#X connect " + std::to_string(from) + " " + std::to_string(outlet) + " " +
                        std::to_string(to) + " " + std::to_string(inlet) + ";");
}

// Boxes go out in creation order and connections last, since their numbers refer to boxes already
// read. A subpatch recurses: its canvas and contents come first, then the restore record closes it
// and makes it box k of this canvas.
void Patch::write(std::string &out, const std::string &header) const {
    out += header + "\n";
    for (size_t k = 0; k < entries_.size(); ++k) {
        const Entry &e = entries_[k];
        if (!e.sub) {
            out += e.line + "\n";
            continue;
        }
        e.sub->write(out, "#N canvas 0 0 600 500 " + e.line + " 0;");
        out += "#X restore " + at((int)k) + " pd " + e.line + ";\n";
    }
    for (const std::string &c : connects_) out += c + "\n";
}

std::string Patch::text() const {
    std::string out;
    write(out, "#N canvas 0 0 800 600 12;");
    return out;
}

void Patch::save(const std::string &path) const {
    std::ofstream f(path);
    f << text();
    if (!f) throw std::runtime_error("cannot write " + path);
}

// ---------------------------------------------------------------- running Pd

std::string program() {
    const char *env = std::getenv("OVEL_PD");
    return env && *env ? env : OVEL_PD_PROGRAM;
}

// Asks the program once per process and keeps the answer. Standard error is merged in, so the
// version line is caught on either stream; "Pd-0.54.1" gives 54, and a first line of another form
// leaves 0.
int minor_version() {
    static const int minor = [] {
        int major = 0, m = 0;
        const std::string cmd = "\"" + program() + "\" -version 2>&1";
        if (FILE *f = popen(cmd.c_str(), "r")) {
            char line[200] = "";
            if (std::fgets(line, sizeof line, f)) std::sscanf(line, "Pd-%d.%d", &major, &m);
            pclose(f);
        }
        return m;
    }();
    return minor;
}

std::vector<std::string> Run::lines() const {
    std::vector<std::string> out;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> Run::problems() const {
    std::vector<std::string> out;
    for (const std::string &l : lines())
        if (l.rfind("error:", 0) == 0 || l.rfind("warning:", 0) == 0 ||
            l.find("couldn't create") != std::string::npos ||
            l.find("connection failed") != std::string::npos)
            out.push_back(l);
    return out;
}

int Run::count_starting(const std::string &prefix) const {
    int n = 0;
    for (const std::string &l : lines()) n += l.rfind(prefix, 0) == 0;
    return n;
}

int Run::count_object_text(const std::string &text_start) const {
    return count_starting(text_start) + count_starting("verbose(0): " + text_start);
}

int Run::count_couldnt_create() const {
    return count_starting("... couldn't create") + count_starting("error: ... couldn't create") +
           count_starting("verbose(1): ... couldn't create");
}

std::string Run::as_in_pd053(const std::string &line) {
    return line == "error: ... couldn't create" ? "verbose(1): ... couldn't create" : line;
}

Run run(const std::vector<std::string> &search_path, const std::vector<std::string> &args,
        std::chrono::seconds limit, Clock clock) {
    // -nrt: no real-time priority, so Pd starts no watchdog process and its
    // exit is the end of its output.
    std::vector<std::string> argv = {program(), "-nogui", "-batch", "-noprefs", "-noaudio",
                                     "-nomidi", "-nrt", "-stderr", "-r", "44100"};
    // Index 2 is "-batch" in the list above, so its place there must not move.
    if (clock == Clock::real_time) argv.erase(argv.begin() + 2);
    for (const std::string &p : search_path) argv.insert(argv.end(), {"-path", p});
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers refer into argv's strings, so argv must not change from here on. Building the
    // array before the fork leaves the child only system calls to make.
    std::vector<char *> cargv;
    for (std::string &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        execv(cargv[0], cargv.data());
        // Reached only when execv fails. _exit skips the exit handlers and unwritten buffers
        // copied from the parent, and the caller sees exit_code 127.
        _exit(127);
    }
    // If the parent kept this end open, read would never report end of file and the loop would
    // last until the deadline.
    close(fds[1]);

    Run r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than one millisecond left counts as a time-out. After
        // the kill the code still goes on to waitpid, so the child is reaped on this path too.
        if (left.count() <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, (int)left.count());
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // Pd closed its output: it has exited
        r.console.append(buf, (size_t)n);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

std::string make_temp_dir(const std::string &prefix) {
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so templ then holds the real name. Removing the
    // folder is left to the caller.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
    return templ;
}

// ---------------------------------------------------------------- WAV

namespace {

constexpr uint16_t format_float = 3, format_extensible = 0xFFFE;

void put16(std::string &s, uint16_t v) { s.append({char(v & 0xFF), char(v >> 8)}); }
void put32(std::string &s, uint32_t v) {
    for (int k = 0; k < 4; ++k) s += char((v >> (8 * k)) & 0xFF);
}
uint16_t get16(const unsigned char *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void write_wav(const std::string &path, const Wav &wav) {
    const uint32_t ch = (uint32_t)wav.channels.size();
    const uint32_t frames = ch ? (uint32_t)wav.channels[0].size() : 0;
    for (const auto &c : wav.channels)
        if (c.size() != frames) throw std::runtime_error("channels of unequal length");
    // Four bytes per sample: 2 channels of 100 frames give 800, a RIFF size of 836 (44 header
    // bytes less the first 8, plus data) and a file of 844 bytes.
    const uint32_t data = frames * ch * 4;
    std::string s = "RIFF";
    put32(s, 36 + data);
    s += "WAVEfmt ";
    put32(s, 16);
    put16(s, format_float);
    put16(s, (uint16_t)ch);
    put32(s, (uint32_t)wav.rate);
    put32(s, (uint32_t)wav.rate * ch * 4);
    put16(s, (uint16_t)(ch * 4));
    put16(s, 32);
    s += "data";
    put32(s, data);
    s.resize(s.size() + data);
    char *p = s.data() + 44;
    // Samples are interleaved frame by frame; copying bytes instead of converting values keeps
    // each bit as it was.
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < ch; ++c, p += 4) std::memcpy(p, &wav.channels[c][f], 4);
    std::ofstream out(path, std::ios::binary);
    out.write(s.data(), (std::streamsize)s.size());
    if (!out) throw std::runtime_error("cannot write " + path);
}

Wav read_wav(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto *b = (const unsigned char *)s.data();
    if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0)
        throw std::runtime_error(path + ": not a WAV file");
    Wav w;
    int channels = 0;
    bool have_fmt = false;
    for (size_t pos = 12; pos + 8 <= s.size();) {
        const std::string id = s.substr(pos, 4);
        const size_t size = get32(b + pos + 4), body = pos + 8;
        if (body + size > s.size()) throw std::runtime_error(path + ": truncated chunk " + id);
        if (id == "fmt ") {
            uint16_t format = get16(b + body);
            // The extensible form keeps the real format code in the first two bytes of its
            // sub-format field at offset 24, hence the minimum of 26.
            if (format == format_extensible && size >= 26) format = get16(b + body + 24);
            channels = get16(b + body + 2);
            w.rate = (int)get32(b + body + 4);
            // The channel count is a divisor below, so 0 has to be refused here.
            if (format != format_float || get16(b + body + 14) != 32 || channels == 0)
                throw std::runtime_error(path + ": not float32 samples");
            have_fmt = true;
        } else if (id == "data") {
            if (!have_fmt) throw std::runtime_error(path + ": data before fmt");
            // Whole frames only: 803 bytes in 2 channels give 100 frames, and the last 3 bytes are
            // dropped.
            const size_t frames = size / (4 * (size_t)channels);
            w.channels.assign(channels, std::vector<float>(frames));
            const unsigned char *p = b + body;
            for (size_t f = 0; f < frames; ++f)
                for (int c = 0; c < channels; ++c, p += 4) std::memcpy(&w.channels[c][f], p, 4);
            return w;
        }
        // Chunks start at even offsets, so an odd size is followed by a pad byte: a size of 5
        // moves on by 6.
        pos = body + size + (size & 1);
    }
    throw std::runtime_error(path + ": no data chunk");
}

}  // namespace pd
