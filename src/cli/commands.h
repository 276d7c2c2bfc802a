// The command table of the command line: the subcommands, their options and the built-in options
// every command carries. The parser and the help texts both read it.
#pragma once

#include "version.h"

#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class OptionKind {
    Help,        // -h / --help: prints the command's help
    HelpSyntax,  // --help-syntax: prints the syntax cheat sheet
    String,      // a text value, updated by the string operators
};

struct OptionSpec {
    std::string_view longName;
    char shortName;  // 0: none
    OptionKind kind;
    std::string_view type;          // shown in the help table
    std::string_view defaultValue;  // String options only
    std::string_view description;   // empty: "set <name>"
};

enum class CommandAction { Comprehensive, Start, Version };

struct CommandSpec {
    std::string_view name;
    std::string_view description;
    CommandAction action;
    std::vector<OptionSpec> options;  // besides the built-in ones
};

inline constexpr std::string_view programName = "tavrin";
inline constexpr std::string_view versionText = kTavrinVersion;

// -h/--help and --help-syntax, in the order of the help tables.
const std::vector<OptionSpec>& builtinOptions();
// help, start, version: the order of the help listings and of suggestions.
const std::vector<CommandSpec>& subcommands();

}  // namespace cli
