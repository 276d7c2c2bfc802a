// Help layout pieces: the minimum-raggedness wrap, the table layout, indenting, quoting, and the
// COLUMNS rule of the terminal width.
#include "cli/help.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

using Lines = std::vector<std::string>;

TEST(HelpWrap, BalancesLinesInsteadOfFillingGreedily) {
    struct Case {
        std::string text;
        std::size_t width;
        Lines lines;
    };
    const std::vector<Case> cases{
        // Greedy would give "aaa bb" / "cc" / "ddddd" (penalty 64); balanced lines cost 27 + 1.
        {"aaa bb cc ddddd", 6, {"aaa", "bb cc", "ddddd"}},
        {"print comprehensive or per-cmd help", 29, {"print comprehensive or", "per-cmd help"}},
        {"a b c d e f g h", 7, {"a b c d", "e f g h"}},
        // The last line is free: no reason to pull words down into it.
        {"one two three four", 14, {"one two three", "four"}},
        // A word longer than the column stands alone.
        {"advanced: prepend,plurals,..", 16, {"advanced:", "prepend,plurals,.."}},
        {"x averyveryverylongword y", 5, {"x", "averyveryverylongword", "y"}},
        {"fits   exactly\tin one", 19, {"fits exactly in one"}},
        {"", 16, {""}},
        {"   ", 16, {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::wrapWords(c.text, c.width), c.lines) << c.text;
}

TEST(HelpTable, Layout) {
    struct Case {
        std::vector<cli::HelpRow> rows;
        std::size_t indent;
        int width;
        std::string text;
    };
    const std::vector<Case> cases{
        {{}, 2, 80, ""},
        // Empty middle cells keep their gap; an empty last cell leaves the padding.
        {{{"ab", "", "x"}, {"abcd", "", ""}}, 0, 80, "ab      x\nabcd    \n"},
        // The last column is what is left after the indent and the leader (30 - 4 - 6 = 20).
        {{{"key", "one two three four five six"}}, 4, 30, "key  one two three four\n     five six\n"},
        // ...but never under 16.
        {{{"key", "one two three four five six"}}, 4, 10, "key  one two three\n     four five six\n"},
        // A last cell with line feeds is cut there, not wrapped.
        {{{"k", "first line\nsecond"}}, 0, 80, "k  first line\n   second\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::layoutTable(c.rows, c.indent, c.width), c.text);
}

TEST(HelpText, IndentAndQuote) {
    EXPECT_EQ(cli::indentText("a\n\nb", "  "), "  a\n  \n  b\n");
    EXPECT_EQ(cli::indentText("a\n", "> "), "> a\n");
    EXPECT_EQ(cli::indentText("", "  "), "");
    EXPECT_EQ(cli::quoted("global_conf.json"), "\"global_conf.json\"");
    EXPECT_EQ(cli::quoted("a\"b'c\\d\te\nf\x01g\x7f\xc3"), "\"a\\\"b\\'c\\\\d\\te\\nf\\x01g\\x7F\\xC3\"");
}

TEST(HelpText, OptionRows) {
    const auto& start = cli::subcommands()[1];
    EXPECT_EQ(cli::optionRow(start.options.at(0)),
              (cli::HelpRow{"-c=, --confPath=", "string", "\"global_conf.json\"", "set confPath"}));
    EXPECT_EQ(cli::optionRow(cli::builtinOptions().at(1)),
              (cli::HelpRow{"--help-syntax", "", "", "advanced: prepend,plurals,.."}));
    EXPECT_EQ(cli::optionRow({"dry_run", 'n', cli::OptionKind::String, "string", "", ""}),
              (cli::HelpRow{"-n=, --dry-run=", "string", "\"\"", "set dry_run"}));
}

TEST(HelpWidth, ColumnsMustBeAPositiveInteger) {
    const std::vector<std::pair<const char*, int>> cases{
        {"100", 100}, {"60", 60}, {"1", 1}, {"0", 0}, {"-5", 0}, {"+5", 0}, {"12x", 0},
        {" 80", 0},   {"", 0},    {nullptr, 0}, {"99999999999", 0},
    };
    for (const auto& [value, width] : cases) EXPECT_EQ(cli::columnsFromEnv(value), width) << (value ? value : "(unset)");
}

namespace {

// Measures the terminal width in a child that has no controlling terminal, with a pseudo-terminal
// of the given width standing as standard input or output; the child's exit status is the width.
int widthWithTerminal(int fd, unsigned short columns, const char* columnsEnv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int master = -1, slave = -1;
        winsize size{};
        size.ws_col = columns;
        size.ws_row = 24;
        if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) ::_exit(255);
        ::setsid();
        ::dup2(slave, fd);
        if (columnsEnv) ::setenv("COLUMNS", columnsEnv, 1);
        else ::unsetenv("COLUMNS");
        ::_exit(cli::terminalWidth() & 0xff);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(HelpWidth, TerminalOfAStandardStreamComesFirst) {
    EXPECT_EQ(widthWithTerminal(STDIN_FILENO, 123, "77"), 123);
    EXPECT_EQ(widthWithTerminal(STDOUT_FILENO, 90, nullptr), 90);
    // A terminal that reports width 0, and no controlling terminal: COLUMNS, else 80.
    EXPECT_EQ(widthWithTerminal(STDIN_FILENO, 0, "77"), 77);
    EXPECT_EQ(widthWithTerminal(STDIN_FILENO, 0, nullptr), 80);
}
