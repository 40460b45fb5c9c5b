// Landing received files beneath the receiving directory: catches a path
// led out of it by a symbolic link (in the middle or at the end) or by "..",
// a directory created on the way of a refused path, a replacement or a part
// put over a directory or a read-only file, a temporary file a signal leaves
// behind or a part it takes away, a part that is grown instead of cut or
// shares its name with another file's, zeros written to disk instead of a
// hole, a sparse file short of its size, and a time clamped or cut to the
// second reported as set.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/internal.h"
#include "platform/platform.h"
#include "tests/platform/scratch.h"

namespace {

namespace fs = std::filesystem;

void make_file(const std::string& p, const std::string& bytes, mode_t mode = 0644) {
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
}

std::string slurp(const std::string& p) {
    const int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return "<absent>";
    std::string bytes;
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    return bytes;
}

mode_t disk_mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Writes `bytes` through a stream and closes it.
void write_and_close(plat_file* f, const std::string& bytes) {
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(plat_write(f, bytes.data(), bytes.size()), bytes.size());
    EXPECT_EQ(plat_close(f), 0);
}

std::string read_and_close(plat_file* f) {
    if (f == nullptr) return "<refused>";
    std::string bytes(1 << 16, '\0');
    bytes.resize(plat_read(f, bytes.data(), bytes.size()));
    EXPECT_EQ(plat_close(f), 0);
    return bytes;
}

// A receiving directory, the current one while a test runs, and beside it
// a directory outside that links inside point to: "evil" to it, "real/hop"
// to it, and a file "file.txt" that is no directory.
class PlatformLanding : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.made());
        outside_ = scratch_.path("outside");
        recv_ = scratch_.path("recv");
        ASSERT_EQ(mkdir(outside_.c_str(), 0777), 0);
        ASSERT_EQ(chmod(outside_.c_str(), 0777), 0);  // nobody could write there: only the walk stops it
        make_file(outside_ + "/secret", "outside");
        ASSERT_EQ(mkdir(recv_.c_str(), 0777), 0);
        ASSERT_EQ(chmod(recv_.c_str(), 0777), 0);
        ASSERT_EQ(symlink(outside_.c_str(), (recv_ + "/evil").c_str()), 0);
        ASSERT_EQ(mkdir((recv_ + "/real").c_str(), 0755), 0);
        ASSERT_EQ(symlink("../../outside", (recv_ + "/real/hop").c_str()), 0);
        make_file(recv_ + "/file.txt", "in the way");
        cwd_ = open(".", O_PATH | O_DIRECTORY);
        ASSERT_EQ(chdir(recv_.c_str()), 0);
    }
    void TearDown() override {
        plat_land_close(&at_);
        EXPECT_EQ(fchdir(cwd_), 0);
        close(cwd_);
    }
    // Every path of the scratch tree, links not followed.
    std::set<std::string> snapshot() const {
        std::set<std::string> paths;
        for (const auto& e : fs::recursive_directory_iterator(scratch_.path()))
            paths.insert(e.path().string().substr(scratch_.path().size()));
        return paths;
    }
    std::string in(const std::string& below) const { return recv_ + "/" + below; }

    plat_test::Scratch scratch_;
    std::string outside_;
    std::string recv_;
    int cwd_ = -1;
    plat_landing at_;
};

// Paths that must not land, with and without making directories: nothing
// is created anywhere, inside or out, and the landing is left closed.
TEST_F(PlatformLanding, RefusalsCreateNothing) {
    const std::set<std::string> before = snapshot();
    std::string too_long;
    while (too_long.size() <= PLAT_TREE_PATH_MAX) too_long += std::string(99, 'p') + "/";
    too_long += "f";
    const std::string refused[] = {
        "evil/x.bin",                     // a link to outside as a directory
        "evil/new/x.bin",                 // and below it, missing
        "real/hop/x.bin",                 // a link in the middle
        "real/hop/new/x.bin",
        "file.txt/x.bin",                 // a file in the way
        "..", "../x.bin", "real/../../x.bin", "real/..",
        ".", "./x.bin", "real/./x.bin",
        "", "real//x.bin", "real/", "/x.bin", "//x.bin",
        "/" + outside_ + "/x.bin",
        "new/" + std::string(256, 'n') + "/x.bin",  // a component of 256 bytes
        "new/" + std::string(256, 'n'),
        too_long,                         // past 4095 bytes
    };
    for (const std::string& path : refused)
        for (bool make : {false, true}) {
            SCOPED_TRACE(testing::Message() << '"' << path.substr(0, 60) << "\" make_dirs " << make);
            EXPECT_EQ(plat_land(path.c_str(), make, &at_), -1);
            EXPECT_EQ(at_.dir, -1);
        }
    EXPECT_EQ(plat_land("missing/x.bin", false, &at_), -1);
    EXPECT_EQ(plat_land(nullptr, true, &at_), -1);
    EXPECT_EQ(plat_land("x", true, nullptr), -1);
    EXPECT_EQ(snapshot(), before);
}

// A link as the entry itself: the landing resolves, and then nothing
// reads through it, makes a directory of it, or changes what it points to.
TEST_F(PlatformLanding, LinkAsTheEntryIsNeverFollowed) {
    ASSERT_EQ(symlink((outside_ + "/secret").c_str(), "to-secret"), 0);
    const std::set<std::string> before = snapshot();
    struct stat secret_before;
    ASSERT_EQ(stat((outside_ + "/secret").c_str(), &secret_before), 0);
    char buffer[PLAT_STREAM_BUFFER];
    for (const char* name : {"evil", "to-secret", "real/hop"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(plat_land(name, false, &at_), 0);
        plat_file_info info{};
        ASSERT_EQ(plat_land_query(at_, &info), 0);
        EXPECT_EQ(info.kind, plat_kind::symlink);
        EXPECT_EQ(plat_land_open_read(at_, buffer, sizeof buffer), nullptr);
        EXPECT_EQ(plat_land_make_dir(at_), -1);
        EXPECT_EQ(plat_land_set_mode(at_, 0x100), -1);
        (void)plat_land_set_times(at_, 0, 0);  // the link's own times, if any
        EXPECT_EQ(plat_land_part_size(at_), -1);
    }
    EXPECT_EQ(snapshot(), before);
    struct stat secret;
    ASSERT_EQ(stat((outside_ + "/secret").c_str(), &secret), 0);
    EXPECT_EQ(secret.st_mode, secret_before.st_mode);
    EXPECT_EQ(secret.st_mtim.tv_sec, secret_before.st_mtim.tv_sec);
    EXPECT_EQ(secret.st_mtim.tv_nsec, secret_before.st_mtim.tv_nsec);

    // A replacement takes the link's place, never writes through it.
    ASSERT_EQ(plat_land("to-secret", false, &at_), 0);
    write_and_close(plat_land_open_replacement(&at_, buffer, sizeof buffer), "received");
    ASSERT_EQ(plat_land_replace(&at_), 0);
    EXPECT_EQ(slurp(in("to-secret")), "received");
    EXPECT_EQ(slurp(outside_ + "/secret"), "outside");
}

// Missing directories are made on the way when asked, with the bits a new
// directory gets, and only then; a 255-byte component and a 4095-byte path
// are the longest that land.
TEST_F(PlatformLanding, MakesMissingDirectoriesWhenAsked) {
    const mode_t mask = umask(022);
    EXPECT_EQ(plat_land("new/sub/f.bin", false, &at_), -1);
    EXPECT_EQ(slurp(in("new")), "<absent>");
    ASSERT_EQ(plat_land("new/sub/deeper/f.bin", true, &at_), 0);
    umask(mask);
    EXPECT_EQ(disk_mode(in("new/sub/deeper")), 0755u);
    EXPECT_STREQ(at_.name, "f.bin");
    char buffer[PLAT_STREAM_BUFFER];
    write_and_close(plat_land_open_replacement(&at_, buffer, sizeof buffer), "payload");
    ASSERT_EQ(plat_land_replace(&at_), 0);
    EXPECT_EQ(slurp(in("new/sub/deeper/f.bin")), "payload");
    // Through directories that are there (one of them a link's target's
    // name inside: "real" is a directory, only "real/hop" a link).
    ASSERT_EQ(plat_land("real/f.bin", false, &at_), 0);
    EXPECT_EQ(plat_land_make_dir(at_), 0);
    EXPECT_EQ(plat_land_make_dir(at_), 0) << "a directory already";
    ASSERT_EQ(plat_land("file.txt", false, &at_), 0);
    EXPECT_EQ(plat_land_make_dir(at_), -1) << "a file in the way";

    std::string longest;
    while (longest.size() + 256 <= PLAT_TREE_PATH_MAX) longest += std::string(255, 'L') + "/";
    longest += std::string(PLAT_TREE_PATH_MAX - longest.size(), 'f');
    ASSERT_EQ(longest.size(), PLAT_TREE_PATH_MAX);
    ASSERT_EQ(plat_land(longest.c_str(), true, &at_), 0);
    EXPECT_EQ(plat_land_make_dir(at_), 0);
    EXPECT_EQ(std::strlen(at_.name), PLAT_TREE_PATH_MAX - longest.rfind('/') - 1);
}

// A replacement is written beside the entry and takes its place only when
// put there, starting with the entry's bits; one not put there is removed
// by closing the landing, or by a signal's clean-up, which leaves a part.
TEST_F(PlatformLanding, ReplacementRoundTrip) {
    make_file(in("real/kept.txt"), "old", 0640);
    char buffer[PLAT_STREAM_BUFFER];
    ASSERT_EQ(plat_land("real/kept.txt", false, &at_), 0);
    plat_file* f = plat_land_open_replacement(&at_, buffer, sizeof buffer);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(at_.temp).rfind(".kept.txt.", 0), 0u) << at_.temp;
    EXPECT_EQ(plat_land_open_replacement(&at_, buffer, sizeof buffer), nullptr) << "one at a time";
    write_and_close(f, "new");
    const std::string temp = in(std::string("real/") + at_.temp);
    EXPECT_EQ(disk_mode(temp), 0640u);
    EXPECT_EQ(slurp(in("real/kept.txt")), "old");
    ASSERT_EQ(plat_land_replace(&at_), 0);
    EXPECT_STREQ(at_.temp, "");
    EXPECT_EQ(slurp(in("real/kept.txt")), "new");
    EXPECT_EQ(slurp(temp), "<absent>");
    EXPECT_EQ(plat_land_replace(&at_), -1) << "nothing left to put";

    // Not put in place: closing the landing removes it.
    write_and_close(plat_land_open_replacement(&at_, buffer, sizeof buffer), "half");
    const std::string unplaced = in(std::string("real/") + at_.temp);
    EXPECT_EQ(slurp(unplaced), "half");
    plat_land_close(&at_);
    EXPECT_EQ(slurp(unplaced), "<absent>");

    // A signal's clean-up removes the temporary file, keeps the part.
    ASSERT_EQ(plat_land("real/kept.txt", false, &at_), 0);
    write_and_close(plat_land_open_part_write(at_, 0, buffer, sizeof buffer), "part");
    write_and_close(plat_land_open_replacement(&at_, buffer, sizeof buffer), "half");
    const std::string signalled = in(std::string("real/") + at_.temp);
    plat_detail::remove_unplaced_replacements();
    EXPECT_EQ(slurp(signalled), "<absent>");
    EXPECT_EQ(plat_land_part_size(at_), 4);
    EXPECT_EQ(slurp(in("real/kept.txt")), "new");
    EXPECT_EQ(plat_land_remove_temp(&at_), 0);
}

// What may not be replaced, by a temporary file or a part: a directory and
// a file whose owner-write bit is clear (for root too); neither changes, and
// no temporary file stays.
TEST_F(PlatformLanding, ReplacementAndPartRefusals) {
    struct Case {
        const char* name;
        mode_t mode;  // 0: a directory
        bool refused;
    };
    const Case cases[] = {
        {"dir", 0, true}, {"ro", 0444, true}, {"ro-others-write", 0466, true}, {"rw", 0644, false},
        {"write-only", 0200, false},
    };
    char buffer[PLAT_STREAM_BUFFER];
    for (const Case& c : cases)
        for (bool by_part : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (by_part ? " by part" : " by replacement"));
            const std::string entry = in(std::string("real/") + c.name);
            if (c.mode == 0) ASSERT_EQ(mkdir(entry.c_str(), 0755), 0);
            else make_file(entry, "old", c.mode);
            ASSERT_EQ(plat_land((std::string("real/") + c.name).c_str(), false, &at_), 0);
            if (by_part) {
                write_and_close(plat_land_open_part_write(at_, 0, buffer, sizeof buffer), "new");
                EXPECT_EQ(plat_land_part_replace(at_), c.refused ? -1 : 0);
                EXPECT_EQ(plat_land_part_size(at_), c.refused ? 3 : -1) << "a refused part stays";
                EXPECT_EQ(plat_land_remove_part(at_), 0);
            } else {
                plat_file* f = plat_land_open_replacement(&at_, buffer, sizeof buffer);
                EXPECT_EQ(f == nullptr, c.refused);
                if (f != nullptr) {
                    write_and_close(f, "new");
                    EXPECT_EQ(plat_land_replace(&at_), 0);
                }
            }
            if (c.mode != 0) {
                EXPECT_EQ(disk_mode(entry), c.mode) << "the entry's bits stay";
                ASSERT_EQ(chmod(entry.c_str(), 0644), 0);  // to read it back as any user
                EXPECT_EQ(slurp(entry), c.refused ? "old" : "new");
            }
            plat_land_close(&at_);
            fs::remove_all(entry);
        }
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(in("real"))) left.insert(e.path().filename());
    EXPECT_EQ(left, std::set<std::string>{"hop"}) << "nothing left behind";
}

// A file this user may not write is refused for a replacement and a part
// alike (as nobody: root may write anything).
TEST_F(PlatformLanding, RefusesAFileThisUserMayNotWrite) {
    passwd* nobody = plat_test::nobody();
    if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
    make_file(in("roots"), "old", 0644);  // root's, which nobody may not write
    make_file(in("theirs"), "old", 0644);
    ASSERT_EQ(chown(in("theirs").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_TRUE(plat_test::as_nobody([] {
        char buffer[PLAT_STREAM_BUFFER];
        plat_landing at;
        bool ok = plat_land("roots", false, &at) == 0 &&
                  plat_land_open_replacement(&at, buffer, sizeof buffer) == nullptr;
        plat_file* part = plat_land_open_part_write(at, 0, buffer, sizeof buffer);
        ok = ok && part != nullptr && plat_close(part) == 0 && plat_land_part_replace(at) == -1 &&
             plat_land_remove_part(at) == 0;
        ok = ok && plat_land("theirs", false, &at) == 0;
        plat_file* f = plat_land_open_replacement(&at, buffer, sizeof buffer);
        ok = ok && f != nullptr && plat_write(f, "new", 3) == 3 && plat_close(f) == 0 && plat_land_replace(&at) == 0;
        plat_land_close(&at);
        return ok;
    }));
    EXPECT_EQ(slurp(in("roots")), "old");
    EXPECT_EQ(slurp(in("theirs")), "new");
    EXPECT_EQ(slurp(in(".roots.qrvl-part")), "<absent>");
}

// A part lives beside the entry under its hidden name, survives, is cut to
// what was verified (never grown), and takes the entry's place with the
// entry's bits.
TEST_F(PlatformLanding, PartRoundTrip) {
    char buffer[PLAT_STREAM_BUFFER];
    ASSERT_EQ(plat_land("real/f.bin", false, &at_), 0);
    EXPECT_EQ(plat_land_part_size(at_), -1);
    EXPECT_EQ(plat_land_remove_part(at_), 0) << "none to remove";
    EXPECT_EQ(plat_land_open_part_read(at_, buffer, sizeof buffer), nullptr);
    write_and_close(plat_land_open_part_write(at_, 0, buffer, sizeof buffer), "hello world");
    EXPECT_EQ(slurp(in("real/.f.bin.qrvl-part")), "hello world");
    EXPECT_EQ(slurp(in("real/f.bin")), "<absent>");
    plat_land_close(&at_);
    ASSERT_EQ(plat_land("real/f.bin", false, &at_), 0);
    EXPECT_EQ(plat_land_part_size(at_), 11) << "a part outlives its landing";
    write_and_close(plat_land_open_part_write(at_, 5, buffer, sizeof buffer), "!");
    EXPECT_EQ(read_and_close(plat_land_open_part_read(at_, buffer, sizeof buffer)), "hello!");
    EXPECT_EQ(plat_land_open_part_write(at_, 7, buffer, sizeof buffer), nullptr) << "never grown";
    EXPECT_EQ(plat_land_open_part_write(at_, -1, buffer, sizeof buffer), nullptr);
    EXPECT_EQ(plat_land_part_size(at_), 6);

    make_file(in("real/f.bin"), "earlier", 0640);
    ASSERT_EQ(plat_land_part_replace(at_), 0);
    EXPECT_EQ(slurp(in("real/f.bin")), "hello!");
    EXPECT_EQ(disk_mode(in("real/f.bin")), 0640u);
    EXPECT_EQ(plat_land_part_size(at_), -1);
    EXPECT_EQ(plat_land_part_replace(at_), -1) << "no part";

    // A part that is no regular file is no part.
    ASSERT_EQ(mkfifo(in("real/.f.bin.qrvl-part").c_str(), 0644), 0);
    EXPECT_EQ(plat_land_part_size(at_), -1);
    EXPECT_EQ(plat_land_open_part_read(at_, buffer, sizeof buffer), nullptr);
    EXPECT_EQ(plat_land_open_part_write(at_, 0, buffer, sizeof buffer), nullptr);
    ASSERT_EQ(unlink(in("real/.f.bin.qrvl-part").c_str()), 0);
    ASSERT_EQ(symlink((outside_ + "/secret").c_str(), in("real/.f.bin.qrvl-part").c_str()), 0);
    EXPECT_EQ(plat_land_part_size(at_), -1);
    EXPECT_EQ(plat_land_open_part_write(at_, 0, buffer, sizeof buffer), nullptr);
    EXPECT_EQ(slurp(outside_ + "/secret"), "outside");
}

// Names too long for ".NAME.qrvl-part" get a shortened part name of 255
// bytes, its own for each name even when two share their first 243 bytes.
TEST_F(PlatformLanding, LongNamesGetPartsOfTheirOwn) {
    char buffer[PLAT_STREAM_BUFFER];
    const std::string common(243, 'n');
    const std::string names[] = {common, common + "a", common + "b", common + std::string(12, 'c')};
    for (const std::string& name : names) {
        ASSERT_EQ(plat_land(name.c_str(), false, &at_), 0) << name.size();
        write_and_close(plat_land_open_part_write(at_, 0, buffer, sizeof buffer), name);
    }
    std::set<std::string> parts;
    for (const auto& e : fs::directory_iterator(recv_)) {
        const std::string n = e.path().filename();
        if (n.size() > 10 && n.compare(n.size() - 10, 10, ".qrvl-part") == 0) parts.insert(n);
    }
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts.count("." + common + ".qrvl-part"), 1u) << "a name that fits keeps its whole form";
    for (const std::string& p : parts) {
        if (p.size() != 255) continue;
        EXPECT_EQ(p.substr(0, 228), "." + common.substr(0, 227));
        EXPECT_EQ(p[228], '~');
        EXPECT_EQ(p.substr(229, 16).find_first_not_of("0123456789abcdef"), std::string::npos) << p.substr(229);
    }
    for (const std::string& name : names) {
        ASSERT_EQ(plat_land(name.c_str(), false, &at_), 0);
        EXPECT_EQ(read_and_close(plat_land_open_part_read(at_, buffer, sizeof buffer)), name);
        ASSERT_EQ(plat_land_part_replace(at_), 0);
        EXPECT_EQ(slurp(in(name)), name);
    }
}

// Zeros skipped become a hole: a file past 2 GiB, most of it zeros, takes
// almost no disk, has its whole size (also when it ends in zeros) and reads
// back as written.
TEST_F(PlatformLanding, SkippedZerosLeaveASparseFileOfTheRightSize) {
    char buffer[PLAT_STREAM_BUFFER];
    constexpr std::int64_t kGap = std::int64_t{1} << 30;
    struct Case {
        const char* name;
        bool by_part;
    };
    for (const Case c : {Case{"sparse.bin", false}, Case{"resumed.bin", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(plat_land(c.name, false, &at_), 0);
        plat_file* f = c.by_part ? plat_land_open_part_write(at_, 0, buffer, sizeof buffer)
                                 : plat_land_open_replacement(&at_, buffer, sizeof buffer);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(plat_write(f, "head", 4), 4u);
        EXPECT_EQ(plat_skip_zeros(f, kGap), 0);
        EXPECT_EQ(plat_write(f, "mid", 3), 3u);
        EXPECT_EQ(plat_skip_zeros(f, 0), 0);
        EXPECT_EQ(plat_skip_zeros(f, kGap), 0);
        EXPECT_EQ(plat_skip_zeros(f, -1), -1);
        EXPECT_EQ(plat_close(f), 0);
        ASSERT_EQ(c.by_part ? plat_land_part_replace(at_) : plat_land_replace(&at_), 0);
        struct stat st;
        ASSERT_EQ(stat(in(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 2 * kGap + 7);
        EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the zeros were written";
        const int fd = open(in(c.name).c_str(), O_RDONLY);
        char back[8] = {};
        EXPECT_EQ(pread(fd, back, 7, 0), 7);
        EXPECT_EQ(std::string(back, 7), std::string("head\0\0\0", 7));
        EXPECT_EQ(pread(fd, back, 5, kGap + 2), 5);
        EXPECT_EQ(std::string(back, 5), std::string("\0\0mid\0", 5));
        EXPECT_EQ(pread(fd, back, 8, 2 * kGap + 6), 1);
        EXPECT_EQ(back[0], '\0');
        close(fd);
    }
    EXPECT_EQ(plat_skip_zeros(nullptr, 1), -1);
}

// The mode word's owner-write bit alone decides, as for plat_file_set_mode.
TEST_F(PlatformLanding, ReadOnlySetAndCleared) {
    make_file(in("target"), "x", 0764);
    ASSERT_EQ(plat_land("target", false, &at_), 0);
    ASSERT_EQ(plat_land_set_mode(at_, 0x100), 0);
    EXPECT_EQ(disk_mode(in("target")), 0544u);
    ASSERT_EQ(plat_land_set_mode(at_, 0x180), 0);
    EXPECT_EQ(disk_mode(in("target")), 0744u);
    ASSERT_EQ(plat_land_set_mode(at_, 0x1FF & ~0x80u), 0);
    EXPECT_EQ(disk_mode(in("target")), 0544u);
    ASSERT_EQ(plat_land("absent", false, &at_), 0);
    EXPECT_EQ(plat_land_set_mode(at_, 0x180), -1);
}

// Times before 1901 and after 2038 to the nanosecond, on a file system
// that holds them (tmpfs); on any other (here the scratch's own), a time it
// cannot hold is never reported as set.
TEST_F(PlatformLanding, TimesToTheNanosecond) {
    plat_test::Scratch shm("/dev/shm");
    ASSERT_TRUE(shm.made());
    ASSERT_EQ(chdir(shm.path().c_str()), 0);
    make_file(shm.path("dated"), "x", 0444);  // read-only: a receiver sets the time after the mode
    struct Case {
        std::int64_t mtime;
        std::uint32_t ns;
    };
    const Case cases[] = {
        {-2'208'988'800, 0},            // 1900-01-01
        {4'102'444'800, 123'456'789},   // 2100-01-01
        {-1, 999'999'999},              // the last nanosecond of 1969
        {0, 1},
        {2'147'483'648, 500'000'000},   // one second past 32 bits
    };
    ASSERT_EQ(plat_land("dated", false, &at_), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mtime);
        ASSERT_EQ(plat_land_set_times(at_, c.mtime, c.ns), 0);
        plat_file_info info{};
        ASSERT_EQ(plat_land_query(at_, &info), 0);
        EXPECT_EQ(info.mtime, c.mtime);
        EXPECT_EQ(info.mtime_ns, c.ns);
        struct stat st;
        ASSERT_EQ(stat(shm.path("dated").c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, c.mtime);
    }
    EXPECT_EQ(plat_land_set_times(at_, 0, 1'000'000'000), -1);
    ASSERT_EQ(plat_land("absent", false, &at_), 0);
    EXPECT_EQ(plat_land_set_times(at_, 0, 0), -1);

    ASSERT_EQ(chdir(recv_.c_str()), 0);
    make_file(in("dated"), "x");
    ASSERT_EQ(plat_land("dated", false, &at_), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mtime);
        const int set = plat_land_set_times(at_, c.mtime, c.ns);
        plat_file_info info{};
        ASSERT_EQ(plat_land_query(at_, &info), 0);
        EXPECT_EQ(set == 0, info.mtime == c.mtime);
    }
}

}  // namespace
