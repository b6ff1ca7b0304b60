// The command-line conventions of every command, in one table: no operand,
// -h, --help, --version, an unknown option (long and short) and an operand
// too many, each run on the built command. ringmake keeps its own fixed
// answers: -h and no operand give the usage on standard error with status 1.
#include "cmdtest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace cmdtest;

namespace {

// What one invocation answers.
enum class Answer {
    UsageOnErr, // the usage text on standard error, nothing on standard output
    HelpOnOut,  // the usage text on standard output, status 0, nothing on standard error
    Version,    // "NAME (clog) X.Y.Z\n" on standard output, status 0
    Unknown,    // "NAME: unknown option OPT\nTry 'NAME --help'.\n"
    OneLog,     // "NAME: only one LOG can be given\nTry 'NAME --help'.\n"
    Taken,      // the extra word is taken as the command takes operands (its row says how)
};

struct Row {
    std::string name, path;
    int refused;         // the status of a refused command line
    Answer noOperand, h, extra;
    std::string extraErr; // Taken: what standard error says
    int extraStatus;      // Taken: the status
};

const std::string kVersion = std::to_string(CLOG_VERSION_MAJOR) + "." + std::to_string(CLOG_VERSION_MINOR) + "." +
                             std::to_string(CLOG_VERSION_PATCH);

std::vector<Row> rows() {
    return {
        {"ringmake", RINGMAKE_PATH, 1, Answer::UsageOnErr, Answer::UsageOnErr, Answer::UsageOnErr, "", 0},
        // Words after FILE are the text of the line.
        {"ringlog", RINGLOG_PATH, 1, Answer::UsageOnErr, Answer::HelpOnOut, Answer::Taken, "", 0},
        // Several logs are read together.
        {"ringcat", RINGCAT_PATH, 1, Answer::UsageOnErr, Answer::HelpOnOut, Answer::Taken,
         "ringcat: extra: No such file or directory\n", 1},
        {"ringinfo", RINGINFO_PATH, 1, Answer::UsageOnErr, Answer::HelpOnOut, Answer::OneLog, "", 0},
        {"ringverify", RINGVERIFY_PATH, 2, Answer::UsageOnErr, Answer::HelpOnOut, Answer::OneLog, "", 0},
        {"ringresize", RINGRESIZE_PATH, 1, Answer::UsageOnErr, Answer::HelpOnOut, Answer::OneLog, "", 0},
        {"ringsyslogd", RINGSYSLOGD_PATH, 1, Answer::UsageOnErr, Answer::HelpOnOut, Answer::OneLog, "", 0},
        {"ringship", RINGSHIP_PATH, 1, Answer::UsageOnErr, Answer::HelpOnOut, Answer::OneLog, "", 0},
    };
}

// The arguments that make a command otherwise whole, before its operands.
std::vector<std::string> needed(const std::string &name) {
    if (name == "ringresize") return {"-n", "8"};
    if (name == "ringship") return {"--tcp", "127.0.0.1:9"};
    if (name == "ringsyslogd") return {"-u", "sock"};
    return {};
}

void expectAnswer(const Row &row, const Result &r, Answer a, const std::string &word) {
    const std::string usage = "Usage: " + row.name + " ";
    const std::string tryHelp = "Try '" + row.name + " --help'.\n";
    switch (a) {
    case Answer::UsageOnErr:
        EXPECT_EQ(r.status, row.refused);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, usage.size()), usage) << r.err;
        break;
    case Answer::HelpOnOut:
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, usage.size()), usage) << r.out;
        EXPECT_EQ(r.err, "");
        break;
    case Answer::Version:
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, row.name + " (clog) " + kVersion + "\n");
        EXPECT_EQ(r.err, "");
        break;
    case Answer::Unknown:
        EXPECT_EQ(r.status, row.refused);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.name + ": unknown option " + word + "\n" + tryHelp);
        break;
    case Answer::OneLog:
        EXPECT_EQ(r.status, row.refused);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.name + ": only one LOG can be given\n" + tryHelp);
        break;
    case Answer::Taken:
        EXPECT_EQ(r.status, row.extraStatus);
        EXPECT_EQ(r.err, row.extraErr);
        break;
    }
}

TEST(CommandConventions, EveryCommand) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        {
            Log log;
            ASSERT_TRUE(log.create(dir.file("log"), 8, 40));
        }
        auto with = [&](std::vector<std::string> args) {
            const std::vector<std::string> pre = needed(row.name);
            args.insert(args.begin(), pre.begin(), pre.end());
            return args;
        };
        expectAnswer(row, run(row.path, {}, "", dir.path()), row.noOperand, "");
        expectAnswer(row, run(row.path, {"-h"}, "", dir.path()), row.h, "-h");
        expectAnswer(row, run(row.path, {"--help"}, "", dir.path()), Answer::HelpOnOut, "--help");
        expectAnswer(row, run(row.path, {"--version"}, "", dir.path()), Answer::Version, "--version");
        // An unknown option is refused before anything is done with the log.
        const std::string before = readFile(dir.file("log"));
        for (const std::string bad : {"--bogus", "-Z"}) {
            SCOPED_TRACE(bad);
            expectAnswer(row, run(row.path, with({bad, "log"}), "", dir.path()), Answer::Unknown, bad);
        }
        EXPECT_TRUE(readFile(dir.file("log")) == before);
        if (row.name == "ringmake") {
            // An operand too many is answered with the usage, and nothing is
            // made; "--" lets a name begin with "-".
            expectAnswer(row, run(row.path, {"-f", "log", "extra"}, "", dir.path()), Answer::UsageOnErr, "");
            EXPECT_FALSE(access(dir.file("extra").c_str(), F_OK) == 0);
            EXPECT_TRUE(readFile(dir.file("log")) == before);
            const Result r = run(row.path, {"-f", "-n", "4", "--", "-dash"}, "", dir.path());
            EXPECT_EQ(r.status, 0) << r.err;
            Log made;
            EXPECT_TRUE(made.open(dir.file("-dash"), 0));
            continue;
        }
        expectAnswer(row, run(row.path, with({"log", "extra"}), "", dir.path()), row.extra, "");
        if (row.name == "ringlog") {
            EXPECT_EQ(storedTexts(dir.file("log")).size(), 1u);
        }
    }
}

} // namespace
