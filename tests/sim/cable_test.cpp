// The cable as programs meet it: who gets which end, a third refused, an end
// freed when its program dies however it dies, a port that keeps its state
// while its program is away, an object private to its owner and gone when
// nobody is plugged in. Programs are forked children that plug in and are
// killed (SIGKILL: nothing of theirs runs on the way out).
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "sim/internal.h"
#include "sim_test_util.h"
#include "tests/support/support.h"

using namespace sim;
using simtest::CableCleanup;
using simtest::ChildMachine;
using simtest::Port;

namespace {

bool exists(const std::string& cable) {
    struct stat st;
    return stat(simtest::shm_path(cable).c_str(), &st) == 0;
}

void io_out(Machine* m, std::uint16_t base, std::uint16_t reg, std::uint8_t v) {
    io_write(m, static_cast<std::uint16_t>(base + reg), v);
}

TEST(SimCable, FirstTakesEndASecondEndBThirdIsRefused) {
    // Catches two programs on one end (both would drive the same lines) and a third let in or refused silently.
    const std::string cable = simtest::cable_name();
    Port a("cable=" + cable), b("cable=" + cable), c;
    ASSERT_TRUE(a.machine()) << a.error();
    ASSERT_TRUE(b.machine()) << b.error();
    EXPECT_EQ(machine_end(a.machine()), 0);
    EXPECT_EQ(machine_end(b.machine()), 1);
    EXPECT_FALSE(c.plug("cable=" + cable));
    EXPECT_NE(c.error().find("PECP_SIM"), std::string::npos) << c.error();
    EXPECT_NE(c.error().find(cable), std::string::npos) << "names the cable: " << c.error();
    EXPECT_NE(c.error().find("two machines"), std::string::npos) << c.error();
    EXPECT_EQ(c.error().find('\n'), std::string::npos) << "one line: " << c.error();
    // The refusal touched neither end.
    EXPECT_TRUE(exists(cable));
    a.out(ECP_REG_DCR, 0x08);  // nInit low
    EXPECT_EQ(b.dsr() & ECP_DSR_PERROR, 0);
    EXPECT_EQ(b.dcr(), 0x0C);
    // A program leaving makes room; the newcomer takes the end that is free.
    b.unplug();
    ASSERT_TRUE(c.plug("cable=" + cable)) << c.error();
    EXPECT_EQ(machine_end(c.machine()), 1);
    a.unplug();
    Port d("cable=" + cable);
    ASSERT_TRUE(d.machine()) << d.error();
    EXPECT_EQ(machine_end(d.machine()), 0) << "A free again: the next takes A";
}

TEST(SimCable, AnEndWhoseProgramDiedIsFreeAgain) {
    // Catches an end held for ever by a program killed without unplugging (the cable would be unusable).
    const std::string cable = simtest::cable_name();
    CableCleanup cleanup(cable);
    Port a("cable=" + cable);
    ASSERT_TRUE(a.machine()) << a.error();
    ChildMachine child;
    ASSERT_TRUE(child.start("cable=" + cable)) << child.error();
    EXPECT_EQ(child.end(), 1);
    Port third;
    EXPECT_FALSE(third.plug("cable=" + cable)) << "B is held by a live program";
    child.kill_now();
    ASSERT_TRUE(third.plug("cable=" + cable)) << third.error();
    EXPECT_EQ(machine_end(third.machine()), 1);

    // The same with end A: a program killed there frees A while B stays.
    third.unplug();
    a.unplug();
    ChildMachine first;
    ASSERT_TRUE(first.start("cable=" + cable)) << first.error();
    EXPECT_EQ(first.end(), 0);
    Port b("cable=" + cable);
    ASSERT_TRUE(b.machine()) << b.error();
    EXPECT_EQ(machine_end(b.machine()), 1);
    first.kill_now();
    Port again("cable=" + cable);
    ASSERT_TRUE(again.machine()) << again.error();
    EXPECT_EQ(machine_end(again.machine()), 0);
}

TEST(SimCable, ADeadProgramsPortStillDrivesItsLines) {
    // Catches a killed program's port that goes blank (a PC whose program ended still drives its lines).
    const std::string cable = simtest::cable_name();
    CableCleanup cleanup(cable);
    Port a("cable=" + cable);
    ChildMachine child;
    ASSERT_TRUE(child.start("cable=" + cable, [](Machine* m, std::uint16_t base) {
        io_out(m, base, ECP_REG_ECR, 0x34);  // PS/2 mode
        io_out(m, base, ECP_REG_DCR, 0x21);  // reverse, nStrobe low, nInit low, nSelectIn high
    })) << child.error();
    ASSERT_EQ(child.end(), 1);
    const std::uint8_t seen = a.dsr();
    EXPECT_EQ(seen & (ECP_DSR_NACK | ECP_DSR_PERROR | ECP_DSR_NFAULT), ECP_DSR_NFAULT);
    child.kill_now();
    EXPECT_EQ(a.dsr(), seen) << "the lines as the dead program left them";
    // Its successor with the same port settings finds the port as it was left.
    Port b("cable=" + cable);
    ASSERT_TRUE(b.machine()) << b.error();
    ASSERT_EQ(machine_end(b.machine()), 1);
    EXPECT_EQ(b.dcr(), 0x21);
    EXPECT_EQ(b.ecr(), 0x35);
    EXPECT_EQ(a.dsr(), seen);
}

TEST(SimCable, APortKeepsItsStateWhileItsProgramIsAway) {
    // Catches a port reset by its program leaving: registers, lines and the bytes in its FIFO.
    const std::string cable = simtest::cable_name();
    Port a("cable=" + cable), b("cable=" + cable);
    a.out(ECP_REG_ECR, 0x34);
    b.out(ECP_REG_ECR, 0x34);
    a.dcr_bits(0x0F, 0x04 | ECP_DCR_STROBE);  // nStrobe low, nSelectIn high
    const std::uint8_t lines = b.dsr();
    a.enter_ecp(false);
    b.enter_ecp(true);
    // The sender loads as a driver does, and looks at its ECR between loads.
    int sent = 0;
    while (!a.full() && sent < 100) a.put(static_cast<std::uint8_t>(0x30 + sent++));
    ASSERT_EQ(sent, 32) << "16 crossed, 16 held";
    const std::uint8_t a_dcr = a.dcr(), a_ecr = a.ecr();
    a.unplug();
    // While A is away its chip still holds its bytes and sends them on.
    EXPECT_EQ(b.dsr() & (ECP_DSR_PERROR | ECP_DSR_NFAULT), lines & (ECP_DSR_PERROR | ECP_DSR_NFAULT))
        << "nInit and nSelectIn as A left them";
    std::vector<std::uint8_t> got;
    for (int guard = 0; guard < 1000 && got.size() < 32; ++guard)
        if (!b.empty()) got.push_back(b.get());
    ASSERT_EQ(got.size(), 32u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(got[i], 0x30 + i);
    // A comes back with the same port settings: its port as it left it.
    a.plug("cable=" + cable + ",byte_ns=0,seed=5");  // not port settings
    ASSERT_TRUE(a.machine()) << a.error();
    ASSERT_EQ(machine_end(a.machine()), 0);
    EXPECT_EQ(a.dcr(), a_dcr);
    EXPECT_EQ(a.ecr() & ~3, a_ecr & ~3) << "still ECP mode, forward";
    EXPECT_TRUE(a.empty()) << "its bytes went on while it was away";
    a.put(0x99);
    EXPECT_TRUE(a.empty()) << "crossed at once into the empty receiver";
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.get(), 0x99) << "and the link still works";
}

TEST(SimCable, OtherPortSettingsPowerOnAFreshPort) {
    // Catches a program with other hardware finding the old chip (wrong depth or cnfgB), or the same finding a new one.
    struct Case { const char* settings; bool fresh; std::uint8_t ecr; };
    const Case cases[] = {
        {"base=0x278", true, 0x15}, {"fifo=32", true, 0x15}, {"nofull=1", true, 0x15},
        {"pword=2", true, 0x15},    {"irq=5", true, 0x15},   {"dma=1", true, 0x15},
        {"intr=0", true, 0x15},     {"bidir=0", true, 0x15}, {"stale=4", true, 0x74},
        {"byte_ns=1000", false, 0},
        {"io_ns=10", false, 0},     {"corrupt=0.5", false, 0}, {"seed=9", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        const std::string cable = simtest::cable_name();
        Port b("cable=" + cable);  // keeps the cable while A is away
        Port a("cable=" + cable);
        ASSERT_EQ(machine_end(a.machine()), 1);
        a.out(ECP_REG_ECR, 0x34);
        a.out(ECP_REG_DCR, 0x2A);  // reverse, nAutoFd low, nInit low, nSelectIn low
        a.unplug();
        a.plug("cable=" + cable + "," + c.settings);
        ASSERT_TRUE(a.machine()) << a.error();
        ASSERT_EQ(machine_end(a.machine()), 1);
        Port& p = a;
        std::uint16_t base = a.config().base;
        std::uint8_t dcr = io_read(p.machine(), static_cast<std::uint16_t>(base + ECP_REG_DCR));
        std::uint8_t ecr = io_read(p.machine(), static_cast<std::uint16_t>(base + ECP_REG_ECR));
        if (c.fresh) {
            EXPECT_EQ(dcr, 0x0C) << "powered on afresh";
            EXPECT_EQ(ecr, c.ecr);
            EXPECT_EQ(b.dsr() & 0xF8, ECP_DSR_NACK | ECP_DSR_PERROR | ECP_DSR_SELECT) << "the peer sees power-on lines";
        } else {
            EXPECT_EQ(dcr, 0x2A) << "the port as it was left";
            EXPECT_EQ(ecr, 0x35);
        }
    }
}

TEST(SimCable, ObjectIsReadableAndWritableByItsOwnerOnly) {
    // Catches a cable other users could read (their program would see the transfer) or write (and spoil it).
    const std::string cable = simtest::cable_name();
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        mode_t before = umask(mask);
        Port a("cable=" + cable);
        umask(before);
        ASSERT_TRUE(a.machine()) << a.error();
        struct stat st;
        ASSERT_EQ(stat(simtest::shm_path(cable).c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        a.unplug();
    }
    // An object of ours that something opened up to others is made private again.
    int fd = shm_open(cable_object_name(cable).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(fchmod(fd, 0666), 0);
    close(fd);
    Port a("cable=" + cable);
    ASSERT_TRUE(a.machine()) << a.error();
    struct stat st;
    ASSERT_EQ(stat(simtest::shm_path(cable).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Runs `body` in a child as an unprivileged user; its exit status comes back
// (0 when all was as expected, another value naming what was not).
int as_unprivileged(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SimCable, AnotherUserCannotOpenTheCable) {
    // Catches a cable object another user's program can open, read, spoil or plug into.
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to become another user (nobody, 65534)";
    const std::string cable = simtest::cable_name();
    Port a("cable=" + cable);
    ASSERT_TRUE(a.machine()) << a.error();
    const std::string name = cable_object_name(cable);
    int result = as_unprivileged([&] {
        if (getuid() == 0) return 1;
        for (int flags : {O_RDWR, O_RDONLY})
            if (int fd = shm_open(name.c_str(), flags, 0); fd >= 0 || errno != EACCES) return 2;
        Settings s;
        std::string error;
        if (!parse_settings("cable=" + cable, s, error)) return 3;
        if (plug_in(s, error) != nullptr) return 4;
        if (error.find(cable) == std::string::npos) return 5;
        return 0;
    });
    EXPECT_EQ(result, 0) << "1 still root, 2 object opened, 3 settings, 4 plugged in, 5 message without the cable";
    EXPECT_TRUE(exists(cable));
    Port b("cable=" + cable);
    EXPECT_EQ(machine_end(b.machine()), 1) << "the other user took no end";
}

TEST(SimCable, ACableOfAnotherUserIsRefused) {
    // Catches a program plugging into a cable someone else prepared (they could watch or drive our port).
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give an object to another user";
    const std::string cable = simtest::cable_name();
    CableCleanup cleanup(cable);
    int fd = shm_open(cable_object_name(cable).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0) << std::strerror(errno);
    close(fd);
    Port a;
    EXPECT_FALSE(a.plug("cable=" + cable));
    EXPECT_NE(a.error().find("another user"), std::string::npos) << a.error();
    EXPECT_NE(a.error().find(cable), std::string::npos) << a.error();
}

TEST(SimCable, AnUnprivilegedUserWithAStrictUmaskStillGetsBothEnds) {
    // Catches a cable born without the owner's write bit (umask 0277): the user's second program could not open it.
    const std::string cable = simtest::cable_name();
    CableCleanup cleanup(cable);
    int result = as_unprivileged([&] {
        umask(0277);
        Settings s;
        std::string error;
        if (!parse_settings("cable=" + cable, s, error)) return 1;
        Machine* a = plug_in(s, error);
        if (!a) return 2;
        Machine* b = plug_in(s, error);  // the second program of the same user
        if (!b) return 3;
        struct stat st;
        if (stat(simtest::shm_path(cable).c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) return 4;
        discard(b);
        discard(a);
        return exists(cable) ? 5 : 0;
    });
    EXPECT_EQ(result, 0) << "2 first refused, 3 second refused, 4 mode not 0600, 5 not removed";
}

TEST(SimCable, ObjectIsRemovedWhenNoProgramIsPluggedIn) {
    // Catches cable objects left in /dev/shm after every program has gone (they pile up, and hold old state).
    const std::string cable = simtest::cable_name();
    EXPECT_FALSE(exists(cable));
    {
        Port a("cable=" + cable);
        EXPECT_TRUE(exists(cable));
    }
    EXPECT_FALSE(exists(cable)) << "a lone program leaving";
    Port a("cable=" + cable), b("cable=" + cable), c;
    EXPECT_FALSE(c.plug("cable=" + cable));
    EXPECT_TRUE(exists(cable)) << "a refused third removes nothing";
    a.unplug();
    EXPECT_TRUE(exists(cable)) << "B is still plugged in";
    b.unplug();
    EXPECT_FALSE(exists(cable)) << "both gone";
    // Leaving by the Ctrl-C way (PS/2 first) removes it as well.
    Port d("cable=" + cable);
    unplug(d.machine(), true);
    EXPECT_FALSE(exists(cable));
    // The last one out when its peer was killed.
    Port e("cable=" + cable);
    ChildMachine child;
    ASSERT_TRUE(child.start("cable=" + cable)) << child.error();
    child.kill_now();
    EXPECT_TRUE(exists(cable));
    e.unplug();
    EXPECT_FALSE(exists(cable)) << "the killed peer holds nothing";
}

TEST(SimCable, AnObservedCableOutlivesItsProgramsUntilTheObserverLetsGo) {
    // Catches a test runner's world started afresh by the first program in
    // (its seed and barrier lost), or removed by the last one out.
    const std::string cable = simtest::cable_name();
    CableCleanup cleanup(cable);
    std::string error;
    WorldObserver* observer = observe_world(cable, 21, 0, error);
    ASSERT_NE(observer, nullptr) << error;
    EXPECT_TRUE(exists(cable));
    EXPECT_EQ(observe_world(cable, 21, 0, error), nullptr) << "a second observer of the same cable";
    EXPECT_FALSE(remove_cable(cable, error)) << "the cable tool removed a cable a runner holds";
    World& world = observed_world(observer);
    const pid_t child = fork();
    if (child == 0) {
        Machine* m = plug_in(simtest::settings("cable=" + cable + ",clock=virtual,world=99"), error);
        if (m == nullptr) _exit(3);
        discard(m);
        _exit(0);
    }
    ASSERT_EQ(world_await_rest(world, 1, 30'000), WorldState::at_rest);
    WorldView view;
    ASSERT_TRUE(world_view(world, view));
    EXPECT_EQ(view.seed, 21u) << "the program's world=99 made the world afresh";
    EXPECT_EQ(view.barrier_ns, 0u);
    EXPECT_EQ(view.end[0].pid, child);
    world_resume(world, kWorldNever);
    EXPECT_EQ(test_support::wait_child(child), 0);
    EXPECT_TRUE(exists(cable)) << "the last program out removed the observed cable";
    close_observer(observer);
    EXPECT_FALSE(exists(cable)) << "left behind when the observer let go";
}

TEST(SimCable, ACableWhoseProgramsAllDiedStartsAfresh) {
    // Catches a new program finding the ports of programs long dead (a "stale" link nobody set up).
    const std::string cable = simtest::cable_name();
    CableCleanup cleanup(cable);
    ChildMachine first, second;
    ASSERT_TRUE(first.start("cable=" + cable, [](Machine* m, std::uint16_t base) {
        io_out(m, base, ECP_REG_ECR, 0x34);
        io_out(m, base, ECP_REG_DCR, 0x2B);
        io_out(m, base, ECP_REG_ECR, 0x74);
    })) << first.error();
    ASSERT_TRUE(second.start("cable=" + cable, [](Machine* m, std::uint16_t base) {
        io_out(m, base, ECP_REG_ECR, 0x34);
        io_out(m, base, ECP_REG_DCR, 0x00);
        io_out(m, base, ECP_REG_ECR, 0x74);
        for (int i = 0; i < 20; ++i) io_out(m, base, ECP_REG_FIFO, static_cast<std::uint8_t>(i));
    })) << second.error();
    ASSERT_EQ(first.end(), 0);
    ASSERT_EQ(second.end(), 1);
    first.kill_now();
    second.kill_now();
    ASSERT_TRUE(exists(cable)) << "nobody unplugged: the object is still there";
    Port a("cable=" + cable);
    ASSERT_TRUE(a.machine()) << a.error();
    EXPECT_EQ(machine_end(a.machine()), 0);
    EXPECT_EQ(a.dcr(), 0x0C) << "powered on";
    EXPECT_EQ(a.ecr(), 0x15);
    EXPECT_EQ(a.dsr() & 0xF8, 0x78) << "open inputs: no machine on the other end of the new cable";
    Port b("cable=" + cable);
    ASSERT_TRUE(b.machine()) << b.error();
    EXPECT_EQ(machine_end(b.machine()), 1);
    EXPECT_EQ(b.dcr(), 0x0C);
    EXPECT_EQ(b.ecr(), 0x15);
    b.enter_ecp(true);
    a.enter_ecp(false);
    EXPECT_TRUE(b.empty()) << "none of the dead program's bytes";
    a.unplug();
    b.unplug();
    EXPECT_FALSE(exists(cable));
}

}  // namespace

namespace {

TEST(SimCable, InspectAndRemoveForTheCableTool) {
    // Catches the cable tool reporting an end as free that a live program holds, or removing a cable in use.
    const std::string cable = simtest::cable_name();
    CableCleanup cleanup(cable);
    EndView ends[2];
    std::string error;
    EXPECT_FALSE(inspect_cable(cable, ends, error)) << "no such cable yet";
    EXPECT_FALSE(remove_cable(cable, error));
    Port a("cable=" + cable + ",fifo=32");
    a.out(ECP_REG_ECR, 0x34);
    a.out(ECP_REG_DCR, 0x08);
    ChildMachine child;
    ASSERT_TRUE(child.start("cable=" + cable)) << child.error();
    ASSERT_TRUE(inspect_cable(cable, ends, error)) << error;
    EXPECT_TRUE(ends[0].plugged);
    EXPECT_TRUE(ends[0].powered);
    EXPECT_EQ(ends[0].pid, static_cast<long>(getpid()));
    EXPECT_EQ(ends[0].dcr, 0x08);
    EXPECT_EQ(ends[0].ecr, 0x35);
    EXPECT_EQ(ends[0].fifo, 32);
    EXPECT_EQ(ends[0].pins, PIN_NSTROBE | PIN_NAUTOFD) << "nInit low, nSelectIn low";
    EXPECT_TRUE(ends[1].plugged);
    EXPECT_EQ(ends[1].ecr, 0x15);
    EXPECT_EQ(ends[0].in_pins, ends[1].pins) << "A's inputs are B's outputs";
    EXPECT_EQ(ends[1].in_pins, ends[0].pins);
    EXPECT_FALSE(remove_cable(cable, error));
    EXPECT_NE(error.find("in use (end A by process " + std::to_string(getpid()) + " and end B by process " +
                         std::to_string(child.pid()) + ")"),
              std::string::npos)
        << error;
    EXPECT_TRUE(exists(cable));
    child.kill_now();
    ASSERT_TRUE(inspect_cable(cable, ends, error)) << error;
    EXPECT_FALSE(ends[1].plugged) << "its program died";
    EXPECT_TRUE(ends[1].powered) << "but its port is still there";
    EXPECT_FALSE(remove_cable(cable, error)) << "A is still plugged in";
    EXPECT_EQ(error.find("end B"), std::string::npos) << "B's program is gone: " << error;
    a.unplug();
    EXPECT_FALSE(exists(cable));
    // A cable whose programs all died is removed on request.
    ChildMachine lone;
    ASSERT_TRUE(lone.start("cable=" + cable)) << lone.error();
    lone.kill_now();
    ASSERT_TRUE(exists(cable));
    EXPECT_TRUE(remove_cable(cable, error)) << error;
    EXPECT_FALSE(exists(cable));
}

TEST(SimCable, InspectShowsFifoLevelsBytesMovedAndFaults) {
    // Catches the cable tool miscounting what crossed, what landed, and the faults injected on the way.
    struct Case {
        const char* receiver;  // PECP_SIM of the receiving machine
        int sent;              // bytes the sender writes
        std::uint64_t received, corrupted, dropped, strays;
    };
    const Case cases[] = {
        {"", 10, 10, 0, 0, 0},
        {"corrupt=1", 10, 10, 10, 0, 0},
        {"drop=1", 10, 0, 0, 10, 0},
        {"stray=1", 4, 8, 0, 0, 4},  // a stray ahead of each byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.receiver);
        const std::string cable = simtest::cable_name();
        Port a("cable=" + cable), b("cable=" + cable + (*c.receiver ? "," : "") + c.receiver);
        ASSERT_TRUE(a.machine() && b.machine());
        b.enter_ecp(true);
        a.enter_ecp(false);
        for (int i = 0; i < c.sent; ++i) a.put(static_cast<std::uint8_t>(i));
        b.ecr();  // a faulty link moves bytes when its receiver looks
        EndView ends[2];
        std::string error;
        ASSERT_TRUE(inspect_cable(cable, ends, error)) << error;
        EXPECT_EQ(ends[0].sent, static_cast<std::uint64_t>(c.sent));
        EXPECT_EQ(ends[0].received, 0u);
        EXPECT_FALSE(ends[0].reverse);
        EXPECT_EQ(ends[0].fifo_level, 0) << "everything crossed";
        EXPECT_EQ(ends[0].ecr, 0x75) << "ECP mode, FIFO empty";
        EXPECT_TRUE(ends[1].reverse);
        EXPECT_EQ(ends[1].sent, 0u);
        EXPECT_EQ(ends[1].received, c.received);
        EXPECT_EQ(ends[1].fifo_level, static_cast<int>(c.received));
        EXPECT_EQ(ends[1].corrupted, c.corrupted);
        EXPECT_EQ(ends[1].dropped, c.dropped);
        EXPECT_EQ(ends[1].strays, c.strays);
        EXPECT_EQ(ends[0].corrupted + ends[0].dropped + ends[0].strays, 0u) << "no faults towards A";
        EXPECT_EQ(ends[1].ecr & (ECP_ECR_EMPTY | ECP_ECR_FULL), c.received ? 0 : ECP_ECR_EMPTY);
        // Looking took nothing: B reads every byte that landed.
        std::uint64_t read = 0;
        while (!b.empty() && read < 100) b.get(), ++read;
        EXPECT_EQ(read, c.received);
    }
}

TEST(SimCable, ListNamesThisUsersCables) {
    // Catches the cable tool missing a cable, or listing one that is gone.
    const std::string cable = simtest::cable_name();
    auto listed = [&] {
        const auto names = list_cables();
        return std::find(names.begin(), names.end(), cable) != names.end();
    };
    EXPECT_FALSE(listed());
    {
        Port a("cable=" + cable);
        ASSERT_TRUE(a.machine());
        EXPECT_TRUE(listed());
    }
    EXPECT_FALSE(listed());
    const auto names = list_cables();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

}  // namespace

namespace {

sim::Machine* g_stopped_machine = nullptr;

void unplug_and_exit(int signal_number) {
    sim::unplug(g_stopped_machine, true);
    _exit(128 + signal_number);
}

TEST(SimCable, ProgramStoppedInsideTheCableLockDoesNotHangThePeer) {
    // Catches the Ctrl-C way out (unplug from a signal handler) leaving the
    // cable's lock held for ever when the signal came while the program was
    // inside it: the other program's next mode change would hang.
    const std::string cable = simtest::cable_name();
    CableCleanup cleanup(cable);
    Port a("cable=" + cable);
    ASSERT_TRUE(a.machine()) << a.error();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        Port b("cable=" + cable);
        g_stopped_machine = b.machine();
        signal(SIGTERM, unplug_and_exit);
        sim::cable_lock(b.machine()->cable);  // as in the middle of a mode switch
        char c = 'y';
        if (write(ready[1], &c, 1) != 1) _exit(3);
        for (;;) pause();
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    // The peer's mode change takes the lock; a hang would show as SIGALRM.
    pid_t peer = fork();
    if (peer == 0) {
        alarm(5);
        a.mode(ECP_MODE_PS2);
        a.mode(ECP_MODE_ECP);
        _exit(0);
    }
    waitpid(peer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the peer hung on the cable's lock";
    EXPECT_EQ(a.ecr() >> 5, ECP_MODE_ECP);
}

}  // namespace
