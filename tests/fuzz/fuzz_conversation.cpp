// Whole conversations fed to the receiving side: the dispatcher and the
// file receiver as QRVL runs them, in a scratch directory, with the link
// replaced by a script. recv_acked hands over the script's packets as the
// real one delivers them (any command, block number and length up to the
// receive area; file data refused while no file waits for it; nine refusals
// or the script's end a failed receive), so a run costs no cable, no clock
// and no wait. File headers carry any descriptor, blocks any number and
// length, in any order. AddressSanitizer catches a byte read or written past
// a buffer; the run also stops on a Done line with a negative size or rate,
// and on a packet handed over unanswered that is never answered.
//
// Input: records of [command][arg][length, 16-bit little-endian][payload].
// A length above the receive area is a failed receive. With bit 15 of the
// length set the payload is not in the input: length & 0x7FFF bytes of
// arg + i, so that a record of four bytes is a whole block.
#include <fcntl.h>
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
#include "transfer/transfer.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Script {
    const std::uint8_t* at = nullptr;
    const std::uint8_t* end = nullptr;
    std::uint32_t serial = 0;
    bool unanswered = false;  // a packet handed over with its answer held
    bool done() const { return at >= end; }
} g_script;

std::filesystem::path g_scratch;  // the receiver's directory while an input runs
std::filesystem::path g_home;     // the fuzzer's own, at other times
int g_console = -1;               // standard output, kept in a scratch file

// Everything a conversation left, gone: "sub" stays, empty, for paths
// with a directory in them.
void clear_scratch() {
    std::error_code ec;
    std::vector<std::filesystem::path> left;
    for (const auto& e : std::filesystem::directory_iterator(g_scratch, ec)) left.push_back(e.path());
    for (const auto& e : std::filesystem::directory_iterator(g_scratch / "sub", ec)) left.push_back(e.path());
    for (const auto& p : left)
        if (p != g_scratch / "sub") std::filesystem::remove_all(p, ec);
}

// No Done line names a negative size or rate.
void check_console() {
    std::fflush(stdout);
    const off_t size = ::lseek(g_console, 0, SEEK_END);
    std::string text(static_cast<std::size_t>(size), '\0');
    check(::pread(g_console, text.data(), text.size(), 0) == size);
    for (std::size_t line = text.find("Done! ["); line != std::string::npos; line = text.find("Done! [", line + 1)) {
        // A Done line starts a line or follows a progress line's redraw; a
        // received path may hold the words anywhere else.
        if (line > 0 && text[line - 1] != '\n' && text[line - 1] != '\r') continue;
        const std::size_t eol = text.find('\n', line);
        check(eol != std::string::npos);
        const std::string l = text.substr(line, eol - line);
        const std::size_t bytes = l.rfind(" bytes, ");
        const std::size_t rate = l.rfind(" KB/sec");
        check(bytes != std::string::npos && rate != std::string::npos);
        check(l[l.rfind("] ", bytes) + 2] != '-');
        check(l[l.rfind(", ", rate) + 2] != '-');
    }
    check(::ftruncate(g_console, 0) == 0);
    ::lseek(g_console, 0, SEEK_SET);
}

}  // namespace

// The receiving side never sends on its own.
int send_acked(pkt_header*, const std::uint8_t*, std::int32_t) {
    std::abort();
}

int recv_acked(pkt_header* hdr, std::uint8_t* payload, std::int32_t* len, orphan_blocks orphans, answering how) {
    check(!g_script.unanswered);
    int refusals = 0;
    while (g_script.end - g_script.at >= 4) {
        const std::uint8_t* r = g_script.at;
        const std::uint32_t field = load_le16(r + 2);
        const bool filled = (field & 0x8000) != 0;
        const auto length = static_cast<std::int32_t>(field & 0x7FFF);
        const std::int32_t given = filled ? 0 : std::min<std::int32_t>(length, static_cast<std::int32_t>(g_script.end - r - 4));
        g_script.at = r + 4 + given;

        std::memset(hdr, 0, sizeof *hdr);
        hdr->magic = PKT_MAGIC;
        hdr->command = r[0];
        hdr->arg = r[1];
        hdr->serial = ++g_script.serial;
        if (length > XFER_AREA_SIZE) return XFER_E_RECV;
        for (std::int32_t i = 0; i < length; ++i)
            payload[i] = i < given ? r[4 + i] : static_cast<std::uint8_t>(r[1] + i);
        *len = length;
        if (orphans == orphan_blocks::refuse && hdr->command == PKT_FILE_DATA) {
            if (++refusals > XFER_MAX_RETRIES) return XFER_E_RECV;
            continue;
        }
        g_script.unanswered = how == answering::held;
        return PECP_OK;
    }
    g_script.at = g_script.end;
    hdr->command = 0xFF;
    return XFER_E_RECV;
}

void answer_held(const pkt_header&, std::int32_t, bool) {
    check(g_script.unanswered);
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
    char scratch[] = "/tmp/fuzz-conversation.XXXXXX";
    check(::mkdtemp(scratch) != nullptr);
    g_scratch = scratch;
    std::filesystem::create_directory(g_scratch / "sub");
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
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check(::chdir(g_scratch.c_str()) == 0);
    g_script = Script{data, data + size};
    link_state = STATE_CONNECTED;
    while (!g_script.done()) (void)serve_incoming();
    check(!g_script.unanswered);
    check_console();
    clear_scratch();
    check(::chdir(g_home.c_str()) == 0);
    return 0;
}
