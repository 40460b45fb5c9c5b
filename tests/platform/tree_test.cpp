// Status and tree walks as a sender of a directory takes them: catches a
// link followed (into a tree outside, or as a file), a FIFO that blocks an
// open, times cut to the second or to 32 bits, names in the locale's order
// rather than their bytes', a directory visited before its contents, a walk
// that runs out of descriptors on a deep tree or stops at 259 bytes, an
// unreadable directory dropped, and a path past the kernel's limit let by.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "tests/platform/scratch.h"

namespace {

void make_file(const std::string& p, const std::string& bytes) {
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// `levels` directories named `name`, one in the other, below `top`;
// made by descriptors, closed as they go, since the path soon grows past
// what a path call takes. The path of the deepest below `top`.
std::string make_chain(const std::string& top, const std::string& name, int levels) {
    int dir = open(top.c_str(), O_PATH | O_DIRECTORY);
    std::string below;
    for (int i = 0; i < levels && dir >= 0; ++i) {
        EXPECT_EQ(mkdirat(dir, name.c_str(), 0755), 0);
        const int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY);
        close(dir);
        dir = next;
        below += (below.empty() ? "" : "/") + name;
    }
    EXPECT_GE(dir, 0);
    close(dir);
    return below;
}

TEST(PlatformQuery, KindsLinksAndNanosecondTimes) {
    plat_test::Scratch s;
    ASSERT_TRUE(s.made());
    make_file(s.path("file"), "12345");
    ASSERT_EQ(mkdir(s.path("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("file", s.path("link").c_str()), 0);
    ASSERT_EQ(symlink("absent", s.path("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0644), 0);
    // Past 2038 and before 1970, with nanoseconds: what 32 bits and whole
    // seconds lose.
    const timespec times[2] = {{0, UTIME_OMIT}, {4'102'444'800, 123'456'789}};  // 2100-01-01
    ASSERT_EQ(utimensat(AT_FDCWD, s.path("file").c_str(), times, 0), 0);
    const timespec before[2] = {{0, UTIME_OMIT}, {-1, 999'999'999}};
    ASSERT_EQ(utimensat(AT_FDCWD, s.path("dir").c_str(), before, 0), 0);

    struct Case {
        const char* name;
        bool follow;
        int result;
        plat_kind kind;
    };
    const Case cases[] = {
        {"file", false, 0, plat_kind::file},          {"dir", false, 0, plat_kind::directory},
        {"link", false, 0, plat_kind::symlink},       {"link", true, 0, plat_kind::file},
        {"dangling", false, 0, plat_kind::symlink},   {"dangling", true, -1, plat_kind::file},
        {"fifo", false, 0, plat_kind::other},         {"absent", false, -1, plat_kind::file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " follow " << c.follow);
        plat_file_info info{};
        ASSERT_EQ(plat_file_query(s.path(c.name).c_str(), c.follow, &info), c.result);
        if (c.result != 0) continue;
        EXPECT_EQ(info.kind, c.kind);
        struct stat st;
        ASSERT_EQ((c.follow ? stat : lstat)(s.path(c.name).c_str(), &st), 0);
        EXPECT_EQ(info.mode, st.st_mode);
        EXPECT_EQ(info.size, st.st_size);
        EXPECT_EQ(info.ctime, st.st_ctim.tv_sec);
    }
    plat_file_info info{};
    ASSERT_EQ(plat_file_query(s.path("link").c_str(), true, &info), 0);
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.mtime, 4'102'444'800);
    EXPECT_EQ(info.mtime_ns, 123'456'789u);
    ASSERT_EQ(plat_file_query(s.path("dir").c_str(), false, &info), 0);
    EXPECT_EQ(info.mtime, -1);
    EXPECT_EQ(info.mtime_ns, 999'999'999u);

    // No 260-byte limit, only the kernel's 4095.
    const std::string deep = make_chain(s.path(), std::string(200, 'd'), 3);
    make_file(s.path(deep + "/f"), "x");
    ASSERT_GT(s.path(deep + "/f").size(), 600u);
    EXPECT_EQ(plat_file_query(s.path(deep + "/f").c_str(), false, &info), 0);
    EXPECT_EQ(plat_file_query(std::string(PLAT_TREE_PATH_MAX + 1, 'a').c_str(), false, &info), -1);
    EXPECT_EQ(plat_file_query(nullptr, false, &info), -1);
    EXPECT_EQ(plat_file_query("", false, &info), -1);
}

// Opening a file a tree holds: a link or anything but a regular file is
// refused, and a FIFO with no writer is refused at once, not waited on.
TEST(PlatformQuery, OpenReadNofollowTakesOnlyRegularFiles) {
    plat_test::Scratch s;
    ASSERT_TRUE(s.made());
    make_file(s.path("file"), "payload");
    ASSERT_EQ(symlink("file", s.path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(s.path("dir").c_str(), 0755), 0);
    char buffer[PLAT_STREAM_BUFFER];
    for (const char* name : {"link", "fifo", "dir", "absent"})
        EXPECT_EQ(plat_open_read_nofollow(s.path(name).c_str(), buffer, sizeof buffer), nullptr) << name;
    plat_file* f = plat_open_read_nofollow(s.path("file").c_str(), buffer, sizeof buffer);
    ASSERT_NE(f, nullptr);
    char back[16] = {};
    EXPECT_EQ(plat_read(f, back, sizeof back), 7u);
    EXPECT_STREQ(back, "payload");
    EXPECT_EQ(plat_close(f), 0);
}

struct Seen {
    std::vector<std::pair<std::string, plat_kind>> entries;
    std::vector<std::string> errors;  // relative paths of directories visited with an error
    std::size_t longest = 0;
    std::size_t stop_after = ~std::size_t{0};
};

bool record(const plat_tree_entry& e, void* context) {
    auto* seen = static_cast<Seen*>(context);
    seen->entries.emplace_back(e.relative, e.info.kind);
    if (e.error != 0) seen->errors.emplace_back(e.relative);
    seen->longest = std::max(seen->longest, std::string(e.path).size());
    return seen->entries.size() < seen->stop_after;
}

// A tree of every kind, odd names, a deep chain and a long path: each
// directory's entries in the order of their bytes (uppercase before
// lowercase, UTF-8 last), every directory after its contents, the link
// reported and not followed, the root last with "" as its relative path.
TEST(PlatformWalk, OrderKindsAndDepth) {
    plat_test::Scratch outside;
    plat_test::Scratch s;
    ASSERT_TRUE(s.made() && outside.made());
    make_file(outside.path("secret"), "not part of the tree");
    const std::string root = s.path("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    for (const char* name : {"-lead", "Z.txt", "b.txt", "\xc3\xa9.txt"}) make_file(root + "/" + name, "x");
    ASSERT_EQ(mkdir((root + "/a dir").c_str(), 0755), 0);
    make_file(root + "/a dir/inner", "y");
    ASSERT_EQ(mkdir((root + "/empty").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (root + "/link").c_str()), 0);
    const int kDepth = 1500;  // past the descriptors a process may hold
    ASSERT_EQ(mkdir((root + "/deep").c_str(), 0755), 0);
    const std::string chain = "deep/" + make_chain(root + "/deep", "d", kDepth);
    make_file(root + "/" + chain + "/bottom", "z");
    const std::string long_dir = "long/" + std::string(100, 'a') + "/" + std::string(100, 'b');
    ASSERT_EQ(mkdir((root + "/long").c_str(), 0755), 0);
    make_chain(root + "/long", std::string(100, 'a'), 1);
    make_chain(root + "/long/" + std::string(100, 'a'), std::string(100, 'b'), 1);
    const std::string long_file = long_dir + "/" + std::string(100, 'c') + ".txt";
    make_file(root + "/" + long_file, "w");
    ASSERT_GT(long_file.size(), 259u);

    std::vector<std::pair<std::string, plat_kind>> expected = {
        {"-lead", plat_kind::file}, {"Z.txt", plat_kind::file}, {"a dir/inner", plat_kind::file},
        {"a dir", plat_kind::directory}, {"b.txt", plat_kind::file},
        {chain + "/bottom", plat_kind::file},
    };
    for (std::string d = chain; d != "deep"; d.resize(d.size() - 2)) expected.emplace_back(d, plat_kind::directory);
    expected.insert(expected.end(), {
        {"deep", plat_kind::directory}, {"empty", plat_kind::directory}, {"fifo", plat_kind::other},
        {"link", plat_kind::symlink}, {long_file, plat_kind::file}, {long_dir, plat_kind::directory},
        {"long/" + std::string(100, 'a'), plat_kind::directory}, {"long", plat_kind::directory},
        {"\xc3\xa9.txt", plat_kind::file}, {"", plat_kind::directory},
    });

    Seen seen;
    ASSERT_EQ(plat_walk_tree(root.c_str(), record, &seen), 0);
    EXPECT_EQ(seen.entries, expected);
    EXPECT_TRUE(seen.errors.empty());
    // The same walk again is the same walk; one that the visitor stops
    // ends there.
    Seen again;
    ASSERT_EQ(plat_walk_tree((root + "/").c_str(), record, &again), 0);
    EXPECT_EQ(again.entries, expected);
    Seen stopped;
    stopped.stop_after = 3;
    EXPECT_EQ(plat_walk_tree(root.c_str(), record, &stopped), 0);
    EXPECT_EQ(stopped.entries.size(), 3u);

    for (const std::string& not_a_tree : {root + "/link", root + "/b.txt", root + "/absent"}) {
        Seen none;
        EXPECT_EQ(plat_walk_tree(not_a_tree.c_str(), record, &none), -1) << not_a_tree;
        EXPECT_TRUE(none.entries.empty());
    }
}

// A path that grows past the kernel's limit ends the walk with -1, after
// what came before it.
TEST(PlatformWalk, PathPastTheLimitEndsTheWalk) {
    plat_test::Scratch s;
    ASSERT_TRUE(s.made());
    const std::string root = s.path("r");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    make_file(root + "/a", "x");
    make_chain(root, std::string(250, 'n'), 20);  // 5020 bytes deep
    Seen seen;
    EXPECT_EQ(plat_walk_tree(root.c_str(), record, &seen), -1);
    ASSERT_FALSE(seen.entries.empty());
    EXPECT_EQ(seen.entries[0].first, "a");
    EXPECT_LE(seen.longest, PLAT_TREE_PATH_MAX);
}

// A directory its user may not read is still visited, with the error, and
// the walk goes on past it (under root as nobody: root reads every
// directory).
TEST(PlatformWalk, UnreadableDirectoryVisitedWithItsError) {
    if (geteuid() == 0 && plat_test::nobody() == nullptr) GTEST_SKIP() << "needs the user nobody under root";
    plat_test::Scratch s;
    ASSERT_TRUE(s.made());
    const std::string root = s.path("r");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/closed").c_str(), 0755), 0);
    make_file(root + "/closed/hidden", "x");
    ASSERT_EQ(chmod((root + "/closed").c_str(), 0), 0);
    make_file(root + "/open", "y");
    const auto walk = [&] {
        Seen seen;
        const bool walked = plat_walk_tree(root.c_str(), record, &seen) == 0;
        const std::vector<std::pair<std::string, plat_kind>> expected = {
            {"closed", plat_kind::directory}, {"open", plat_kind::file}, {"", plat_kind::directory}};
        return walked && seen.entries == expected && seen.errors == std::vector<std::string>{"closed"};
    };
    EXPECT_TRUE(geteuid() == 0 ? plat_test::as_nobody(walk) : walk());
}

}  // namespace
