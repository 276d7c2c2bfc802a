/*
 * Holds the command table as function-local statics, built once on first call and returned by
 * reference, so the parser and the help texts read one shared instance. The order of the entries
 * is the order of the help listings.
 */
#include "cli/commands.h"

namespace cli {

const std::vector<OptionSpec>& builtinOptions() {
    static const std::vector<OptionSpec> options{
        {"help", 'h', OptionKind::Help, "", "", "print this help"},
        {"help-syntax", 0, OptionKind::HelpSyntax, "", "", "advanced: prepend,plurals,.."},
    };
    return options;
}

const std::vector<CommandSpec>& subcommands() {
    // Only start has an option of its own: confPath, short form c, a string whose default is
    // global_conf.json.
    static const std::vector<CommandSpec> commands{
        {"help", "print comprehensive or per-cmd help", CommandAction::Comprehensive, {}},
        {"start", "", CommandAction::Start,
         {{"confPath", 'c', OptionKind::String, "string", "global_conf.json", ""}}},
        {"version", "", CommandAction::Version, {}},
    };
    return commands;
}

}  // namespace cli
