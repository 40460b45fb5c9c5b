/*
 * Starts QRVL programs, types keys at them and turns what they print into values a test can
 * compare. On the virtual clock a test builds a QrvlPair and starts its programs through it; the
 * helpers that type keys mark a program's output first, so that only text printed after the mark
 * is judged. That text can then go through screen_lines and the lookups on its lines, or through
 * last_statistics. The file helpers make repeatable inputs for the sender's directory and read
 * results back for comparison.
 */
#include "tests/system/qrvl_texts.h"

#include "common/ecp_port.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace qrvl_texts {

namespace fs = std::filesystem;

Scratch::Scratch() {
    std::string templ = (fs::temp_directory_path() / "qrvl-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = templ;
    // `nobody` must reach the directories below.
    ::chmod(path_.c_str(), 0755);
}

Scratch::~Scratch() {
    // Errors go into ec because an exception leaving a destructor would end the whole test run.
    // The loop body runs before the iterator steps into a directory, so one without any owner bits
    // is opened up before it is entered.
    std::error_code ec;
    // Read-only files inside are no obstacle to removing them, only their
    // directories' bits are; make every directory writable first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// Without a usable /dev/shm, path stays empty; a test has to check for that, and the destructor
// then removes nothing.
MemoryDir::MemoryDir() {
    std::string templ = "/dev/shm/qrvl-test-XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) path = templ;
}

MemoryDir::~MemoryDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
}

fs::path Scratch::dir(const std::string& name, bool open_to_all) const {
    fs::path p = path_ / name;
    fs::create_directories(p);
    // The umask cuts the mode that create_directories gives, but not that of chmod, so the write
    // bit for others has to be set here.
    if (open_to_all) ::chmod(p.c_str(), 0777);
    return p;
}

std::unique_ptr<harness::Program> start_qrvl(const std::string& cable, const std::string& settings,
                                             const std::vector<std::string>& files, const harness::Launch& launch) {
    std::string sim = "cable=" + cable;
    // The comma is added only before real settings: "tick_hz=91" on cable "c" gives
    // "cable=c,tick_hz=91", and empty settings give just "cable=c".
    if (!settings.empty()) sim += "," + settings;
    return std::make_unique<harness::Program>(QRVL_PATH, sim, files, launch);
}

std::optional<int> quit(harness::Program& p) {
    p.send("q");
    return p.wait_exit(kWallAnswer);
}

// Members are initialised in the order the class declares them, so scratch must stay declared
// ahead of from and to, which are made inside it.
QrvlPair::QrvlPair(harness::WorldSeed seed, std::string_view tag, bool as_nobody)
    : world(seed, tag, as_nobody), from(scratch.dir("from", as_nobody)), to(scratch.dir("to", as_nobody)) {}

harness::Program& QrvlPair::start(const std::string& settings, const std::vector<std::string>& files,
                                  const fs::path& dir) {
    return world.start(QRVL_PATH, settings, files, harness::Launch{dir.string()});
}

harness::Program& QrvlPair::first(const std::string& settings, const fs::path& dir, vspan within,
                                  const std::vector<std::string>& args) {
    harness::Program& p = start(settings, args, dir);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function owes its
    // caller a reference. After a failed wait the test goes on with a program that may not be
    // waiting yet.
    EXPECT_TRUE(world.wait_for(p, kWaitingAlone, within));
    return p;
}

harness::Program& QrvlPair::second(const std::string& settings, const std::vector<std::string>& files,
                                   const fs::path& dir, vspan within) {
    harness::Program& p = start(settings, files, dir);
    EXPECT_TRUE(world.wait_for(p, kWaitingData, within));
    return p;
}

void rest_dead_end(QrvlPair& pair, const harness::Program& dead, harness::Program& peer) {
    // The mode is set before the direction: on an ECP port the direction bit (0x20 of the 0x21
    // below) is to be changed in PS/2 mode.
    pair.world.write_port(dead, ECP_REG_ECR, 0x34);  // PS/2 mode, DMA and interrupts off
    pair.world.write_port(dead, ECP_REG_DCR, 0x21);  // reverse, nStrobe asserted: listening
    // Read only once the peer is back in its command loop.
    (void)pair.answer_to(peer, "s", "RX_file_bytes   = ");
}

std::string QrvlPair::answer_to(harness::Program& p, std::string_view keys, const std::string& last_line,
                                vspan within) {
    // Marked before typing, so that the same line from an earlier command cannot satisfy the wait.
    // The result may stop right after last_line or run past it: waiting for "RX_file_bytes   = "
    // does not promise that the number is there.
    const std::size_t mark = p.mark();
    world.type(p, keys);
    EXPECT_TRUE(world.wait_for(p, last_line, within, mark));
    return p.out().substr(mark);
}

std::optional<int> QrvlPair::quit(harness::Program& p, vspan within) {
    world.type(p, "q");
    return world.wait_exit(p, within);
}

void QrvlPair::expect_quits(harness::Program& p, const std::string& expected_tail, int expected_status,
                            vspan within) {
    // Lets lines still due from an earlier exchange appear before the mark; after it they would
    // spoil the exact comparison with expected_tail.
    world.run_for(50ms);
    const std::size_t mark = p.mark();
    const auto status = quit(p, within);
    ASSERT_TRUE(status.has_value()) << p.transcript();
    EXPECT_EQ(*status, expected_status);
    EXPECT_EQ(p.out().substr(mark), expected_tail);
}

// For "a\rbc\nrest" the loop cuts "a\rbc" at the newline, keeps "bc" after the carriage return,
// and drops "rest" because no newline ends it.
std::vector<std::string> screen_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
        std::string line = out.substr(start, nl - start);
        const std::size_t cr = line.rfind('\r');
        if (cr != std::string::npos) line = line.substr(cr + 1);
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

bool shows(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines)
        if (l == line) return true;
    return false;
}

bool any_line_starting(const std::vector<std::string>& lines, const std::string& head) {
    for (const auto& l : lines)
        if (l.rfind(head, 0) == 0) return true;
    return false;
}

// Reading stops at the first character that is no digit, so "Transfer rate: 850 KB/sec" gives 850.
// A line with the label but no number gives 0; -1 means that no line starts with the label.
long long value_after(const std::vector<std::string>& lines, const std::string& label) {
    for (const auto& l : lines)
        if (l.rfind(label, 0) == 0) return std::strtoll(l.c_str() + label.size(), nullptr, 10);
    return -1;
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // A xorshift generator stays at zero for good once its state is zero; the + 1 makes seed 0
    // start from 1. The arithmetic wraps at 32 bits. With one seed, a shorter result is a prefix
    // of a longer one, so files meant to differ throughout need different seeds.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x >> 24);
    }
    return bytes;
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) ADD_FAILURE() << "cannot write " << p;
}

// A file that cannot be opened reads as an empty string, just like an empty file; where that
// matters, check that it exists as well.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::size_t copy_headers(const fs::path& to, std::size_t bytes, std::uintmax_t largest) {
    std::vector<fs::path> headers;
    for (const auto& e : fs::recursive_directory_iterator("/usr/include/c++"))
        if (e.is_regular_file() && !e.is_symlink() && e.file_size() <= largest) headers.push_back(e.path());
    // Directory iteration has no fixed order; sorting makes each run on one machine pick the same
    // headers.
    std::sort(headers.begin(), headers.end());
    std::size_t copied = 0;
    for (const fs::path& h : headers) {
        // Checked before each file, so the one that crosses the limit is still copied whole: with
        // bytes = 100 and headers of 60 bytes each, two are copied and 120 is returned.
        if (copied >= bytes) break;
        const fs::path target = to / fs::relative(h, "/usr/include/c++");
        fs::create_directories(target.parent_path());
        write_file(target, read_file(h));
        copied += fs::file_size(h);
    }
    return copied;
}

// Keys are relative to root, so the maps of a sent and a received tree can be compared directly.
// Empty directories leave no trace in the map.
std::map<std::string, std::string> files_of(const fs::path& root) {
    std::map<std::string, std::string> seen;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) seen[fs::relative(e.path(), root).string()] = read_file(e.path());
    return seen;
}

Statistics last_statistics(const std::string& out) {
    Statistics s;
    const std::size_t at = out.rfind("[Statistics Command...]\n");
    if (at == std::string::npos) return s;
    // sscanf stops at the first mismatch and leaves the remaining fields at -1, so a block cut off
    // before its last number shows rx_file_bytes as -1. White space in the format matches any run
    // of blanks, tabs or newlines.
    std::sscanf(out.c_str() + at,
                "[Statistics Command...]\nTX_total_blocks = %lld\tRX_total_blocks = %lld\n"
                "TX_total_fails  = %lld\tRX_total_fails  = %lld\nTX_total_bytes  = %lld\tRX_total_bytes  = %lld\n"
                "TX_file_bytes   = %lld\tRX_file_bytes   = %lld\n",
                &s.tx_blocks, &s.rx_blocks, &s.tx_fails, &s.rx_fails, &s.tx_bytes, &s.rx_bytes, &s.tx_file_bytes,
                &s.rx_file_bytes);
    return s;
}

std::vector<std::string> directory_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Directory iteration skips "." and "..", so an empty result means no hidden entries.
// Subdirectories with a leading dot are listed too, and the order is not fixed.
std::vector<std::string> hidden_files(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().front() == '.') names.push_back(e.path().filename().string());
    return names;
}

}  // namespace qrvl_texts
