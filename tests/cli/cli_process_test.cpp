// The command line of the real executable: what each argument list prints, where, and with which
// exit status. `start` cases read the path that was chosen from the start-up's own error line: the
// expected path is missing, every wrong candidate exists (and holds no JSON), so only the right
// choice ends with "cannot read <that path>: No such file or directory".
#include "support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace tavrin::utils;
using namespace testsupport;

namespace {

using Args = std::vector<std::string>;

// Top-level help at 80 columns. start and version have empty descriptions, so their rows keep the
// name column's padding and end in spaces.
const std::string topHelp80 =
    "Usage:\n"
    "  tavrin {SUBCMD}  [sub-command options & parameters]\n"
    "where {SUBCMD} is one of:\n"
    "  help     print comprehensive or per-cmd help\n"
    "  start    \n"
    "  version  \n"
    "\n"
    "tavrin {-h|--help} or with no args at all prints this message.\n"
    "tavrin --help-syntax explains the option syntax.\n"
    "Run \"tavrin {help SUBCMD|SUBCMD --help}\" to see help for just SUBCMD.\n"
    "Run \"tavrin help\" to get *comprehensive* help.\n";

// The options form a four-column table: flags, type, quoted default and description. The widest
// row puts the description at column 46 ("-c=, --confPath=" 16 + 2 + "string" 6 + 2 + the quoted
// default 18 + 2). "-h, --help" is 10 characters, so it gets 36 spaces.
const std::string startHelp80 =
    "Usage:\n"
    "  start [optional-params] \n"
    "Options:\n"
    "  -h, --help" + std::string(36, ' ') + "print this help\n"
    "  --help-syntax" + std::string(33, ' ') + "advanced: prepend,plurals,..\n"
    "  -c=, --confPath=  string  \"global_conf.json\"  set confPath\n";

// Without the confPath row the flags column is 13 wide, and each of the two empty middle columns
// keeps its two-space gap: 13 + 2 + 2 + 2 = 19, so "-h, --help" (10) takes 9 spaces.
const std::string versionHelp80 =
    "Usage:\n"
    "  version [optional-params] \n"
    "Options:\n"
    "  -h, --help" + std::string(9, ' ') + "print this help\n"
    "  --help-syntax" + std::string(6, ' ') + "advanced: prepend,plurals,..\n";

// Only options beyond the built-in -h and --help-syntax are listed for each subcommand. version
// has none, so its "Options:" header ends the text.
const std::string comprehensiveHelp80 =
    "This is a multiple-dispatch command.  -h/--help/--help-syntax is available\n"
    "for top-level/all subcommands.  Usage is like:\n"
    "    tavrin {SUBCMD} [subcommand-opts & args]\n"
    "where subcommand syntaxes are as follows:\n"
    "\n"
    "  start [optional-params] \n"
    "  Options:\n"
    "      -c=, --confPath=  string  \"global_conf.json\"  set confPath\n"
    "\n"
    "  version [optional-params] \n"
    "  Options:\n";

// An empty suggestion selects the "not similar" wording instead of the "Maybe you meant" list.
std::string unknownSubcommand(const std::string& word, const std::string& suggestion) {
    return "Unknown subcommand \"" + word + "\".  " +
           (suggestion.empty() ? "It is not similar to defined subcommands.\n\n"
                               : "Maybe you meant one of:\n\t" + suggestion + "\n\n") +
           "Run again with subcommand \"help\" to get detailed usage.\n";
}

// Without a suggestion, the "Maybe you meant" block and its blank line are left out entirely.
std::string unknownLongOption(const std::string& key, const std::string& suggestion) {
    return "Unknown long option: \"" + key + "\"\n\n" +
           (suggestion.empty() ? "" : "Maybe you meant one of:\n\t" + suggestion + "\n\n") +
           "Run with --help for full usage.\n";
}

std::string nonOption(const std::string& command, const std::string& word) {
    return command + " does not expect non-option arguments at \"" + word + "\".\nRun with --help for full usage.\n";
}

// The empty word is a prefix of all three subcommands, so it matches them all in table order.
const std::string ambiguousSubcommand =
    "Ambiguous subcommand \"\" matches:\n  help\n  start\n  version\n"
    "Run with no-argument or \"help\" for more details.\n";

// The report that a missing config file gives on standard error; exit status 1 is checked
// separately.
std::string cannotRead(const std::string& path) {
    return "Error: unhandled exception: cannot read " + path + ": No such file or directory [ValueError]\n";
}

// Names an argument list in failure traces; empty words become "(empty)" so they stay visible.
std::string describe(const Args& args) {
    if (args.empty()) return "(none)";
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + (a.empty() ? std::string("(empty)") : a);
    return out;
}


// By default COLUMNS is set to the empty string and the child gets no terminal. The width
// therefore falls back to 80, which the *80 texts assume. Each run is bounded at 15 seconds.
ProcessResult run(const Args& args, const std::map<std::string, std::string>& env = {{"COLUMNS", ""}},
                  const std::string& workDir = "") {
    return runProcess(tavrinBinary(), {.args = args, .env = env, .workDir = workDir, .noTerminal = true},
                      std::chrono::seconds(15));
}

struct PrintCase {
    std::vector<Args> argLists;  // every list gives the same outcome
    std::string out;
    std::string err;
    int status;
};

}  // namespace

// Everything that ends in a text on standard output or a report on standard error.
TEST(CommandLineProcess, ArgumentListsGiveTheirTextsStreamsAndStatus) {
    // Among these cases, help flags before a subcommand give the top-level help ("-h start").
    // "Start" keeps its capital first letter when normalised, so it only earns a suggestion at
    // distance 1. "START" is 4 away and earns none.
    const std::vector<PrintCase> cases{
        {{{}, {"-h"}, {"--help"}, {"--"}, {"-h", "start"}, {"--help=x"}}, topHelp80, "", 0},
        {{{"h"}, {"he"}, {"help"}, {"help", "help"}, {"help", "start", "extra"}}, comprehensiveHelp80, "", 0},
        {{{"v"}, {"version"}, {"vErSiOn"}, {"ver-sion"}}, "1.2.0\n", "", 0},
        {{{"Start"}}, "",
         "Unknown subcommand \"Start\".  Maybe you meant one of:\n\tstart\n\n"
         "Run again with subcommand \"help\" to get detailed usage.\n",
         1},
        {{{"strat"}}, "", unknownSubcommand("strat", "start"), 1},
        {{{"stat"}}, "", unknownSubcommand("stat", "start"), 1},
        {{{"STart"}}, "", unknownSubcommand("STart", "start"), 1},
        {{{"START"}}, "", unknownSubcommand("START", ""), 1},
        {{{"VERSION"}}, "", unknownSubcommand("VERSION", ""), 1},
        {{{"x"}}, "", unknownSubcommand("x", ""), 1},
        {{{""}, {"help", ""}}, "", ambiguousSubcommand, 1},
        {{{"help", "start"}, {"help", "st"}, {"start", "--help"}, {"start", "-h"}, {"start", "-hx"},
          {"start", "-c", "b", "--help"}, {"start", "--help=x"}, {"start", "-h=x"}},
         startHelp80, "", 0},
        {{{"help", "version"}, {"version", "--help"}, {"v", "-h"}}, versionHelp80, "", 0},
        {{{"help", "strat"}}, "", unknownSubcommand("strat", "start"), 1},
        {{{"help", "--help"}}, "", unknownSubcommand("--help", "help"), 1},
        {{{"--version"}, {"start", "--version"}, {"version", "--version"}, {"--version", "x"}, {"--version=1"}},
         "Unknown version\n", "", 0},
        {{{"start", "x"}}, "", nonOption("start", "x"), 1},
        {{{"version", "x"}}, "", nonOption("version", "x"), 1},
        {{{"start", "--", "-c", "x"}}, "", nonOption("start", "-c"), 1},
        {{{"start", "--confPath-=x"}}, "", "Bad operator (\"-=\") for strings, param confPath\n", 1},
        {{{"start", "-c-=x"}}, "", "Bad operator (\"-=\") for strings, param c\n", 1},
        {{{"start", "--conf*=x"}}, "", "Bad operator (\"*=\") for strings, param conf\n", 1},
        {{{"start", "--he"}}, "",
         "Ambiguous long option prefix \"he\" matches:\n  help\n  help-syntax \nRun with --help for more details.\n", 1},
        {{{"start", "--+=x"}}, "",
         "Ambiguous long option prefix \"\" matches:\n  confPath\n  help\n  help-syntax \n"
         "Run with --help for more details.\n",
         1},
        {{{"start", "--CONFPATH=x"}}, "", unknownLongOption("CONFPATH", "confPath"), 1},
        {{{"start", "--vers"}}, "", unknownLongOption("vers", "help"), 1},
        {{{"start", "--bogus", "--help"}}, "", unknownLongOption("bogus", ""), 1},
        {{{"--hlep"}}, "", unknownLongOption("hlep", "help"), 1},
        {{{"start", "-x"}}, "", "Unknown short option: \"x\"\n\nRun with --help for full usage.\n", 1},
        {{{"start", "-C", "x"}}, "", "Unknown short option: \"C\"\n\nRun with --help for full usage.\n", 1},
        {{{"-c", "x", "start"}}, "", "Unknown short option: \"c\"\n\nRun with --help for full usage.\n", 1},
        {{{"--confPath", "x", "start"}}, "", unknownLongOption("confPath", ""), 1},
        {{{"--", "--help"}}, "", unknownSubcommand("-help", "help"), 1},
        {{{"--", "x"}}, "", unknownSubcommand("x", ""), 1},
        {{{"-"}}, "", unknownSubcommand("-", ""), 1},
    };
    for (const auto& c : cases) {
        for (const auto& args : c.argLists) {
            // Each argument list runs in its own process, so no list can affect another's outcome.
            auto r = run(args);
            SCOPED_TRACE(describe(args));
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.exitStatus, c.status);
        }
    }
}

namespace {

struct StartCase {
    std::vector<Args> argLists;
    // The path the start-up should try to open; it is never created, so opening it must fail.
    std::string chosenPath;
};

// Files that a wrong choice would find; they hold no JSON, so reading one never ends with
// "cannot read".
const std::vector<std::string> decoys{"global_conf.json", "a", "b", "x", "--help", ".bak"};

}  // namespace

TEST(CommandLineProcess, StartRunsWithTheChosenPath) {
    // One case expects "/etc/global_conf.json" to be the missing path, which only proves anything
    // if that file is absent.
    ASSERT_FALSE(std::filesystem::exists("/etc/global_conf.json"));
    const std::vector<StartCase> cases{
        {{{"st"}, {"sta"}, {"sTaRt"}, {"start"}, {"--", "start"}}, "global_conf.json"},
        {{{"start", "-c", "a", "-c", "b"},
          {"start", "--confPath=a", "--confPath", "b"},
          {"start", "-cb"},
          {"start", "-c=b"},
          {"start", "-c:b"},
          {"start", "--confPath:b"},
          {"start", "--conf=b"},
          {"start", "--conf-path=b"},
          {"start", "--cONFPATH=b"},
          {"start", "--conf_path", "b"},
          {"st", "-c", "x", "-c=b"}},
         "b"},
        {{{"start", "--confPath", "--help"}, {"start", "-c", "--help"}}, "--help"},
        {{{"start", "-c"}, {"start", "--confPath="}, {"start", "-c="}}, ""},
        {{{"start", "--confPath+=.bak"}, {"start", "-c&=.bak"}, {"start", "-c", "global_conf", "--conf+=.json.bak"}},
         "global_conf.json.bak"},
        {{{"start", "--confPath^=/etc/"}, {"start", "-c", "conf.json", "-c^=/etc/global_"}}, "/etc/global_conf.json"},
    };
    for (const auto& c : cases) {
        for (const auto& args : c.argLists) {
            SCOPED_TRACE(describe(args));
            // A fresh directory per list holds every decoy except the chosen path. If any other
            // path were picked, it would open and fail later, without "cannot read".
            TempDir dir;
            for (const auto& decoy : decoys)
                if (decoy != c.chosenPath) writeFile(dir.path + "/" + decoy, "not json");
            // The working directory is the temporary one, so relative paths such as "b" resolve
            // among the decoys.
            auto r = run(args, {{"COLUMNS", ""}}, dir.path);
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, cannotRead(c.chosenPath));
            EXPECT_EQ(r.exitStatus, 1);
        }
    }
}

// The decoys above only prove something if a path that exists is read past the open.
TEST(CommandLineProcess, StartReadsAnExistingPath) {
    TempDir dir;
    writeFile(dir.path + "/a", "not json");
    // "a" exists, so the start-up gets past the open and fails on the content instead. The message
    // must then differ from the missing-file one.
    auto r = run({"start", "-c", "a"}, {{"COLUMNS", ""}}, dir.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: unhandled exception: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("cannot read"), std::string::npos) << r.err;
    EXPECT_EQ(r.exitStatus, 1);
}

TEST(CommandLineProcess, SyntaxCheatSheet) {
    // "--helps" is a prefix of the normalised "helpsyntax". "--hElP_sYnTaX" normalises to it
    // exactly. A value given with "=x" is ignored.
    for (const Args& args : {Args{"--help-syntax"}, Args{"start", "--helps"}, Args{"version", "--help-syntax=x"},
                             Args{"start", "--hElP_sYnTaX"}}) {
        SCOPED_TRACE(describe(args));
        auto r = run(args);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.out.rfind("BASIC CHEAT SHEET:\n", 0), 0u);
        // The cheat sheet is fixed text of 47 lines, whatever the width.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 47);
        EXPECT_EQ(r.out.back(), '\n');
    }
}

namespace {

struct WidthCase {
    std::string columns;  // COLUMNS in the child's environment; the child has no terminal
    std::string top, start, version, comprehensive;
};

}  // namespace

// Invalid COLUMNS ("", "abc", "0", "-60") falls back to 80, and 100 needs no wrapping. At 60,
// start's last column would be 60 - 2 - 46 = 12 but is raised to 16, so "advanced:
// prepend,plurals,.." splits. At 40, version's column is 40 - 2 - 19 = 19, and the top help's is
// 40 - 2 - 9 = 29.
TEST(CommandLineProcess, HelpLayoutFollowsTheWidth) {
    const std::string startHelpNarrow =
        "Usage:\n"
        "  start [optional-params] \n"
        "Options:\n"
        "  -h, --help" + std::string(36, ' ') + "print this help\n"
        "  --help-syntax" + std::string(33, ' ') + "advanced:\n" +
        std::string(48, ' ') + "prepend,plurals,..\n"
        "  -c=, --confPath=  string  \"global_conf.json\"  set confPath\n";
    const std::string topHelp40 =
        "Usage:\n"
        "  tavrin {SUBCMD}  [sub-command options & parameters]\n"
        "where {SUBCMD} is one of:\n"
        "  help     print comprehensive or\n" +
        std::string(11, ' ') + "per-cmd help\n"
        "  start    \n"
        "  version  \n"
        "\n"
        "tavrin {-h|--help} or with no args at all prints this message.\n"
        "tavrin --help-syntax explains the option syntax.\n"
        "Run \"tavrin {help SUBCMD|SUBCMD --help}\" to see help for just SUBCMD.\n"
        "Run \"tavrin help\" to get *comprehensive* help.\n";
    const std::string versionHelp40 =
        "Usage:\n"
        "  version [optional-params] \n"
        "Options:\n"
        "  -h, --help" + std::string(9, ' ') + "print this help\n"
        "  --help-syntax" + std::string(6, ' ') + "advanced:\n" +
        std::string(21, ' ') + "prepend,plurals,..\n";

    const std::vector<WidthCase> cases{
        {"", topHelp80, startHelp80, versionHelp80, comprehensiveHelp80},
        {"abc", topHelp80, startHelp80, versionHelp80, comprehensiveHelp80},
        {"0", topHelp80, startHelp80, versionHelp80, comprehensiveHelp80},
        {"-60", topHelp80, startHelp80, versionHelp80, comprehensiveHelp80},
        {"100", topHelp80, startHelp80, versionHelp80, comprehensiveHelp80},
        {"60", topHelp80, startHelpNarrow, versionHelp80, comprehensiveHelp80},
        {"40", topHelp40, startHelpNarrow, versionHelp40, comprehensiveHelp80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("COLUMNS=" + c.columns);
        const std::map<std::string, std::string> env{{"COLUMNS", c.columns}};
        // Each width is checked on all four help texts, each from a separate run.
        EXPECT_EQ(run({}, env).out, c.top);
        EXPECT_EQ(run({"start", "--help"}, env).out, c.start);
        EXPECT_EQ(run({"version", "--help"}, env).out, c.version);
        EXPECT_EQ(run({"help"}, env).out, c.comprehensive);
    }
}
