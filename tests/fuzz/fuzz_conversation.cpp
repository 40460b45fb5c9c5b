// Whole conversations fed to the receiving side: the dispatcher, the file
// receiver and the extended one (trees, holds, resumption, holes) as QRVL
// runs them, in a scratch directory, with the link replaced by a script.
// recv_acked hands over the script's packets as the real one delivers them
// (any command, reserved word, block number and length up to the receive
// area; file data refused while no file waits for it; nine refusals or the
// script's end a failed receive; a packet held for its answer as the real
// one holds it), and send_acked takes the receiver's own packets (its hold
// reports) and succeeds unless the script says the link fails there, so a
// run costs no cable, no clock and no wait. AddressSanitizer catches a
// byte read or written past a buffer; the run also stops
//  - on a Done or Skipped line with a negative size or rate, a Resuming
//    line whose block is not one of the file's;
//  - on a packet handed over unanswered that is never answered, answered
//    twice, or answered with a packet still unanswered;
//  - on an answer whose extension word says what it may not: none from a
//    receiver that speaks no extension, and only the statuses the packet
//    answered can get;
//  - on a hold report that is malformed, not for the last extended header
//    or longer than its file, or on any packet of ours sent while the
//    receiver speaks none of the extensions;
//  - on anything landing outside the scratch directory: "out" and
//    "sub/out" are symbolic links to a directory beside it that must stay
//    empty.
//
// Input: records of [command][arg][field, 16-bit little-endian]
// [reserved, 16-bit little-endian, when bit 13 of the field is set]
// [payload]. Bits 0 to 12 of the field are the payload's length; one above
// the receive area is a failed receive. With bit 15 set the payload is not
// in the input: length bytes of arg + i, so that a record of four bytes is
// a whole block. With bit 14 set (and 15 clear) its first 288 bytes are
// zeros not in the input, as in an extended header, and the input holds
// the rest. Two commands are the script's own:
//  - 0xFE: the next packet the receiver sends fails (XFER_E_NOACK, or
//    XFER_E_SEND with an odd arg); met by recv_acked, an unknown command;
//  - 0xFD as the first record: the receiver speaks the extensions in its
//    arg (0: none, as with --no-extensions).
//
// Disk: a peer may announce any size up to 2^63 - 1 and cover it with a
// hole, and the receiver then makes a sparse file of that size and later
// hashes all of it when a header asks it to verify what it holds. The
// scratch is on /dev/shm (tmpfs, where a sparse file of any size costs no
// memory) or, without one, /tmp (ext4 here: sparse files are cheap too, up
// to 16 TiB). Either way hashing a terabyte of hole takes minutes, so the
// harness caps every file it writes at kFileSizeCap bytes with
// RLIMIT_FSIZE: a larger one is a write error (EFBIG) for the receiver, as
// on a full disk, while the sizes in the script stay unbounded. Memory:
// nothing the receiver allocates depends on a size the peer gives;
// libFuzzer's malloc and RSS limits (2 GB) would stop one that did.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pecp/le_bytes.h"
#include "pecp/packet.h"
#include "platform/platform.h"
#include "tests/fuzz/fuzz_platform.h"
#include "transfer/extension.h"
#include "transfer/receive_internal.h"
#include "transfer/transfer.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr std::uint32_t kLengthBits = 0x1FFF;
constexpr std::uint32_t kFilled = 0x8000;     // the payload is arg + i, not in the input
constexpr std::uint32_t kZeroLed = 0x4000;    // its first 288 bytes are zeros, not in the input
constexpr std::uint32_t kWordGiven = 0x2000;  // a reserved word follows the field
constexpr std::uint8_t kSendFault = 0xFE;     // the receiver's next send fails
constexpr std::uint8_t kSpeaks = 0xFD;        // first record: what the receiver speaks
constexpr rlim_t kFileSizeCap = 16 << 20;

struct Script {
    const std::uint8_t* begin = nullptr;
    const std::uint8_t* at = nullptr;
    const std::uint8_t* end = nullptr;
    std::uint32_t serial = 0;
    bool unanswered = false;  // a packet handed over with its answer held
    pkt_header held = {};     // that packet
    // The last extended header handed over: its file's size, or -1 when
    // none (or it did not decode); and what its hold reports said so far.
    std::int64_t ext_size = -1;
    std::int64_t held_bytes = 0;
    std::int64_t hashed = 0;
    bool reported = false;
    bool done() const { return at >= end; }
} g_script;

std::filesystem::path g_scratch;  // the receiver's directory while an input runs
std::filesystem::path g_outside;  // where the planted links lead: stays empty
std::filesystem::path g_home;     // the fuzzer's own, at other times
int g_console = -1;               // standard output, kept in a scratch file

// The scratch as every input finds it: "sub", empty, for paths with a
// directory in them, and the two links that lead out of it.
void set_scratch() {
    std::error_code ec;
    std::filesystem::create_directory(g_scratch / "sub", ec);
    std::filesystem::create_directory_symlink(g_outside, g_scratch / "out", ec);
    std::filesystem::create_directory_symlink(g_outside, g_scratch / "sub" / "out", ec);
}

// Everything a conversation left, gone (a received file may have taken a
// link's place), and nothing ever beside the scratch.
void clear_scratch() {
    std::error_code ec;
    std::vector<std::filesystem::path> left;
    for (const auto& e : std::filesystem::directory_iterator(g_scratch, ec)) left.push_back(e.path());
    for (const auto& p : left) std::filesystem::remove_all(p, ec);
    check(std::filesystem::is_directory(g_outside) && std::filesystem::is_empty(g_outside));
    set_scratch();
}

// The number after `at` in `line` is not negative, and when `bytes` is
// set not above the largest file this harness can hold: a Done line
// counts bytes that landed.
void check_number(const std::string& line, std::size_t at, bool bytes = false) {
    check(at != std::string::npos && at < line.size() && line[at] != '-');
    if (bytes) check(std::strtoull(line.c_str() + at, nullptr, 10) <= kFileSizeCap);
}

// No Done or Skipped line names a negative size or rate, or more bytes
// than a file here can hold; a Resuming line
// names a block of the file. Each starts a line or follows a progress
// line's redraw; a received path may hold the words anywhere else, so the
// numbers are found from the line's end.
void check_console() {
    std::fflush(stdout);
    const off_t size = ::lseek(g_console, 0, SEEK_END);
    std::string text(static_cast<std::size_t>(size), '\0');
    check(::pread(g_console, text.data(), text.size(), 0) == size);
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t eol = text.find('\n', from);
        if (eol == std::string::npos) break;
        std::string l = text.substr(from, eol - from);
        from = eol + 1;
        const std::size_t redraw = l.rfind('\r');
        if (redraw != std::string::npos) l = l.substr(redraw + 1);
        if (l.rfind("Done! [", 0) == 0) {
            const std::size_t bytes = l.rfind(" bytes, ");
            const std::size_t rate = l.rfind(" KB/sec");
            check(bytes != std::string::npos && rate != std::string::npos);
            check_number(l, l.rfind("] ", bytes) + 2, true);
            check_number(l, l.rfind(", ", rate) + 2);
        } else if (l.rfind("Skipped! [", 0) == 0) {
            const std::size_t bytes = l.rfind(" bytes, already here");
            check(bytes != std::string::npos);
            check_number(l, l.rfind("] ", bytes) + 2, true);
        } else if (l.rfind("Resuming [", 0) == 0) {
            const std::size_t at = l.rfind("] at block ");
            check(at != std::string::npos);
            long long k = 0;
            long long n = 0;
            check(std::sscanf(l.c_str() + at, "] at block %lld of %lld", &k, &n) == 2);
            check(k >= 1 && k <= n);
        }
    }
    check(::ftruncate(g_console, 0) == 0);
    ::lseek(g_console, 0, SEEK_SET);
}

// What an answer's extension word may say: nothing from a receiver that
// speaks none of it; to an extended header (a marked one) one of its
// statuses; to a start decision, which only comes once a header was
// answered as one of ours, ready or refused; to anything else, nothing.
bool answer_fits(const pkt_header& hdr, std::uint16_t word) {
    if (word == 0) return true;
    if (!ext_marked(word) || ext_spoken == 0) return false;
    const std::uint8_t status = ext_high(word);
    if (hdr.command == PKT_FILE_HEADER) return ext_held(hdr) && status >= XH_READY && status <= XH_SAME;
    if (hdr.command == PKT_X_START) return status == XH_READY || status == XH_REFUSED;
    return false;
}

// The script's idea of the receiver's file once it is handed an extended
// header: a new report of what it holds may follow.
void note_delivered(const pkt_header& hdr, const std::uint8_t* payload, std::int32_t length) {
    if (hdr.command != PKT_FILE_HEADER || !ext_held(hdr)) return;
    ext_header h;
    g_script.ext_size = ext_header_decode(payload, length, &h) ? h.size : -1;
    g_script.reported = false;
}

}  // namespace

// The receiver sends its hold reports, and only while it holds nothing
// unanswered; a report is whole, for the header it answered, never longer
// than the file, and goes on from the one before.
int send_acked(pkt_header* hdr, const std::uint8_t* payload, std::int32_t len, std::uint16_t* answer_word) {
    check(!g_script.unanswered && ext_spoken != 0);
    check(hdr->command == PKT_X_HOLD && hdr->reserved == 0 && len == XHOLD_SIZE && payload != nullptr);
    ext_hold hold;
    check(ext_hold_decode(payload, len, &hold));
    check(g_script.ext_size >= hold.held);
    check(hold.kind == held_kind::whole ? hold.held == g_script.ext_size
                                        : hold.held % FILE_BLOCK_SIZE == 0 || hold.held == g_script.ext_size);
    if (!g_script.reported) {
        check(hold.hashed == 0);
    } else {
        check(hold.held == g_script.held_bytes && hold.hashed >= g_script.hashed);
    }
    g_script.reported = true;
    g_script.held_bytes = hold.held;
    g_script.hashed = hold.hashed;
    if (answer_word != nullptr) *answer_word = 0;
    if (g_script.end - g_script.at >= 4 && g_script.at[0] == kSendFault) {
        const bool send = (g_script.at[1] & 1) != 0;
        g_script.at += 4;
        return send ? XFER_E_SEND : XFER_E_NOACK;
    }
    return PECP_OK;
}

int recv_acked(pkt_header* hdr, std::uint8_t* payload, std::int32_t* len, orphan_blocks orphans, answering how) {
    check(!g_script.unanswered);
    int refusals = 0;
    while (g_script.end - g_script.at >= 4) {
        const std::uint8_t* r = g_script.at;
        const std::uint32_t field = load_le16(r + 2);
        const bool word_given = (field & kWordGiven) != 0;
        const std::uint16_t word = word_given && g_script.end - r >= 6 ? static_cast<std::uint16_t>(load_le16(r + 4)) : 0;
        const std::uint8_t* in = std::min(r + (word_given ? 6 : 4), g_script.end);
        const bool filled = (field & kFilled) != 0;
        const std::int32_t led = !filled && (field & kZeroLed) != 0 ? FILE_INFO_SIZE : 0;
        const auto length = static_cast<std::int32_t>(field & kLengthBits);
        const auto left = static_cast<std::int32_t>(g_script.end - in);
        const std::int32_t given = filled ? 0 : std::max(0, std::min(length - led, left));
        g_script.at = in + given;

        if (r == g_script.begin && r[0] == kSpeaks) {
            ext_spoken = r[1] & EXT_ALL;
            continue;
        }
        std::memset(hdr, 0, sizeof *hdr);
        hdr->magic = PKT_MAGIC;
        hdr->command = r[0];
        hdr->arg = r[1];
        hdr->reserved = word;
        hdr->serial = ++g_script.serial;
        if (length > XFER_AREA_SIZE) return XFER_E_RECV;
        for (std::int32_t i = 0; i < length; ++i) {
            const std::int32_t from = i - led;
            payload[i] = filled ? static_cast<std::uint8_t>(r[1] + i)
                         : from < 0 ? 0
                         : from < given ? in[from]
                                        : static_cast<std::uint8_t>(r[1] + i);
        }
        *len = length;
        if (orphans == orphan_blocks::refuse && hdr->command == PKT_FILE_DATA) {
            if (++refusals > XFER_MAX_RETRIES) return XFER_E_RECV;
            continue;
        }
        note_delivered(*hdr, payload, length);
        const bool hold = how == answering::held || (how == answering::held_extensions && ext_held(*hdr));
        g_script.unanswered = hold;
        g_script.held = *hdr;
        return PECP_OK;
    }
    g_script.at = g_script.end;
    hdr->command = 0xFF;
    return XFER_E_RECV;
}

void answer_held(const pkt_header& hdr, std::int32_t, bool kept, std::uint16_t word) {
    check(g_script.unanswered);
    check(hdr.serial == g_script.held.serial);
    check(answer_fits(hdr, kept ? word : 0));
    g_script.unanswered = false;
}

namespace {

// Inputs run in the scratch directory, so a crash's input would be written
// there under a relative artifact prefix (the default is "./"): the prefix
// is made absolute before the fuzzer reads its flags.
void absolute_artifacts(int* argc, char*** argv) {
    static std::vector<std::string> texts;
    static std::vector<char*> args;
    const std::string home = g_home.string() + "/";
    bool given = false;
    for (int i = 0; i < *argc; ++i) {
        std::string a = (*argv)[i];
        for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
            const std::size_t n = std::strlen(flag);
            if (a.compare(0, n, flag) != 0) continue;
            given = given || flag[1] == 'a';
            if (a.size() > n && a[n] != '/') a = flag + home + a.substr(n);
        }
        texts.push_back(a);
    }
    if (!given) texts.push_back("-artifact_prefix=" + home);
    for (std::string& t : texts) args.push_back(t.data());
    args.push_back(nullptr);
    *argc = static_cast<int>(texts.size());
    *argv = args.data();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    g_home = std::filesystem::current_path();
    absolute_artifacts(argc, argv);
    const std::string cable = "cable=fuzz-conversation-" + std::to_string(::getpid());
    ::setenv("PECP_SIM", cable.c_str(), 1);
    ::unsetenv("PECP_IO");
    // In memory where the machine has a tmpfs: every input makes and
    // removes directories and files, which on a disk costs a hundred times
    // more.
    std::error_code ec;
    std::string scratch = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    scratch += "/fuzz-conversation.XXXXXX";
    check(::mkdtemp(scratch.data()) != nullptr);
    g_scratch = scratch;
    g_outside = g_scratch.string() + ".outside";
    std::filesystem::create_directory(g_outside);
    set_scratch();
    // A larger file is a write error, as on a full disk (see the top).
    const rlimit cap{kFileSizeCap, kFileSizeCap};
    check(::setrlimit(RLIMIT_FSIZE, &cap) == 0);
    const std::string console = (g_scratch.parent_path() / (g_scratch.filename().string() + ".out")).string();
    g_console = ::open(console.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(g_console >= 0);
    ::unlink(console.c_str());
    std::fflush(stdout);
    check(::dup2(g_console, STDOUT_FILENO) == STDOUT_FILENO);
    plat_start_for_fuzzing();
    std::atexit([] {
        plat_stop();
        std::error_code ec;
        std::filesystem::remove_all(g_scratch, ec);
        std::filesystem::remove(g_outside, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Growing a file past the cap raises SIGXFSZ (tmpfs raises it, ext4
    // fails with EFBIG alone), which libFuzzer takes for a failed input by
    // a handler it installs after LLVMFuzzerInitialize: ignored, the write
    // only fails, as it does on a full disk.
    static const bool ignored = ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
    check(ignored);
    check(::chdir(g_scratch.c_str()) == 0);
    g_script = Script{};
    g_script.begin = g_script.at = data;
    g_script.end = data + size;
    ext_spoken = EXT_ALL;
    ext_peer_features = 0;
    forget_name_pieces();
    link_state = STATE_CONNECTED;
    while (!g_script.done()) (void)serve_incoming();
    check(!g_script.unanswered);
    check_console();
    clear_scratch();
    check(::chdir(g_home.c_str()) == 0);
    return 0;
}
