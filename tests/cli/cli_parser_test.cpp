// The command-line parser without a process: normalised names, the edit distance and the passes
// of the suggestions, and outcomes that are easier to read as values.
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <ostream>

namespace cli {
// Lets gtest print an Outcome in a failed expectation as its kind and text. The kinds array is
// indexed by the enum's integer value, so its order must follow Outcome's kinds numbered 0 to 2.
void PrintTo(const Outcome& outcome, std::ostream* os) {
    static const char* kinds[] = {"output", "error", "start"};
    *os << kinds[static_cast<int>(outcome.kind)] << " \"" << outcome.text << "\"";
}
}  // namespace cli

using cli::Outcome;

// The cases show the rule. The first character is kept as it is, so "Start" stays capitalised and
// a leading '-' or '_' survives. Each later '-' and '_' is dropped, and each later ASCII letter is
// lower-cased, so "--help" becomes "-help".
TEST(CommandLineParser, Normalise) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"sTaRt", "start"}, {"st-art", "start"}, {"s_tart", "start"}, {"Start", "Start"},
        {"--help", "-help"}, {"help-syntax", "helpsyntax"}, {"confPath", "confpath"}, {"_a_B-c", "_abc"},
        {"", ""},           {"-", "-"},           {"ÉX-y", "Éxy"} /* bytes beyond ASCII are kept */,
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(cli::normalise(word), expected) << word;
}

// Each pair is checked in both orders, so the distance must be symmetric. An adjacent swap costs
// one ("ab"/"ba"), and case counts ("STart" is 2 from "start"). Any distance above 4 comes back as
// 4, which is enough for the suggestion passes that stop at 3.
TEST(CommandLineParser, EditDistanceCountsUpToFour) {
    struct Case {
        std::string a, b;
        int distance;
    };
    const std::vector<Case> cases{
        {"start", "start", 0}, {"strat", "start", 1}, {"stat", "start", 1},  {"STart", "start", 2},
        {"START", "start", 4}, {"vers", "help", 3},   {"x", "help", 4},      {"ab", "ba", 1},
        {"abc", "", 3},        {"", "abcd", 4},       {"-help", "help", 1},  {"--help", "help", 2},
        {"abcdefgh", "hgfedcba", 4} /* far more, counted as 4 */,           {"ca", "abc", 2} /* transpose, then insert between */, {"abcd", "badc", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::editDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(cli::editDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
}

// Each pass takes every name at one more unit of distance, in table order, and a pass is never cut
// short. Passes stop as soon as three or more names have been taken, so the result can hold more
// than three.
TEST(CommandLineParser, SuggestionPassesStopOnceThreeAreTaken) {
    // Pairs each name with itself as both its compared and its shown form.
    auto same = [](std::vector<std::string> names) {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto& n : names) out.emplace_back(n, n);
        return out;
    };
    // Pass 0 takes "ab", pass 1 three more at once: four names, and no pass 2 for "xy".
    EXPECT_EQ(cli::suggestions("ab", same({"ae", "ab", "ac", "xy", "ad"})),
              (std::vector<std::string>{"ab", "ae", "ac", "ad"}));
    // Closer names come first; table order within a pass.
    EXPECT_EQ(cli::suggestions("abcd", same({"abxy", "abcx", "zbcd", "abcd"})),
              (std::vector<std::string>{"abcd", "abcx", "zbcd"}));
    // Traced: "abcd" is pass 0; "abcx" is pass 1, giving two names; "abxy" at distance 2 makes
    // three; "wxyz" at 4 is never reached.
    EXPECT_EQ(cli::suggestions("abcd", same({"wxyz", "abxy", "abcx", "abcd"})),
              (std::vector<std::string>{"abcd", "abcx", "abxy"}));
    // Nothing within 3: no suggestion.
    EXPECT_TRUE(cli::suggestions("x", same({"help", "start", "version"})).empty());
    // Compared and shown forms differ (normalised option names).
    EXPECT_EQ(cli::suggestions("confpat", {{"help", "help"}, {"helpsyntax", "help-syntax"}, {"confpath", "confPath"}}),
              (std::vector<std::string>{"confPath"}));
}

// The default is "global_conf.json". A plain value replaces the path; "+=" and "&=" append; "^="
// prepends. The second case builds "a", then "ab", then "cab", then "cabd". After the option name,
// the first ':' or '=' ends the name, so the rest, including further ':' or '=', is the value.
TEST(CommandLineParser, ConfPathAssignments) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"start"}, "global_conf.json"},
        {{"start", "-c", "a", "--conf+=b", "-c^=c", "-c&=d"}, "cabd"},
        {{"start", "--confPath", "-h"}, "-h"},
        {{"start", "-c", "-c"}, "-c"},  // the next word is the value, whatever it looks like
        {{"start", "-c+-=x"}, "global_conf.jsonx"},
        {{"start", "-c::x"}, ":x"},
        {{"start", "--confPath=a=b:c"}, "a=b:c"},
        {{"start", "--confPath:=x"}, "=x"},
        {{"start", "-c", "a", "--"}, "a"},
    };
    // Width 80 only matters for help text; every case here ends in a start outcome carrying the
    // final path.
    for (const auto& [args, path] : cases) EXPECT_EQ(cli::parseCommandLine(args, 80), Outcome::start(path)) << args.back();
}

// Each report comes from the first bad word, even when a later "--help" would otherwise print
// help. Parameter names appear as the user wrote them ("c" or "confPath"). An empty subcommand is
// a prefix of every subcommand, so it is reported as ambiguous.
TEST(CommandLineParser, ErrorsEndTheRunBeforeLaterWords) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"start", "-c-=x", "--help"}, "Bad operator (\"-=\") for strings, param c\n"},
        {{"start", "--c/=x"}, "Bad operator (\"/=\") for strings, param c\n"},
        {{"start", "--confPath,=x"}, "Bad operator (\",=\") for strings, param confPath\n"},
        {{"start", "--=x"}, "Unknown long option: \"=x\"\n\nRun with --help for full usage.\n"},
        {{"start", "x", "--help"}, "start does not expect non-option arguments at \"x\".\nRun with --help for full usage.\n"},
        {{"start", "-"}, "start does not expect non-option arguments at \"-\".\nRun with --help for full usage.\n"},
        {{"-", "start"},
         "Unknown subcommand \"-\".  It is not similar to defined subcommands.\n\n"
         "Run again with subcommand \"help\" to get detailed usage.\n"},
        {{"--", ""},
         "Ambiguous subcommand \"\" matches:\n  help\n  start\n  version\n"
         "Run with no-argument or \"help\" for more details.\n"},
        {{"version", "-c", "x"}, "Unknown short option: \"c\"\n\nRun with --help for full usage.\n"},
        {{"version", "--conf=x"}, "Unknown long option: \"conf\"\n\nRun with --help for full usage.\n"},
    };
    // args[1] names the case in the trace; every list here has at least two words.
    for (const auto& [args, report] : cases) EXPECT_EQ(cli::parseCommandLine(args, 80), Outcome::error(report)) << args[1];
}
