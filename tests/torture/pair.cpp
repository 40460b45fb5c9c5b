#include "tests/torture/pair.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <unistd.h>

#include "sim/machine.h"
#include "tests/system/qrvl_texts.h"

namespace torture {

namespace {

using namespace qrvl_texts;
using harness::Program;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

bool starts(const std::string& line, const std::string& head) { return line.rfind(head, 0) == 0; }

bool any_line(const std::vector<std::string>& lines, const std::string& head) {
    for (const auto& l : lines)
        if (starts(l, head)) return true;
    return false;
}

bool mentions(const std::vector<std::string>& lines, const std::string& name) {
    for (const auto& l : lines)
        if (l.find(name) != std::string::npos) return true;
    return false;
}

// Hidden temporary files a reception left behind.
// Hidden files in `dir` that should not be there: anything but the part
// kept for a resumption of a file that failed, and that part only while
// it holds the first bytes of what was sent, no more.
bool leftovers(const fs::path& dir, const std::vector<std::string>& names, const std::vector<std::string>& contents,
               const std::vector<Outcome>& outcomes) {
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string hidden = e.path().filename().string();
        if (hidden.front() != '.') continue;
        bool resumable = false;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (hidden != "." + names[i] + ".qrvl-part" || outcomes[i] != Outcome::reported) continue;
            const std::string part = read_file(e.path());
            resumable = part.size() <= contents[i].size() && contents[i].compare(0, part.size(), part) == 0;
        }
        if (!resumable) return true;
    }
    return false;
}

// Waits for `text` from `p` for as long as either program keeps printing
// (every block redraws a progress line): a hang is a run in which neither
// has printed anything for `quiet`. A loaded machine only slows the lines.
bool wait_while_alive(Program& p, Program& other, const std::string& text, std::chrono::seconds quiet) {
    std::size_t seen = 0;
    auto last_news = std::chrono::steady_clock::now();
    for (;;) {
        if (p.wait_for(text, milliseconds(500))) return true;
        const std::size_t now_seen = p.out().size() + other.out().size();
        if (now_seen != seen) {
            seen = now_seen;
            last_news = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_news > quiet) {
            return false;
        }
    }
}

std::string file_name(std::size_t index, std::size_t size) {
    return "f" + std::to_string(index) + "-" + std::to_string(size) + ".bin";
}

// The longest silence of a live run: the nine growing windows of a
// receiver that has lost its sender last ten seconds.
constexpr auto kQuiet = seconds(60);

// How a run drives its two programs: on the host's clock, or in a world.
class Driver {
public:
    virtual ~Driver() = default;
    virtual const std::string& cable() const = 0;
    virtual Program& start(const std::string& settings, const std::vector<std::string>& files, const fs::path& dir) = 0;
    // Until `p` waits alone for a connection; false when it does not start.
    virtual bool started(Program& p) = 0;
    // Until `text` shows in `p`'s output after `from`; false on a hang.
    virtual bool wait_for(Program& p, Program& other, const std::string& text, std::size_t from) = 0;
    virtual void type(Program& p, std::string_view keys) = 0;
    // What `p` prints in the next `span`.
    virtual void pause(Program& p, milliseconds span) = 0;
    virtual std::optional<int> quit(Program& p) = 0;
    // The files the sender is about to send, for the bounds of the waits.
    virtual void expect_sending(const std::vector<std::size_t>&) {}
    // The world's time; none on the host's clock.
    virtual std::optional<std::uint64_t> virtual_ns() const { return std::nullopt; }
};

// The host's clock: a hang is `kQuiet` without a line from either program
// (a loaded machine only slows the lines).
class RealDriver final : public Driver {
public:
    explicit RealDriver(std::string cable) : cable_(std::move(cable)) {}
    const std::string& cable() const override { return cable_; }
    Program& start(const std::string& settings, const std::vector<std::string>& files, const fs::path& dir) override {
        programs_.push_back(start_qrvl(cable_, settings, files, {dir.string()}));
        return *programs_.back();
    }
    bool started(Program& p) override { return p.wait_for(kWaitingAlone, kWallStart); }
    bool wait_for(Program& p, Program& other, const std::string& text, std::size_t from) override {
        if (from == 0) return wait_while_alive(p, other, text, kQuiet);
        return p.wait_for(text, kQuiet, from);
    }
    void type(Program& p, std::string_view keys) override { p.send(keys); }
    void pause(Program& p, milliseconds span) override { p.settle(span); }
    std::optional<int> quit(Program& p) override { return qrvl_texts::quit(p); }

private:
    std::string cable_;
    std::vector<std::unique_ptr<Program>> programs_;
};

// One simulated world: a hang is the world standing still, or more virtual
// time passing than the programs can take, short of the text. The sender's
// command line: the hello and rate test, then each file's blocks; a file
// may fail instead, at worst after a block's nine silent windows (180
// ticks). The receiver back at its keys: it may first give up on a file
// whose sender went on to the next (kReceiveGivesUp).
vspan sending_span(const std::vector<std::size_t>& sizes) {
    std::size_t bytes = 0;
    for (std::size_t s : sizes) bytes += s;
    return kConnect + transfer_span(bytes, sizes.size()) + static_cast<long>(sizes.size()) * 180 * kTick;
}
constexpr vspan kBackAtKeys = kReceiveGivesUp + kKeyAnswer;

class WorldDriver final : public Driver {
public:
    WorldDriver(harness::WorldSeed seed, const std::string& tag, const std::string& replay) : world_(seed, tag) {
        if (!replay.empty()) world_.replay_as(replay);
    }
    const std::string& cable() const override { return world_.cable(); }
    Program& start(const std::string& settings, const std::vector<std::string>& files, const fs::path& dir) override {
        return world_.start(QRVL_PATH, settings, files, {dir.string()});
    }
    bool started(Program& p) override { return world_.wait_for(p, kWaitingAlone, kWorldStart); }
    bool wait_for(Program& p, Program&, const std::string& text, std::size_t from) override {
        return world_.wait_for(p, text, from == 0 ? sending_ : kBackAtKeys, from);
    }
    void expect_sending(const std::vector<std::size_t>& sizes) override { sending_ = sending_span(sizes); }
    void type(Program& p, std::string_view keys) override { world_.type(p, keys); }
    void pause(Program&, milliseconds span) override { world_.run_for(span); }
    std::optional<int> quit(Program& p) override {
        world_.type(p, "q");
        // Q is read once a reception running out has ended, and a peer gone
        // or deaf has its goodbye given up on.
        return world_.wait_exit(p, kBackAtKeys + kSendGivesUp);
    }
    std::optional<std::uint64_t> virtual_ns() const override {
        return static_cast<std::uint64_t>(world_.now().count());
    }

private:
    harness::WorldRunner world_;
    vspan sending_ = kConnect;
};

}  // namespace

const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::identical: return "identical";
        case Outcome::reported: return "reported";
        case Outcome::silent: return "silent";
    }
    return "?";
}

int Result::count(Outcome o) const {
    int n = 0;
    for (Outcome x : outcomes) n += x == o;
    return n;
}

Result run_transfer(const Transfer& t) {
    const auto t0 = std::chrono::steady_clock::now();
    Result result;
    Scratch scratch;
    const fs::path from = scratch.dir("from"), to = scratch.dir("to");
    std::vector<std::string> names;
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < t.sizes.size(); ++i) {
        names.push_back(file_name(i, t.sizes[i]));
        contents.push_back(pattern_bytes(t.sizes[i], t.seed * 131 + static_cast<unsigned>(i)));
        write_file(from / names.back(), contents.back());
    }
    std::unique_ptr<Driver> driver;
    if (t.world)
        driver = std::make_unique<WorldDriver>(*t.world, t.tag, t.replay);
    else
        driver = std::make_unique<RealDriver>("tt-" + t.tag + "-" + std::to_string(::getpid()));
    const std::string& cable = driver->cable();
    auto with_seed = [](const std::string& settings, unsigned seed) {
        return (settings.empty() ? "" : settings + ",") + "seed=" + std::to_string(seed);
    };
    Program* receiver = &driver->start(with_seed(t.receiver, t.seed), {}, to);
    if (!driver->started(*receiver)) {
        result.hang = true;
        result.seen_ns = driver->virtual_ns();
        result.why = "receiver did not start\n" + receiver->transcript();
        return result;
    }
    driver->expect_sending(t.sizes);
    Program* sender = &driver->start(with_seed(t.sender, t.seed + 1000), names, from);
    // The sender is done with its command line once it waits for keys.
    if (!driver->wait_for(*sender, *receiver, "Commands: R -- reset", 0)) {
        result.hang = true;
        result.seen_ns = driver->virtual_ns();
        result.why = "sender did not finish\n" + sender->transcript() + receiver->transcript();
        return result;
    }
    sim::EndView ends[2];
    std::string error;
    if (sim::inspect_cable(cable, ends, error))
        for (const auto& e : ends) result.faults += e.corrupted + e.dropped + e.strays;

    // The receiver reads a key only once it is back in its command loop,
    // after whatever file it was receiving has ended one way or the other.
    const std::size_t mark = receiver->mark();
    driver->type(*receiver, "s");
    if (!driver->wait_for(*receiver, *sender, "RX_total_bytes  = ", mark)) {
        result.hang = true;
        result.seen_ns = driver->virtual_ns();
        result.why = "receiver did not come back to its keys\n" + receiver->transcript();
        return result;
    }
    driver->pause(*receiver, milliseconds(100));
    const Statistics rx = last_statistics(receiver->out());
    result.receive_fails = rx.rx_fails;
    const auto out = screen_lines(sender->out());
    const auto in = screen_lines(receiver->out());
    result.retransmissions = value_after(out, "Total failed packets:  ");

    bool all_sent = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const bool sent_done = any_line(out, "Done! [" + name + "] ");
        all_sent = all_sent && sent_done;
        const bool got_done = any_line(in, "Done! [" + name + "] ");
        const bool got_failed = any_line(in, "Receiving Error: failed to receive file " + name) ||
                                any_line(in, "File I/O Error: failed to receive file " + name);
        const bool exists = fs::exists(to / name);
        const bool same = exists && read_file(to / name) == contents[i];
        Outcome o = Outcome::silent;
        if (sent_done && got_done && same) {
            o = Outcome::identical;
            result.bytes += static_cast<std::int64_t>(t.sizes[i]);
        } else if (!sent_done && !got_done && (got_failed || !mentions(in, name)) && !exists) {
            o = Outcome::reported;
        } else if (!sent_done && got_done && same) {
            // Every block arrived, but the last acknowledgement never got
            // back: the sender says it failed, the file is whole. No data lost.
            o = Outcome::reported;
        }
        result.outcomes.push_back(o);
        if (o == Outcome::silent)
            result.why += "silent: " + name + " (sender Done " + std::to_string(sent_done) + ", receiver Done " +
                          std::to_string(got_done) + ", failed " + std::to_string(got_failed) + ", on disk " +
                          std::to_string(exists) + ", identical " + std::to_string(same) + ")\n";
    }
    for (const auto& e : fs::directory_iterator(to))
        if (std::find(names.begin(), names.end(), e.path().filename().string()) == names.end() &&
            e.path().filename().string().front() != '.') {
            result.tidy = false;
            result.why += "a file that was never sent: " + e.path().filename().string() + "\n";
        }
    if (leftovers(to, names, contents, result.outcomes)) {
        result.tidy = false;
        result.why += "temporary files (or a part that is no prefix of its file) left behind\n";
    }
    result.seen_ns = driver->virtual_ns();
    const bool wrong = !result.why.empty();
    // A reported failure is the sweep's to judge against the fault rate:
    // when it is too many, the consoles say which packets gave up.
    if (wrong || result.count(Outcome::reported) > 0) result.why += sender->transcript() + receiver->transcript();

    // The sender says goodbye first, so the receiver is alone when it quits.
    // The sender's status says whether it sent every file.
    const std::pair<harness::Program*, int> quitting[] = {{sender, all_sent ? 0 : 1}, {receiver, 0}};
    for (const auto& [p, status] : quitting) {
        if (driver->quit(*p) == status) continue;
        if (!wrong) result.seen_ns = driver->virtual_ns();
        result.tidy = false;
        result.why += "a program did not quit with status " + std::to_string(status) + "\n" + p->transcript();
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (const auto end_ns = driver->virtual_ns()) result.virtual_seconds = static_cast<double>(*end_ns) / 1e9;
    return result;
}

std::string seen_at(const Result& r) {
    if (!r.seen_ns) return {};
    char text[64];
    std::snprintf(text, sizeof text, " at virtual time %llu.%09llu s",
                  static_cast<unsigned long long>(*r.seen_ns / 1'000'000'000),
                  static_cast<unsigned long long>(*r.seen_ns % 1'000'000'000));
    return text;
}

}  // namespace torture
