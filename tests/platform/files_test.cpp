// File services as the transfer program uses them: catches a directory taken
// for a file, a read-only file that can still be written (checked as an
// unprivileged user, since root writes anything), times not set, the path
// length limit off by one, a stream that does not use the caller's buffer,
// base names that keep a drive prefix or a directory, and a replacement
// that writes through a link, over a read-only file, or in place too soon.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

class PlatformFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/plat-files-" + std::to_string(getpid()) + "-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name.data();
        chmod(dir_.c_str(), 0755);  // an unprivileged user must reach the files
    }
    void TearDown() override {
        auto remove_one = [](const char* p, const struct stat*, int, FTW*) { return remove(p); };
        EXPECT_EQ(nftw(dir_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS), 0);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void make_file(const std::string& p, const std::string& bytes, mode_t mode = 0644) {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0) << p;
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        ASSERT_EQ(chmod(p.c_str(), mode), 0);  // past the umask
    }
    static mode_t disk_mode(const std::string& p) {
        struct stat st;
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    std::string dir_;
};

TEST_F(PlatformFiles, StatusOfFileAndDirectory) {
    std::string file = path("data.bin");
    make_file(file, std::string(1234, 'x'), 0640);
    plat_file_stat info{};
    ASSERT_EQ(plat_file_status(file.c_str(), &info), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(info.mode, static_cast<std::uint32_t>(st.st_mode));
    EXPECT_EQ(info.mode & 0777, 0640u);
    EXPECT_TRUE(S_ISREG(info.mode));
    EXPECT_FALSE(info.is_directory);
    EXPECT_EQ(info.size, 1234);
    EXPECT_EQ(info.mtime, static_cast<std::int64_t>(st.st_mtime));
    EXPECT_EQ(info.ctime, static_cast<std::int64_t>(st.st_ctime));

    plat_file_stat dir_info{};
    ASSERT_EQ(plat_file_status(dir_.c_str(), &dir_info), 0);
    EXPECT_TRUE(dir_info.is_directory);
    EXPECT_TRUE(S_ISDIR(dir_info.mode));
    EXPECT_EQ(dir_info.mode & 0777, 0755u);
}

TEST_F(PlatformFiles, StatusOfMissingPathFails) {
    plat_file_stat info{};
    EXPECT_EQ(plat_file_status(path("absent").c_str(), &info), -1);
    EXPECT_EQ(plat_file_status(path("absent/below").c_str(), &info), -1);
    EXPECT_EQ(plat_file_status("", &info), -1);
}

TEST_F(PlatformFiles, PathLengthLimit) {
    // Two files that both exist, with whole paths of 259 and 260 characters.
    std::string sub = path(std::string(100, 'd'));
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::size_t name_259 = 259 - (sub.size() + 1);
    ASSERT_LT(name_259 + 1, 256u);
    std::string p259 = sub + "/" + std::string(name_259, 'f');
    std::string p260 = sub + "/" + std::string(name_259 + 1, 'f');
    ASSERT_EQ(p259.size(), 259u);
    ASSERT_EQ(p260.size(), 260u);
    make_file(p259, "a");
    make_file(p260, "b");
    plat_file_stat info{};
    EXPECT_EQ(plat_file_status(p259.c_str(), &info), 0);
    EXPECT_EQ(info.size, 1);
    EXPECT_EQ(plat_file_status(p260.c_str(), &info), -1);
    EXPECT_EQ(plat_file_status((p260 + "x").c_str(), &info), -1);
}

// True when the unprivileged user `nobody` can open `p` for writing.
bool nobody_can_write(const std::string& p) {
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return false;
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
        int fd = open(p.c_str(), O_WRONLY);
        _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << "cannot become nobody";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(PlatformFiles, ReadOnlySetAndCleared) {
    std::string file = path("target");
    make_file(file, "payload", 0764);

    // Without the owner-write bit: every write bit goes, the rest stays.
    ASSERT_EQ(plat_file_set_mode(file.c_str(), 0x100), 0);
    EXPECT_EQ(disk_mode(file), 0544u);
    // With it: the owner may write again; group and others as they were.
    ASSERT_EQ(plat_file_set_mode(file.c_str(), 0x180), 0);
    EXPECT_EQ(disk_mode(file), 0744u);
    // Bits other than owner write in the word do not count.
    ASSERT_EQ(plat_file_set_mode(file.c_str(), 0x1FF & ~0x80u), 0);
    EXPECT_EQ(disk_mode(file), 0544u);
    EXPECT_EQ(plat_file_set_mode(path("absent").c_str(), 0x180), -1);
}

TEST_F(PlatformFiles, ReadOnlyStopsTheOwnerWriting) {
    std::string file = path("guarded");
    make_file(file, "payload", 0644);
    if (geteuid() == 0) {
        passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr) GTEST_SKIP() << "no unprivileged user on this machine";
        ASSERT_EQ(chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ASSERT_EQ(plat_file_set_mode(file.c_str(), 0x100), 0);
        EXPECT_FALSE(nobody_can_write(file));
        ASSERT_EQ(plat_file_set_mode(file.c_str(), 0x180), 0);
        EXPECT_TRUE(nobody_can_write(file));
    } else {
        char buffer[PLAT_STREAM_BUFFER];
        ASSERT_EQ(plat_file_set_mode(file.c_str(), 0x100), 0);
        EXPECT_EQ(plat_open_write(file.c_str(), buffer, sizeof buffer), nullptr);
        ASSERT_EQ(plat_file_set_mode(file.c_str(), 0x180), 0);
        plat_file* f = plat_open_write(file.c_str(), buffer, sizeof buffer);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(plat_close(f), 0);
    }
}

TEST_F(PlatformFiles, TimesSet) {
    std::string file = path("dated");
    make_file(file, "x");
    const std::int64_t atime = 1'000'000'000;  // 2001-09-09
    const std::int64_t mtime = 1'234'567'890;  // 2009-02-13
    ASSERT_EQ(plat_file_set_times(file.c_str(), atime, mtime), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, atime);
    EXPECT_EQ(st.st_mtime, mtime);
    plat_file_stat info{};
    ASSERT_EQ(plat_file_status(file.c_str(), &info), 0);
    EXPECT_EQ(info.mtime, mtime);
    // Also on a read-only file, as a receiver sets the time after the mode.
    ASSERT_EQ(plat_file_set_mode(file.c_str(), 0x100), 0);
    EXPECT_EQ(plat_file_set_times(file.c_str(), mtime, mtime), 0);
    EXPECT_EQ(plat_file_set_times(path("absent").c_str(), mtime, mtime), -1);
}

TEST_F(PlatformFiles, StreamsWriteAndReadBackThroughCallersBuffer) {
    std::string file = path("stream.bin");
    std::vector<char> buffer(37268, '\0');
    std::string bytes;
    for (int i = 0; i < 20000; ++i) bytes.push_back(static_cast<char>(i * 7 + (i >> 8)));
    bytes[10] = '\n';  // untranslated: newlines and CRs pass as they are
    bytes[11] = '\r';

    plat_file* out = plat_open_write(file.c_str(), buffer.data(), buffer.size());
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(plat_write(out, bytes.data(), 100), 100u);
    // The bytes wait in the caller's buffer, not on disk.
    EXPECT_EQ(std::memcmp(buffer.data(), bytes.data(), 100), 0);
    ASSERT_EQ(plat_write(out, bytes.data() + 100, 16000), 16000u);
    plat_file_stat info{};
    ASSERT_EQ(plat_file_status(file.c_str(), &info), 0);
    EXPECT_EQ(info.size, 0) << "16100 bytes fit the 16384-byte stream buffer";
    ASSERT_EQ(plat_write(out, bytes.data() + 16100, bytes.size() - 16100), bytes.size() - 16100);
    ASSERT_EQ(plat_file_status(file.c_str(), &info), 0);
    EXPECT_GT(info.size, 0) << "past 16384 bytes the buffer is written out";
    EXPECT_EQ(plat_close(out), 0);
    ASSERT_EQ(plat_file_status(file.c_str(), &info), 0);
    EXPECT_EQ(info.size, static_cast<std::int64_t>(bytes.size()));
    // Nothing beyond the 16384 bytes of the buffer was touched.
    for (std::size_t i = PLAT_STREAM_BUFFER; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '\0') << i;

    plat_file* in = plat_open_read(file.c_str(), buffer.data(), buffer.size());
    ASSERT_NE(in, nullptr);
    std::string back(bytes.size() + 10, '\0');
    EXPECT_EQ(plat_read(in, back.data(), 4000), 4000u);
    EXPECT_EQ(plat_read(in, back.data() + 4000, back.size() - 4000), bytes.size() - 4000);  // short at the end
    EXPECT_EQ(plat_read(in, back.data(), 10), 0u);
    EXPECT_EQ(plat_close(in), 0);
    back.resize(bytes.size());
    EXPECT_EQ(back, bytes);
}

TEST_F(PlatformFiles, OpenForWritingTruncates) {
    std::string file = path("old");
    make_file(file, std::string(5000, 'o'));
    char buffer[PLAT_STREAM_BUFFER];
    plat_file* out = plat_open_write(file.c_str(), buffer, sizeof buffer);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(plat_write(out, "new", 3), 3u);
    ASSERT_EQ(plat_close(out), 0);
    plat_file_stat info{};
    ASSERT_EQ(plat_file_status(file.c_str(), &info), 0);
    EXPECT_EQ(info.size, 3);
}

TEST_F(PlatformFiles, OpenFailures) {
    char buffer[PLAT_STREAM_BUFFER];
    EXPECT_EQ(plat_open_read(path("absent").c_str(), buffer, sizeof buffer), nullptr);
    // Missing directories are not created.
    EXPECT_EQ(plat_open_write(path("no/such/dir/file").c_str(), buffer, sizeof buffer), nullptr);
    plat_file_stat info{};
    EXPECT_EQ(plat_file_status(path("no").c_str(), &info), -1);
    // A directory is no file to write.
    EXPECT_EQ(plat_open_write(dir_.c_str(), buffer, sizeof buffer), nullptr);
    // What a failed open returns is refused by every later call, not followed.
    EXPECT_EQ(plat_read(nullptr, buffer, 10), 0u);
    EXPECT_EQ(plat_write(nullptr, "x", 1), 0u);
    EXPECT_EQ(plat_close(nullptr), -1);
    EXPECT_EQ(plat_open_read(nullptr, buffer, sizeof buffer), nullptr);
    EXPECT_EQ(plat_file_status(dir_.c_str(), nullptr), -1);
    EXPECT_EQ(plat_file_set_mode(nullptr, 0x180), -1);
    EXPECT_EQ(plat_file_set_times(nullptr, 0, 0), -1);
    EXPECT_STREQ(plat_base_name(nullptr), "");
}

TEST(PlatformBaseName, DrivePrefixesAndBothSeparators) {
    struct Case {
        const char* path;
        const char* base;
    };
    const Case cases[] = {
        {"file.txt", "file.txt"},
        {"dir/file.txt", "file.txt"},
        {"/abs/dir/file.txt", "file.txt"},
        {"dir\\file.txt", "file.txt"},
        {"C:\\DOS\\FILE.TXT", "FILE.TXT"},
        {"c:file.txt", "file.txt"},
        {"D:/mixed\\seps/name", "name"},
        {"a\\b/c\\d", "d"},
        {"dir/", ""},
        {"C:", ""},
        {"", ""},
        {"1:file", "1:file"},       // only a letter makes a drive
        {"ab:file", "ab:file"},     // and only at the start
        {"dir/C:file", "C:file"},   // after a separator it is part of the name
    };
    for (const Case& c : cases) EXPECT_STREQ(plat_base_name(c.path), c.base) << c.path;
    const char* p = "C:\\x\\y";
    EXPECT_EQ(plat_base_name(p), p + 5) << "points into the path";
}

}  // namespace

namespace {

std::string slurp(const std::string& p) {
    std::string bytes;
    int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0) return "<absent>";
    char chunk[256];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    return bytes;
}

// Writes `bytes` into a replacement for `target` and puts it in place:
// the temporary file's path, or "" when the replacement was refused.
std::string replace_with(const std::string& target, const std::string& bytes, bool put_in_place = true) {
    char buffer[PLAT_STREAM_BUFFER];
    char temp[PLAT_TEMP_PATH_SIZE];
    plat_file* f = plat_open_replacement(target.c_str(), temp, buffer, sizeof buffer);
    if (f == nullptr) return "";
    EXPECT_EQ(plat_write(f, bytes.data(), bytes.size()), bytes.size());
    EXPECT_EQ(plat_close(f), 0);
    if (put_in_place) {
        EXPECT_EQ(plat_replace(temp, target.c_str()), 0);
    }
    return temp;
}

}  // namespace

// A received file is written beside its target and takes its place only
// when put there: until then the target is as it was; a link at the target
// is replaced, not written through; a directory or a missing directory is
// refused; the new file starts with the target's permission bits.
TEST_F(PlatformFiles, ReplacementTakesTheTargetsPlaceOnlyWhenPut) {
    const std::string target = path("kept.txt");
    make_file(target, "old", 0640);
    const std::string temp = replace_with(target, "new", false);
    ASSERT_NE(temp, "");
    EXPECT_EQ(temp.rfind(path(".kept.txt."), 0), 0u) << temp;
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(disk_mode(temp), 0640u);
    ASSERT_EQ(plat_replace(temp.c_str(), target.c_str()), 0);
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(slurp(temp), "<absent>");

    // A new name: the bits a created file gets.
    const mode_t mask = umask(022);
    const std::string fresh = replace_with(path("fresh.txt"), "x", false);
    umask(mask);
    ASSERT_NE(fresh, "");
    EXPECT_EQ(disk_mode(fresh), 0644u);
    EXPECT_EQ(plat_remove(fresh.c_str()), 0);
    EXPECT_EQ(slurp(fresh), "<absent>");
    EXPECT_EQ(slurp(path("fresh.txt")), "<absent>");

    make_file(path("elsewhere"), "keep");
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("link").c_str()), 0);
    ASSERT_NE(replace_with(path("link"), "via link"), "");
    struct stat st;
    ASSERT_EQ(lstat(path("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slurp(path("link")), "via link");
    EXPECT_EQ(slurp(path("elsewhere")), "keep");

    ASSERT_EQ(mkdir(path("a dir").c_str(), 0755), 0);
    EXPECT_EQ(replace_with(path("a dir"), "x"), "");
    EXPECT_EQ(replace_with(path("no such dir/x"), "x"), "");
    EXPECT_EQ(replace_with("", "x"), "");
}

// Read-only is the owner-write bit: a target without it is refused for
// whoever receives, root included (for whom every access check passes), and
// stays as it was; one with it is replaced. Runs as the user the tests run
// as, which in CI is root.
TEST_F(PlatformFiles, ReplacementRefusesATargetWithoutOwnerWrite) {
    struct Case {
        mode_t mode;
        bool refused;
    };
    const Case cases[] = {
        {0444, true},   // read-only for all
        {0400, true},
        {0464, true},   // others may write, but the owner-write bit is clear
        {0066, true},
        {0644, false},  // the owner may write
        {0200, false},  // write only: replaced all the same
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode);
        const std::string target = path("target");
        make_file(target, "old", c.mode);
        const std::string temp = replace_with(target, "new");
        EXPECT_EQ(temp == "", c.refused);
        ASSERT_EQ(chmod(target.c_str(), 0644), 0);  // to read it back as any user
        EXPECT_EQ(slurp(target), c.refused ? "old" : "new");
        EXPECT_EQ(slurp(temp), "<absent>");
        ASSERT_EQ(unlink(target.c_str()), 0);
    }
    DIR* dir = opendir(dir_.c_str());
    ASSERT_NE(dir, nullptr);
    int leftovers = 0;
    while (const dirent* e = readdir(dir))
        leftovers += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
    closedir(dir);
    EXPECT_EQ(leftovers, 0) << "a refused replacement leaves no temporary file";
}

// An existing file this user may not write is refused before anything is
// written (checked as nobody: root may write anything).
TEST_F(PlatformFiles, ReplacementRefusesAReadOnlyTarget) {
    passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
    const std::string dir = path("theirs");
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    for (const char* name : {"ro", "rw"}) {
        make_file(dir + "/" + name, "old", std::string(name) == "ro" ? 0444 : 0644);
        ASSERT_EQ(chown((dir + "/" + name).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
        const bool ro_refused = replace_with(dir + "/ro", "new") == "";
        const bool rw_taken = replace_with(dir + "/rw", "new") != "";
        _exit(ro_refused && rw_taken ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(dir + "/ro"), "old");
    EXPECT_EQ(slurp(dir + "/rw"), "new");
}
