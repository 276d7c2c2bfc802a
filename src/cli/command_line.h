// The command line: turns the process arguments (without the program name) into one outcome:
// a text for standard output, an error report for standard error, or the start of the gateway.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct Outcome {
    enum class Kind { Output, Error, Start };
    Kind kind;
    std::string text;  // Output: the text to print; Error: the report; Start: the configuration path

    static Outcome output(std::string text) { return {Kind::Output, std::move(text)}; }
    static Outcome error(std::string text) { return {Kind::Error, std::move(text)}; }
    static Outcome start(std::string confPath) { return {Kind::Start, std::move(confPath)}; }
    int exitStatus() const { return kind == Kind::Error ? 1 : 0; }
    bool operator==(const Outcome&) const = default;
};

// First character kept; in the rest '_' and '-' dropped and ASCII letters lowered.
std::string normalise(std::string_view word);
// Damerau-Levenshtein distance (insertion, deletion, substitution and transposition of adjacent
// characters each cost 1; edits may follow a transposition), counted up to 4.
int editDistance(std::string_view a, std::string_view b);
// The candidates (compared, shown) closest to `word`: passes at distance 0 to 3, stopping once
// three or more are taken.
std::vector<std::string> suggestions(std::string_view word,
                                     const std::vector<std::pair<std::string, std::string>>& candidates);

// Decides what the arguments ask for; `width` is the terminal width of the help texts.
Outcome parseCommandLine(const std::vector<std::string>& args, int width);

// Prints the outcome, or calls `start` with the configuration path. Returns the exit status;
// an error of `start` is left to the caller.
int runCommandLine(const std::vector<std::string>& args, int width);

}  // namespace cli
