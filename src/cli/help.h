// Help texts of the command line: the top-level help, a subcommand's help, the comprehensive help
// and the syntax cheat sheet, with the table layout that aligns their listings.
#pragma once

#include "cli/commands.h"

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Width of the help texts: the window width of the first standard stream that is a terminal,
// else of the controlling terminal, else COLUMNS when it is a positive integer, else 80.
int terminalWidth();
// The COLUMNS rule alone: the value when it is a positive integer, else 0.
int columnsFromEnv(const char* value);

// Breaks `text` at white space into lines of at most `width` characters where the words allow,
// keeping the lengths as even as possible (the cube of the room left on each line but the last is
// minimised). A word longer than `width` stands on a line of its own. Empty text gives one empty line.
std::vector<std::string> wrapWords(std::string_view text, std::size_t width);

using HelpRow = std::vector<std::string>;
// Lays out rows of cells in columns two spaces apart; the last column takes what is left of
// `width` after `indent` and the other columns (at least 16) and is wrapped to it.
std::string layoutTable(const std::vector<HelpRow>& rows, std::size_t indent, int width);
// Puts `prefix` in front of every line; the result ends with a line feed unless it is empty.
std::string indentText(std::string_view text, std::string_view prefix);

// The option row of the help table: keys, type, default, description.
HelpRow optionRow(const OptionSpec& option);
// A text as a quoted, escaped string literal.
std::string quoted(std::string_view text);

// The help of one command: with `prefix` in front of every line, with or without the built-in
// option rows and the "Usage:" header.
std::string commandHelp(const CommandSpec& command, std::string_view prefix, bool builtinRows, bool header,
                        int width);
// What `<sub> --help` prints.
std::string subcommandHelp(const CommandSpec& command, int width);
std::string topLevelHelp(int width);
std::string comprehensiveHelp(int width);
std::string syntaxCheatSheet();

}  // namespace cli
