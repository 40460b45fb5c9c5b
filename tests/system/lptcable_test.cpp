// lptcable against real ecptest programs on a simulated cable: what it lists
// and shows of live and dead programs, what it refuses, and a transfer
// watched live. Catches a tool that shows a dead program as alive, reads the
// crossing of the lines wrongly, removes a cable in use or another user's,
// says nothing useful when it refuses, or disturbs a transfer it watches.
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/ecptest_texts.h"

namespace {

using namespace ecptest_texts;
using harness::Program;

const uid_t kNobody = harness::nobody_ids() ? harness::nobody_ids()->first : 65534;

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs lptcable with `args` to its end; as the unprivileged user `nobody`
// when `as_nobody` (status 126: could not become nobody).
Outcome lptcable(const std::vector<std::string>& args, bool as_nobody = false) {
    Program p(LPTCABLE_PATH, "", args, harness::Launch{{}, as_nobody});
    const auto status = p.wait_exit(kWallAnswer);
    EXPECT_TRUE(status.has_value()) << p.transcript();
    return {status.value_or(-1), p.out(), p.err()};
}

std::string object_path(const std::string& cable) { return "/dev/shm/pecp-cable." + cable; }
bool exists(const std::string& cable) {
    struct stat st;
    return stat(object_path(cable).c_str(), &st) == 0;
}

// Removes what killed programs left behind, whatever the test did.
struct Cleanup {
    std::string cable;
    ~Cleanup() { unlink(object_path(cable).c_str()); }
};

// One end as `show` prints it.
struct ShownEnd {
    std::string program;                     // "program 4242 (alive)"
    std::map<std::string, std::string> pin;  // "nStrobe" -> "low"
    std::vector<std::string> outputs, inputs;  // pin names in the order shown
    unsigned long long sent = 0, received = 0;
};

// Reads the two ends out of the first picture of cable `cable` in `text`
// at or after `from`.
std::vector<ShownEnd> parse_show(const std::string& text, const std::string& cable, std::size_t from = 0) {
    std::vector<ShownEnd> ends;
    std::size_t at = text.find("cable " + cable + "\n", from);
    if (at == std::string::npos) return ends;
    std::istringstream in(text.substr(at));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && !line.empty()) {
        if (line.starts_with("end ")) {
            ends.emplace_back();
            ends.back().program = line.substr(line.find(": ") + 2);
            continue;
        }
        if (ends.empty()) break;
        ShownEnd& e = ends.back();
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "outputs" || what == "inputs") {
            std::string name, level;
            int pin;
            while (words >> name >> pin >> level) {
                e.pin[name] = level;
                (what == "outputs" ? e.outputs : e.inputs).push_back(name);
            }
        } else if (what == "bytes") {
            std::string sent_word, received_word;
            words >> e.sent >> sent_word >> e.received >> received_word;
        } else if (what == "cable") {
            break;
        }
    }
    return ends;
}

std::string alive(const Program& p) { return "program " + std::to_string(p.pid()) + " (alive)"; }
std::string gone(const Program& p) { return "program " + std::to_string(p.pid()) + " (gone)"; }

std::unique_ptr<Program> started(const std::string& cable) {
    auto p = start_ecptest(cable);
    EXPECT_TRUE(p->wait_for(kMenu, kWallStart)) << p->transcript();
    return p;
}

// The line `list` prints for `cable`, without its end of line; empty if none.
std::string listed(const Outcome& run, const std::string& cable) {
    const std::string head = cable + ": ";
    for (std::size_t at = 0; at < run.out.size();) {
        std::size_t end = run.out.find('\n', at);
        if (end == std::string::npos) end = run.out.size();
        if (run.out.compare(at, head.size(), head) == 0) return run.out.substr(at, end - at);
        at = end + 1;
    }
    return {};
}

void kill_and_reap(Program& p) {
    p.signal(SIGKILL);
    ASSERT_TRUE(p.wait_exit(kWallAnswer).has_value());
}

TEST(Lptcable, ListAndShowTwoProgramsOnACable) {
    const std::string cable = harness::unique_cable();
    Cleanup cleanup{cable};
    auto a = started(cable);
    auto b = started(cable);

    const Outcome list = lptcable({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(listed(list, cable), cable + ": end A " + alive(*a) + ", end B " + alive(*b)) << list.out;

    const Outcome show = lptcable({"show", cable});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.err, "");
    const auto ends = parse_show(show.out, cable);
    ASSERT_EQ(ends.size(), 2u) << show.out;
    EXPECT_EQ(ends[0].program, alive(*a));
    EXPECT_EQ(ends[1].program, alive(*b));
    // Each port's inputs are the other port's outputs, wire by wire.
    const std::map<std::string, std::string> wire = {
        {"nAck", "nStrobe"}, {"Busy", "nAutoFd"}, {"PError", "nInit"}, {"nFault", "nSelectIn"}};
    for (int e = 0; e < 2; ++e) {
        ASSERT_EQ(ends[e].outputs, (std::vector<std::string>{"nStrobe", "nAutoFd", "nInit", "nSelectIn"})) << show.out;
        ASSERT_EQ(ends[e].inputs, (std::vector<std::string>{"nAck", "Busy", "PError", "nFault"})) << show.out;
        for (const auto& [input, output] : wire) {
            const std::string& seen = ends[e].pin.at(input);
            EXPECT_TRUE(seen == "low" || seen == "high") << show.out;
            EXPECT_EQ(seen, ends[1 - e].pin.at(output)) << input << " of end " << e << "\n" << show.out;
        }
    }
    // What ecptest leaves at its menu: its port found and in PS/2 mode; nothing moved yet.
    EXPECT_NE(show.out.find("  port       0x378, FIFO of 16 bytes\n"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("  mode       001 PS/2 (ECR 0x"), std::string::npos) << show.out;
    EXPECT_EQ(ends[0].sent + ends[0].received + ends[1].sent + ends[1].received, 0u) << show.out;

    // Looking disturbed neither program.
    EXPECT_EQ(a->settle(100ms), start_text());
    EXPECT_EQ(b->settle(100ms), start_text());

    // The line test moves A's nStrobe; the next look shows it on both sides of the wire.
    ASSERT_TRUE(a->send("S"));
    ASSERT_TRUE(a->wait_for("[Esc] Exits this utility\n", kWallAnswer)) << a->transcript();
    for (const auto& [key, level] : {std::pair{harness::F1, "high"}, std::pair{harness::F2, "low"}}) {
        SCOPED_TRACE(level);
        const std::size_t mark = a->mark();
        ASSERT_TRUE(a->send(key));
        ASSERT_TRUE(a->wait_for("[Esc] Exits this utility\n", kWallAnswer, mark)) << a->transcript();
        const Outcome again = lptcable({"show", cable});
        const auto now = parse_show(again.out, cable);
        ASSERT_EQ(now.size(), 2u) << again.out;
        EXPECT_EQ(now[0].pin.at("nStrobe"), level) << again.out;
        EXPECT_EQ(now[1].pin.at("nAck"), level) << again.out;
    }
}

TEST(Lptcable, ShowsTheWorldOfAVirtualCableAndNoneOfARealOne) {
    // Catches a world not shown (or shown on a real-clock cable), its seed
    // or an end's virtual time and state missing.
    struct Case {
        const char* settings;
        bool world;
    };
    for (const Case& c : {Case{"clock=virtual,world=9", true}, Case{"clock=real", false}}) {
        SCOPED_TRACE(c.settings);
        const std::string cable = harness::unique_cable(c.world ? "virtual" : "real");
        Cleanup cleanup{cable};
        auto a = start_ecptest(cable, c.settings);
        ASSERT_TRUE(a->wait_for(kMenu, kWallStart)) << a->transcript();
        auto b = start_ecptest(cable, c.settings);
        ASSERT_TRUE(b->wait_for(kMenu, kWallStart)) << b->transcript();
        // Both wait at their menus for a key: the world comes to stand still.
        Outcome show;
        for (int i = 0; i < 200; ++i) {
            show = lptcable({"show", cable});
            if (!c.world || show.out.find("standing still") != std::string::npos) break;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(show.status, 0) << show.err;
        EXPECT_EQ(parse_show(show.out, cable).size(), 2u) << show.out;
        if (!c.world) {
            EXPECT_EQ(show.out.find("world"), std::string::npos) << show.out;
            EXPECT_EQ(show.out.find("virtual"), std::string::npos) << show.out;
            continue;
        }
        EXPECT_NE(show.out.find("\nworld      seed 9, standing still\n"), std::string::npos) << show.out;
        for (const char* end : {"A", "B"}) {
            const std::string head = std::string("  end ") + end + "    virtual ";
            const std::size_t at = show.out.find(head);
            ASSERT_NE(at, std::string::npos) << show.out;
            double seconds = -1;
            char state[64] = {};
            ASSERT_EQ(std::sscanf(show.out.c_str() + at + head.size(), "%lf s, %63[a-z ]", &seconds, state), 2) << show.out;
            EXPECT_GT(seconds, 0) << show.out;
            EXPECT_STREQ(state, "waiting for a change") << show.out;
        }
    }
}

// The line of `show` that starts with `head`, without its end of line; empty if none.
std::string shown_line(const std::string& out, const std::string& head) {
    const std::size_t at = out.starts_with(head) ? 0 : out.find("\n" + head);
    if (at == std::string::npos) return {};
    const std::size_t begin = at == 0 ? 0 : at + 1;
    return out.substr(begin, out.find('\n', begin) - begin);
}

TEST(Lptcable, ShowsAWorldBrokenByAProgramThatDiedHoldingItsTurn) {
    // Catches a broken world shown as running (or as anything but broken),
    // the dead end not named, and a survivor that hangs or reports success.
    // The test is the world's observer: the survivor's way out removes the
    // cable with it, unless someone else still holds it.
    const harness::WorldSeed seed = harness::world_seed({9, 0});
    harness::WorldRunner world(seed);
    const std::string& cable = world.cable();
    Program& receiver = world.start(ECPTEST_PATH);
    ASSERT_TRUE(world.wait_for(receiver, kMenu, kWorldStart));
    Program& sender = world.start(ECPTEST_PATH);
    ASSERT_TRUE(world.wait_for(sender, kMenu, kWorldStart));
    const std::size_t mark = sender.mark();
    world.type(sender, "T");

    const std::string head_b = "  end B    virtual ";
    bool flowed = false, held = false;
    // The world runs free (its observer waits for the break) while the
    // sender is killed where it stands: once blocks flow into A's FIFO, it
    // is stopped, and killed as soon as the world shows it holding the turn,
    // as it would die between two port accesses.
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
        {
            std::thread runs([&] { world.run_for(kWallBlocks); });
            const auto deadline = std::chrono::steady_clock::now() + kWallBlocks;
            while (!flowed && std::chrono::steady_clock::now() < deadline) {
                const auto ends = parse_show(lptcable({"show", cable}).out, cable);
                flowed = ends.size() == 2 && ends[0].received >= 2 * (4000 + 16);
                if (!flowed) std::this_thread::sleep_for(1ms);
            }
            for (int attempt = 0; flowed && attempt < 50 && !held; ++attempt) {
                sender.signal(SIGSTOP);
                for (int look = 0; look < 20 && !held; ++look) {
                    held = shown_line(lptcable({"show", cable}).out, head_b).ends_with(", holds the turn");
                    if (!held) std::this_thread::sleep_for(5ms);
                }
                if (!held) {
                    sender.signal(SIGCONT);
                    std::this_thread::sleep_for(2ms);
                }
            }
            sender.signal(SIGKILL);  // whatever happened: the world must not run on for ever
            runs.join();
        },
        "the simulated world broke: a program died holding it");
    ASSERT_TRUE(flowed) << "no blocks arrived";
    ASSERT_TRUE(held) << "the sender never held the turn";
    EXPECT_EQ(sender.wait_exit(kWallAnswer), 128 + SIGKILL);
    EXPECT_EQ(sender.out().substr(mark), "") << "the run ended before the kill\n" << sender.transcript();

    // The receiver finds the world broken and says so, never a hang.
    EXPECT_EQ(receiver.wait_exit(kWallAnswer), 2) << receiver.transcript();
    EXPECT_NE(receiver.err().find("PECP_SIM: cable: the simulated world stopped: the program at end B (process " +
                                  std::to_string(sender.pid()) + ") died; nothing on this cable can run again\n"),
              std::string::npos)
        << receiver.err();

    const Outcome show = lptcable({"show", cable});
    ASSERT_EQ(show.status, 0) << show.err;
    const auto ends = parse_show(show.out, cable);
    ASSERT_EQ(ends.size(), 2u) << show.out;
    EXPECT_EQ(ends[0].program, gone(receiver)) << show.out;
    EXPECT_EQ(ends[1].program, gone(sender)) << show.out;
    std::string world_line = "world      seed " + std::to_string(seed.world) + ", broken (the program at end B died)";
    if (seed.stall > 0) {
        char stalls[64];
        std::snprintf(stalls, sizeof stalls, ", stalls with probability %g", seed.stall);
        world_line += stalls;
    }
    EXPECT_EQ(shown_line(show.out, "world "), world_line) << show.out;
    // Where the world stopped: the dead end died holding the turn, and says
    // it died; the other does not hold the turn.
    // (It dies running, or ready with the turn just given to it.)
    const std::string line_b = shown_line(show.out, head_b);
    EXPECT_NE(line_b.find(" s, died "), std::string::npos) << show.out;
    EXPECT_TRUE(line_b.ends_with(", holding the turn")) << show.out;
    const std::string line_a = shown_line(show.out, "  end A    virtual ");
    ASSERT_NE(line_a, "") << show.out;
    EXPECT_EQ(line_a.find("holds the turn"), std::string::npos) << show.out;
}

TEST(Lptcable, RmRefusesACableInUseAndTakesOneWhoseProgramsDied) {
    const std::string cable = harness::unique_cable();
    Cleanup cleanup{cable};
    auto a = started(cable);
    auto b = started(cable);
    const std::string in_use = "lptcable: cable '" + cable + "': in use (end A by process " + std::to_string(a->pid());

    Outcome rm = lptcable({"rm", cable});
    EXPECT_EQ(rm.status, 1);
    EXPECT_EQ(rm.out, "");
    EXPECT_EQ(rm.err, in_use + " and end B by process " + std::to_string(b->pid()) + ")\n");
    EXPECT_TRUE(exists(cable));

    // B's program dies: its end is free, its port and its process id stay on show.
    kill_and_reap(*b);
    const Outcome show = lptcable({"show", cable});
    ASSERT_EQ(show.status, 0) << show.err;
    const auto ends = parse_show(show.out, cable);
    ASSERT_EQ(ends.size(), 2u) << show.out;
    EXPECT_EQ(ends[0].program, alive(*a));
    EXPECT_EQ(ends[1].program, gone(*b));
    EXPECT_EQ(listed(lptcable({"list"}), cable), cable + ": end A " + alive(*a) + ", end B " + gone(*b));
    rm = lptcable({"rm", cable});
    EXPECT_EQ(rm.status, 1);
    EXPECT_EQ(rm.err, in_use + ")\n") << "only the live program holds it";

    // Both dead: the cable stays behind until it is removed.
    kill_and_reap(*a);
    ASSERT_TRUE(exists(cable));
    EXPECT_EQ(listed(lptcable({"list"}), cable), cable + ": end A " + gone(*a) + ", end B " + gone(*b));
    rm = lptcable({"rm", cable});
    EXPECT_EQ(rm.status, 0) << rm.err;
    EXPECT_EQ(rm.out, "cable " + cable + " removed\n");
    EXPECT_FALSE(exists(cable));
    EXPECT_EQ(listed(lptcable({"list"}), cable), "");
    const Outcome after = lptcable({"show", cable});
    EXPECT_EQ(after.status, 1);
    EXPECT_EQ(after.err, "lptcable: cable '" + cable + "': no such cable\n");
}

TEST(Lptcable, RefusesBadArgumentsAndUnknownCables) {
    const std::string none = harness::unique_cable("none");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // standard error's one line, without the pointer to --help
    };
    const Case cases[] = {
        {{}, 2, "lptcable: no command given"},
        {{"frob"}, 2, "lptcable: unknown command 'frob'"},
        {{"list", "x"}, 2, "lptcable: list takes no arguments"},
        {{"show"}, 2, "lptcable: show needs the name of a cable"},
        {{"rm"}, 2, "lptcable: rm needs the name of a cable"},
        {{"show", "../etc"}, 2, "lptcable: '../etc' is not a cable name (1 to 64 letters, digits, '-', '_', '.')"},
        {{"show", none, "--fast"}, 2, "lptcable: unexpected argument '--fast' after show " + none},
        {{"rm", none, "--watch"}, 2, "lptcable: unexpected argument '--watch' after rm " + none},
        {{"show", none}, 1, "lptcable: cable '" + none + "': no such cable"},
        {{"show", none, "--watch"}, 1, "lptcable: cable '" + none + "': no such cable"},
        {{"rm", none}, 1, "lptcable: cable '" + none + "': no such cable"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += " " + a;
        SCOPED_TRACE("lptcable" + shown);
        const Outcome run = lptcable(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        // A bad command line, as the programs refuse theirs: one line that
        // says where the usage is.
        EXPECT_EQ(run.err, c.message + (c.status == 2 ? " (lptcable --help shows how to use it)\n" : "\n"));
    }
    const Outcome help = lptcable({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* usage : {"lptcable list\n", "lptcable show NAME [--watch]\n", "lptcable rm NAME\n"})
        EXPECT_NE(help.out.find(usage), std::string::npos) << help.out;
}

TEST(Lptcable, AnotherUsersCableIsNeitherShownNorRemoved) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to become another user (nobody)";
    const std::string cable = harness::unique_cable();
    Cleanup cleanup{cable};
    auto a = started(cable);
    const std::string theirs = "lptcable: cable '" + cable + "': belongs to another user\n";
    // Nobody looks at root's cable: the permission bits keep it out.
    for (const char* command : {"show", "rm"}) {
        SCOPED_TRACE(command);
        const Outcome run = lptcable({command, cable}, true);
        ASSERT_NE(run.status, 126) << "cannot become nobody";
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, theirs);
    }
    const Outcome list = lptcable({"list"}, true);
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(listed(list, cable), "") << "another user's cable listed";
    // Root looks at nobody's cable: root passes any permission bits, so the owner is what refuses.
    ASSERT_EQ(chown(object_path(cable).c_str(), kNobody, static_cast<gid_t>(-1)), 0);
    for (const char* command : {"show", "rm"}) {
        SCOPED_TRACE(command);
        const Outcome run = lptcable({command, cable});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, theirs);
    }
    EXPECT_EQ(listed(lptcable({"list"}), cable), "");
    ASSERT_EQ(chown(object_path(cable).c_str(), 0, static_cast<gid_t>(-1)), 0);
    EXPECT_TRUE(exists(cable));
    EXPECT_EQ(a->settle(100ms), start_text()) << "the program on it was not disturbed";
}

// Like the block exchange test, with show --watch looking on: every block
// arrives and checks, and the watch's last picture agrees with what moved.
TEST(Lptcable, ATransferUnderShowWatchArrivesIdentical) {
    const std::string cable = harness::unique_cable();
    Cleanup cleanup{cable};
    auto receiver = started(cable);
    auto sender = started(cable);
    Program watch(LPTCABLE_PATH, "", {"show", cable, "--watch"});
    ASSERT_TRUE(watch.wait_for("end B: " + alive(*sender), kWallAnswer)) << watch.transcript();
    const std::string receiver_start = receiver->out();

    sender->send("T");
    const std::string sent_line = "Blocks of 4000 bytes transmitted in ";
    const std::string got_line = "Blocks of 4000 bytes received in ";
    ASSERT_TRUE(sender->wait_for("\nTransmission data rate: ", kWallBlocks)) << sender->transcript();
    ASSERT_TRUE(receiver->wait_for("\nTransmission data rate: ", kWallAnswer)) << receiver->transcript();
    receiver->settle(300ms);
    // The receiver printed its summary of 300 blocks and nothing else: no
    // data error, no CRC error, no time-out.
    const std::string got = receiver->out().substr(receiver_start.size());
    EXPECT_TRUE(got.starts_with("\n" + got_line)) << receiver->transcript();
    EXPECT_NE(got.find(" ticks: 300\n"), std::string::npos) << receiver->transcript();
    EXPECT_EQ(got.find("error"), std::string::npos) << receiver->transcript();
    EXPECT_NE(sender->out().find(sent_line), std::string::npos) << sender->transcript();
    EXPECT_NE(sender->out().find(" ticks: 300\n"), std::string::npos) << sender->transcript();

    // A picture drawn after the transfer shows the blocks that went.
    const std::size_t mark = watch.mark();
    ASSERT_TRUE(watch.wait_for("cable " + cable + "\n", kWallAnswer, mark)) << watch.transcript();
    const std::size_t picture = watch.out().find("cable " + cable + "\n", mark);
    ASSERT_TRUE(watch.wait_for("\n\n", kWallAnswer, picture)) << watch.transcript();
    const auto ends = parse_show(watch.out(), cable, picture);
    ASSERT_EQ(ends.size(), 2u) << watch.out().substr(picture);
    EXPECT_EQ(ends[0].program, alive(*receiver));
    EXPECT_EQ(ends[1].program, alive(*sender));
    EXPECT_GE(ends[1].sent, 300u * 4000u) << "the blocks, with their headers";

    // Both programs leave; the last one out removes the cable, which ends the watch.
    for (Program* p : {receiver.get(), sender.get()}) {
        p->send_esc();
        ASSERT_TRUE(p->wait_exit(kWallAnswer).has_value()) << p->transcript();
    }
    const auto status = watch.wait_exit(kWallAnswer);
    ASSERT_TRUE(status.has_value()) << watch.transcript();
    EXPECT_EQ(*status, 0);
    EXPECT_NE(watch.out().find("cable " + cable + ": gone ("), std::string::npos) << watch.transcript();
    EXPECT_EQ(watch.err(), "");
}

TEST(Lptcable, WatchEndsOnCtrlC) {
    const std::string cable = harness::unique_cable();
    Cleanup cleanup{cable};
    auto a = started(cable);
    Program watch(LPTCABLE_PATH, "", {"show", cable, "--watch"});
    // Redrawn a few times a second: a second picture within a second.
    ASSERT_TRUE(watch.wait_for("end A: " + alive(*a), kWallAnswer)) << watch.transcript();
    const std::size_t first = watch.out().find("cable " + cable + "\n");
    ASSERT_TRUE(watch.wait_for("cable " + cable + "\n", 5s, first + 1)) << watch.transcript();
    watch.signal(SIGINT);
    const auto status = watch.wait_exit(kWallAnswer);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(exists(cable)) << "watching left the cable as it was";
}

}  // namespace
