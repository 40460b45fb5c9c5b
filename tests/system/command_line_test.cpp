// QRVL, ecptest and lptcable as Linux commands: --help and --version
// answered at once with status 0, before the machine starts, and any other
// option (and, for ecptest, any argument) refused with one line on standard
// error and status 2, also before the machine starts. Every run here has a
// PECP_SIM that no machine takes: a program that started its machine stops
// with status 2 and a "PECP_SIM:" line, so such a run shows that the help
// or the refusal came first. Catches a help that probes the port, reads the
// settings or plugs into a cable, an option taken for a file name, a
// refusal that lets the program start, and a "--" that does not end the
// options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/harness.h"

namespace {

using namespace std::chrono_literals;

struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome run(const char* path, const std::vector<std::string>& args) {
    harness::Program p(path, "cable=" + harness::unique_cable() + ",no_such_setting=1", args);
    p.close_input();
    const auto status = p.wait_exit(30s);
    EXPECT_TRUE(status.has_value()) << p.transcript();
    return {status.value_or(-1), p.out(), p.err()};
}

enum class Answer { help, version, refusal, started };

struct Case {
    const char* path;
    const char* name;
    std::vector<std::string> args;
    Answer answer;
    std::string err;  // refusal: the whole of standard error
};

std::string refusal(const std::string& name, const std::string& why) {
    return name + ": " + why + " (" + name + " --help shows how to use it)\n";
}

TEST(CommandLine, HelpVersionAndRefusalsComeBeforeTheMachine) {
    const std::string ecptest_none = "': ecptest takes no arguments";
    const Case cases[] = {
        {QRVL_PATH, "QRVL", {"--help"}, Answer::help, ""},
        {QRVL_PATH, "QRVL", {"-h"}, Answer::help, ""},
        {QRVL_PATH, "QRVL", {"a.txt", "--help", "b.txt"}, Answer::help, ""},
        {QRVL_PATH, "QRVL", {"--version"}, Answer::version, ""},
        {QRVL_PATH, "QRVL", {"-x"}, Answer::refusal, refusal("QRVL", "unknown option '-x'")},
        {QRVL_PATH, "QRVL", {"a.txt", "--frob", "b.txt"}, Answer::refusal, refusal("QRVL", "unknown option '--frob'")},
        // After "--" every argument is a file: the program starts (and its
        // machine refuses the setting).
        {QRVL_PATH, "QRVL", {"--", "--help", "-x"}, Answer::started, ""},
        {QRVL_PATH, "QRVL", {"-"}, Answer::started, ""},
        {ECPTEST_PATH, "ecptest", {"--help"}, Answer::help, ""},
        {ECPTEST_PATH, "ecptest", {"-h"}, Answer::help, ""},
        {ECPTEST_PATH, "ecptest", {"--version"}, Answer::version, ""},
        {ECPTEST_PATH, "ecptest", {"-x"}, Answer::refusal, refusal("ecptest", "unknown option '-x'")},
        {ECPTEST_PATH, "ecptest", {"stray"}, Answer::refusal, refusal("ecptest", "unexpected argument 'stray" + ecptest_none)},
        {ECPTEST_PATH, "ecptest", {"--", "-x"}, Answer::refusal, refusal("ecptest", "unexpected argument '-x" + ecptest_none)},
        {LPTCABLE_PATH, "lptcable", {"--help"}, Answer::help, ""},
        {LPTCABLE_PATH, "lptcable", {"-h"}, Answer::help, ""},
        {LPTCABLE_PATH, "lptcable", {"help"}, Answer::help, ""},
        {LPTCABLE_PATH, "lptcable", {"-x"}, Answer::refusal, refusal("lptcable", "unknown option '-x'")},
        {LPTCABLE_PATH, "lptcable", {"show", "lab", "--help"}, Answer::help, ""},
        {LPTCABLE_PATH, "lptcable", {"--version"}, Answer::version, ""},
    };
    for (const Case& c : cases) {
        std::string shown = c.name;
        for (const auto& a : c.args) shown += " " + a;
        SCOPED_TRACE(shown);
        const Outcome r = run(c.path, c.args);
        const std::string name = c.name;
        switch (c.answer) {
            case Answer::help:
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(r.out.starts_with("usage: " + name)) << r.out;
                EXPECT_NE(r.out.find("\n       " + name + " --help | -h | "), std::string::npos) << r.out;
                EXPECT_NE(r.out.find(" | --version\n"), std::string::npos) << r.out;
                EXPECT_NE(r.out.find("(man " + name + ")"), std::string::npos) << r.out;
                EXPECT_NE(r.out.find("/README.md\n"), std::string::npos) << r.out;
                if (name != "lptcable") {
                    EXPECT_NE(r.out.find("\n  PECP_IO "), std::string::npos) << r.out;
                    EXPECT_NE(r.out.find("\n  PECP_SIM "), std::string::npos) << r.out;
                    EXPECT_NE(r.out.find("Exit status: 0 "), std::string::npos) << r.out;
                }
                break;
            case Answer::version:
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.out, name + " (pecp) " PECP_VERSION "\n");
                break;
            case Answer::refusal:
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, c.err);
                break;
            case Answer::started:
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.out, "");
                EXPECT_TRUE(r.err.starts_with("PECP_SIM: ")) << r.err;
                break;
        }
    }
}

}  // namespace
