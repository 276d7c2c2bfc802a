/*
 * Turns the program's argument list into an Outcome: text for stdout, an error report for stderr,
 * or a request to start with a configuration path. parseCommandLine first checks the leading words
 * for a subcommand name or a "<comprehensive-help command> <name>" pair. It then runs an
 * OptionScanner over the built-in options across the top-level words, stopping at the subcommand
 * word, and a second scanner over that subcommand's own options across the words after it.
 * Subcommands and long options are matched by a unique prefix of their normalised form. Misses get
 * suggestions ranked by a capped Damerau-Levenshtein distance, and runCommandLine turns the
 * Outcome into output, an exit status or a call to start.
 */
#include "cli/command_line.h"

#include "cli/commands.h"
#include "cli/help.h"
#include "start.h"
#include "utils/ascii.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

using tavrin::utils::asciiLower;

namespace cli {

namespace {

constexpr std::string_view separators = "=:";
// Characters that may sit between a key and its separator to form a compound operator such as "+="
// or "^="; apply decides which of them strings accept.
constexpr std::string_view operatorChars = "#$%&*+,-./<>?@^|~";

bool isSeparator(char c) { return separators.find(c) != std::string_view::npos; }
bool isOperator(char c) { return operatorChars.find(c) != std::string_view::npos; }

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(separator) : "") + items[i];
    return out;
}

// Resolution of a word against a set of names: the one name it is a prefix of (or equals among
// several), the normalised word itself when it matches none, or ambiguous.
struct Resolution {
    int index = -1;          // the name matched, or -1
    bool ambiguous = false;
    std::string normalised;  // the normalised word
};

// The word and each name both go through normalise before the prefix test, so "conf_path",
// "conf-path" and "confpath" match the same names. With names "start" and "stop", "st" is
// ambiguous and "sta" picks "start". An empty word is a prefix of every name.
Resolution resolve(std::string_view word, const std::vector<std::string_view>& names) {
    Resolution r{-1, false, normalise(word)};
    std::vector<int> matched;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (normalise(names[i]).starts_with(r.normalised)) matched.push_back(static_cast<int>(i));
    if (matched.size() == 1) {
        r.index = matched.front();
    } else if (matched.size() > 1) {
        // Among several matches, a name equal to the word wins over the longer names it also
        // prefixes.
        auto exact = std::find_if(matched.begin(), matched.end(),
                                  [&](int i) { return normalise(names[i]) == r.normalised; });
        if (exact != matched.end()) r.index = *exact;
        else r.ambiguous = true;
    }
    return r;
}

// The names a word is a prefix of, in the alphabetical order of their normalised forms.
std::vector<std::string> matchingNames(std::string_view word, const std::vector<std::string_view>& names) {
    std::string key = normalise(word);
    std::vector<std::string_view> matched;
    for (auto name : names)
        if (normalise(name).starts_with(key)) matched.push_back(name);
    // The stable sort keeps table order for names whose normalised forms are equal.
    std::stable_sort(matched.begin(), matched.end(),
                     [](std::string_view a, std::string_view b) { return normalise(a) < normalise(b); });
    return {matched.begin(), matched.end()};
}

// Kept in subcommands() table order, so an index from resolve over these names indexes
// subcommands() directly.
std::vector<std::string_view> subcommandNames() {
    std::vector<std::string_view> names;
    for (const auto& command : subcommands()) names.push_back(command.name);
    return names;
}

// ---- error reports ----

Outcome unknownSubcommand(std::string_view word) {
    // Raw names are compared with the raw word here, whereas long-option suggestions compare
    // normalised forms.
    std::vector<std::pair<std::string, std::string>> candidates;
    for (auto name : subcommandNames()) candidates.emplace_back(name, name);
    auto suggested = suggestions(word, candidates);
    std::string text = "Unknown subcommand \"" + std::string(word) + "\".  ";
    text += suggested.empty() ? "It is not similar to defined subcommands.\n\n"
                              : "Maybe you meant one of:\n\t" + joined(suggested, " ") + "\n\n";
    return Outcome::error(text + "Run again with subcommand \"help\" to get detailed usage.\n");
}

Outcome ambiguousSubcommand(std::string_view word) {
    return Outcome::error("Ambiguous subcommand \"" + std::string(word) + "\" matches:\n  " +
                          joined(matchingNames(word, subcommandNames()), "\n  ") +
                          "\nRun with no-argument or \"help\" for more details.\n");
}

// ---- one command's option scanning ----

enum class Scope { TopLevel, Subcommand };

struct Scan {
    std::optional<Outcome> outcome;         // set when the run ends during the scan
    std::vector<std::string> positional;    // top level: the subcommand word and everything after it
    std::vector<std::string> values;        // one per String option of the command, in table order
};

class OptionScanner {
public:
    // Built-in options come first, then the command's own. longNames_ runs parallel to options_,
    // so an index that resolve returns over longNames_ also indexes options_. A null command scans
    // built-ins only.
    OptionScanner(const CommandSpec* command, int width) : command_(command), width_(width) {
        options_ = builtinOptions();
        if (command_) options_.insert(options_.end(), command_->options.begin(), command_->options.end());
        for (const auto& option : options_) longNames_.push_back(option.longName);
    }

    Scan scan(const std::vector<std::string>& words, Scope scope) {
        Scan result;
        // Every option, built-in ones included, gets a slot seeded with its default, so values is
        // indexed like options_; runSubcommand relies on this when it reads its option after the
        // built-ins.
        for (const auto& option : options_) result.values.emplace_back(option.defaultValue);
        // Scanning stops at the first word that produces an outcome.
        for (std::size_t i = 0; i < words.size() && !result.outcome; ++i) {
            const std::string& word = words[i];
            // "--" ends option parsing. At top level all later words become positional; in a
            // subcommand any word after it is an error.
            if (word == "--") {
                if (scope == Scope::Subcommand && i + 1 < words.size()) result.outcome = nonOption(words[i + 1]);
                result.positional.insert(result.positional.end(), words.begin() + i + 1, words.end());
                break;
            }
            // A bare "-" counts as a non-option, like any word that does not start with '-'.
            if (word.size() < 2 || word[0] != '-') {
                if (scope == Scope::Subcommand) {
                    result.outcome = nonOption(word);
                } else if (resolve(word, subcommandNames()).index >= 0) {
                    result.positional.insert(result.positional.end(), words.begin() + i, words.end());
                    break;
                } else {
                    result.positional.push_back(word);
                }
                continue;
            }
            // A "--" prefix means one long option; a single dash starts a cluster of short
            // options.
            result.outcome = word[1] == '-' ? longOption(words, i, result) : shortOption(words, i, result);
        }
        return result;
    }

private:
    // Dereferences command_, which is sound because this is reached only in Subcommand scope,
    // where the scanner is always built with a command.
    Outcome nonOption(const std::string& word) const {
        return Outcome::error(std::string(command_->name) + " does not expect non-option arguments at \"" + word +
                              "\".\nRun with --help for full usage.\n");
    }

    // The next word as a value (consumed), or the empty value when there is none.
    static std::string nextWord(const std::vector<std::string>& words, std::size_t& i) {
        // Advancing i here makes the caller's loop skip the consumed word.
        return i + 1 < words.size() ? words[++i] : std::string();
    }

    std::optional<Outcome> longOption(const std::vector<std::string>& words, std::size_t& i, Scan& result) {
        std::string_view body = std::string_view(words[i]).substr(2);
        // Splits "--key[op]=value": for "--path+=foo", sep is 5 and keyEnd walks back over '+' to
        // 4, giving key "path", op "+=" and value "foo". "--path=foo" gives op "=". With no
        // separator, the whole body is the key and there is no value.
        std::size_t sep = body.find_first_of(separators);
        if (sep == 0) sep = std::string_view::npos;  // "--=x" has no separator
        std::string_view key = body;
        std::string_view op;
        std::optional<std::string> value;
        if (sep != std::string_view::npos) {
            std::size_t keyEnd = sep;
            while (keyEnd > 0 && isOperator(body[keyEnd - 1])) --keyEnd;
            key = body.substr(0, keyEnd);
            op = body.substr(keyEnd, sep + 1 - keyEnd);
            value = std::string(body.substr(sep + 1));
        }

        Resolution r = resolve(key, longNames_);
        if (r.ambiguous) {
            return Outcome::error("Ambiguous long option prefix \"" + std::string(key) + "\" matches:\n  " +
                                  joined(matchingNames(key, longNames_), "\n  ") +
                                  " \nRun with --help for more details.\n");
        }
        if (r.index < 0) {
            // An unmatched "version" is still answered with output. It consumes the next word when
            // no inline value was given.
            if (r.normalised == "version") {
                if (!value) nextWord(words, i);
                return Outcome::output("Unknown version\n");
            }
            std::vector<std::pair<std::string, std::string>> candidates;
            // Suggestions compare normalised forms but display the names as written.
            for (auto name : longNames_) candidates.emplace_back(normalise(name), name);
            auto suggested = suggestions(r.normalised, candidates);
            std::string text = "Unknown long option: \"" + std::string(key) + "\"\n\n";
            if (!suggested.empty()) text += "Maybe you meant one of:\n\t" + joined(suggested, " ") + "\n\n";
            return Outcome::error(text + "Run with --help for full usage.\n");
        }
        const OptionSpec& option = options_[static_cast<std::size_t>(r.index)];
        // Only String options take the next word when no value is inline; if there is no next
        // word, the value is empty.
        if (option.kind == OptionKind::String && !value) value = nextWord(words, i);
        return apply(static_cast<std::size_t>(r.index), key, op, value.value_or(""), result);
    }

    std::optional<Outcome> shortOption(const std::vector<std::string>& words, std::size_t& i, Scan& result) {
        const std::string& word = words[i];
        // Each character after '-' is a short key, so flags can be clustered as in "-ab". The
        // first key that takes a value, or carries an operator, ends the word.
        for (std::size_t pos = 1; pos < word.size(); ++pos) {
            char key = word[pos];
            std::string_view rest = std::string_view(word).substr(pos + 1);
            std::size_t opEnd = 0;
            while (opEnd < rest.size() && isOperator(rest[opEnd])) ++opEnd;
            // For "-c+=x" rest is "+=x" and opEnd stops at 1 on '=', so op is "+=" and the value
            // is "x". In "-c+x" no separator follows, so there is no operator and a String option
            // takes "+x" as its value.
            bool hasOperator = opEnd < rest.size() && isSeparator(rest[opEnd]);

            auto found = std::find_if(options_.begin(), options_.end(),
                                      [&](const OptionSpec& o) { return o.shortName != 0 && o.shortName == key; });
            if (found == options_.end())
                return Outcome::error("Unknown short option: \"" + std::string(1, key) +
                                      "\"\n\nRun with --help for full usage.\n");
            std::size_t index = static_cast<std::size_t>(found - options_.begin());
            // An operator form consumes the rest of the word whatever the option's kind.
            if (hasOperator) {
                return apply(index, std::string_view(&word[pos], 1), rest.substr(0, opEnd + 1),
                             rest.substr(opEnd + 1), result);
            }
            if (found->kind != OptionKind::String) {
                if (auto outcome = apply(index, std::string_view(&word[pos], 1), "", "", result)) return outcome;
                continue;  // a flag: the next character is another short option
            }
            // "-cvalue" takes the value inline; "-c value" takes the next word.
            std::string value = rest.empty() ? nextWord(words, i) : std::string(rest);
            return apply(index, std::string_view(&word[pos], 1), "", value, result);
        }
        return std::nullopt;
    }

    // Applies one occurrence of an option; an outcome when it ends the run.
    std::optional<Outcome> apply(std::size_t index, std::string_view keyTyped, std::string_view op,
                                 std::string_view value, Scan& result) {
        // For strings, an op of length 0 or 1 ("", "=", ":") replaces the value, a leading '+' or
        // '&' appends and '^' prepends. With "a" stored and value "b", "+=" gives "ab" and "^="
        // gives "ba". Repeated occurrences act in order on one slot.
        const OptionSpec& option = options_[index];
        switch (option.kind) {
            case OptionKind::Help:
                // A scanner with a command shows that subcommand's help, and the top-level scanner
                // shows the top-level help.
                return Outcome::output(command_ ? subcommandHelp(*command_, width_) : topLevelHelp(width_));
            case OptionKind::HelpSyntax:
                return Outcome::output(syntaxCheatSheet());
            case OptionKind::String: {
                std::string& current = result.values[index];
                if (op.size() <= 1) current = std::string(value);
                else if (op[0] == '+' || op[0] == '&') current += value;
                else if (op[0] == '^') current = std::string(value) + current;
                else
                    return Outcome::error("Bad operator (\"" + std::string(op) + "\") for strings, param " +
                                          std::string(keyTyped) + "\n");
                return std::nullopt;
            }
        }
        // Kinds other than the three handled above end nothing.
        return std::nullopt;
    }

    const CommandSpec* command_;  // null: the top-level command
    // Line width forwarded to the help text builders.
    int width_;
    std::vector<OptionSpec> options_;
    std::vector<std::string_view> longNames_;
};

// `<name> [words...]` of a subcommand that takes options.
Outcome runSubcommand(const CommandSpec& command, const std::vector<std::string>& words, int width) {
    OptionScanner scanner(&command, width);
    Scan scan = scanner.scan(words, Scope::Subcommand);
    if (scan.outcome) return *scan.outcome;
    switch (command.action) {
        case CommandAction::Start: {
            const auto& options = builtinOptions();
            // Reads the first slot after the built-in options, so the Start command's first own
            // option must be the configuration path string.
            return Outcome::start(scan.values[options.size()]);  // confPath follows the built-in options
        }
        case CommandAction::Version: return Outcome::output(std::string(versionText) + "\n");
        case CommandAction::Comprehensive: return Outcome::output(comprehensiveHelp(width));
    }
    // Reached only for an action value outside the listed enumerators.
    return Outcome::output("");
}

}  // namespace

// The first character is kept as is, so a leading '-' survives and the first letter's case
// matters. Later '_' and '-' are dropped and the rest lowercased: "conf_Path" becomes "confpath"
// and "Start-Up" becomes "Startup".
std::string normalise(std::string_view word) {
    if (word.empty()) return {};
    std::string out(1, word.front());
    for (char c : word.substr(1)) {
        if (c == '_' || c == '-') continue;
        out += asciiLower(c);
    }
    return out;
}

// The result is capped at 4 because suggestions only use distances 0 to 3. A length gap of 4 or
// more returns early without building the table.
int editDistance(std::string_view a, std::string_view b) {
    constexpr int cap = 4;
    const std::size_t n = a.size(), m = b.size();
    if ((n > m ? n - m : m - n) >= cap) return cap;
    // Damerau-Levenshtein with unrestricted adjacent transpositions (Lowrance-Wagner): h[i+1][j+1]
    // is the distance of the first i bytes of a to the first j bytes of b; row and column 0 hold
    // a bound that no real path reaches.
    const int far = static_cast<int>(n + m);
    std::vector<std::vector<int>> h(n + 2, std::vector<int>(m + 2, far));
    for (std::size_t i = 0; i <= n; ++i) h[i + 1][1] = static_cast<int>(i);
    for (std::size_t j = 0; j <= m; ++j) h[1][j + 1] = static_cast<int>(j);
    // Zero means the byte has not been seen yet. Row 0 and column 0 hold far, so the transposition
    // term cannot win before a real earlier match exists.
    std::array<std::size_t, 256> lastRowOf{};  // last row (1-based) where each byte occurred in a
    for (std::size_t i = 1; i <= n; ++i) {
        std::size_t lastMatchColumn = 0;
        for (std::size_t j = 1; j <= m; ++j) {
            // k is the latest row of a holding b[j-1], and l is the latest column in this row
            // where a[i-1] matched. The fourth term swaps those two characters and pays for the
            // ones between, so "strat" against "start" costs 1.
            std::size_t k = lastRowOf[static_cast<unsigned char>(b[j - 1])];
            std::size_t l = lastMatchColumn;
            int cost = 1;
            if (a[i - 1] == b[j - 1]) {
                cost = 0;
                lastMatchColumn = j;
            }
            h[i + 1][j + 1] = std::min({h[i][j] + cost, h[i + 1][j] + 1, h[i][j + 1] + 1,
                                        h[k][l] + static_cast<int>((i - k - 1) + 1 + (j - l - 1))});
        }
        lastRowOf[static_cast<unsigned char>(a[i - 1])] = i;
    }
    return std::min(h[n + 1][m + 1], cap);
}

std::vector<std::string> suggestions(std::string_view word,
                                     const std::vector<std::pair<std::string, std::string>>& candidates) {
    std::vector<int> distances;
    for (const auto& candidate : candidates) distances.push_back(editDistance(word, candidate.first));
    std::vector<bool> taken(candidates.size(), false);
    std::vector<std::string> out;
    // Candidates are taken in distance tiers up to 3 while fewer than three are held. Inside a
    // tier every candidate at that distance is added, so one tier can push the list past three.
    // Distances {2,0,1,1} yield candidates 1, 2 and 3, then stop before index 0.
    for (int d = 0; d <= 3 && out.size() < 3; ++d) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (!taken[i] && distances[i] <= d) {
                taken[i] = true;
                out.push_back(candidates[i].second);
            }
        }
    }
    return out;
}

Outcome parseCommandLine(const std::vector<std::string>& args, int width) {
    const auto& commands = subcommands();
    const auto names = subcommandNames();
    // Maps a resolution to its subcommand, or null when nothing matched.
    auto commandAt = [&](const Resolution& r) -> const CommandSpec* {
        return r.index >= 0 ? &commands[static_cast<std::size_t>(r.index)] : nullptr;
    };

    // The first words are looked at before any option.
    if (!args.empty()) {
        Resolution first = resolve(args[0], names);
        // A first word that does not start with '-' and names no subcommand fails at once, before
        // any option is scanned.
        if (!args[0].empty() && args[0][0] != '-' && !first.ambiguous && first.index < 0)
            return unknownSubcommand(args[0]);
        if (first.ambiguous) return ambiguousSubcommand(args[0]);
        const CommandSpec* command = commandAt(first);
        // Exactly two words with the comprehensive-help command first ask for help on the second
        // word; naming that command itself gives the comprehensive help.
        if (args.size() == 2 && command && command->action == CommandAction::Comprehensive) {
            Resolution second = resolve(args[1], names);
            if (second.ambiguous) return ambiguousSubcommand(args[1]);
            const CommandSpec* about = commandAt(second);
            if (!about) return unknownSubcommand(args[1]);
            if (about->action == CommandAction::Comprehensive) return Outcome::output(comprehensiveHelp(width));
            return Outcome::output(subcommandHelp(*about, width));
        }
    }

    // Top-level options, up to the subcommand word.
    Scan top = OptionScanner(nullptr, width).scan(args, Scope::TopLevel);
    // This scan sees built-in options only; an outcome from it, such as help output, ends the run
    // before any subcommand is chosen.
    if (top.outcome) return *top.outcome;
    // No subcommand word and no other non-option was given.
    if (top.positional.empty()) return Outcome::output(topLevelHelp(width));

    // The front may be a non-option that names no subcommand, kept by the top-level scan; it is
    // then reported in its normalised form.
    Resolution chosen = resolve(top.positional.front(), names);
    if (chosen.ambiguous) return ambiguousSubcommand(top.positional.front());
    const CommandSpec* command = commandAt(chosen);
    if (!command) return unknownSubcommand(chosen.normalised);
    // Words after the comprehensive-help command are ignored here.
    if (command->action == CommandAction::Comprehensive) return Outcome::output(comprehensiveHelp(width));
    // The remaining words go to the subcommand's own scanner.
    return runSubcommand(*command, {top.positional.begin() + 1, top.positional.end()}, width);
}

int runCommandLine(const std::vector<std::string>& args, int width) {
    Outcome outcome = parseCommandLine(args, width);
    // Output goes to stdout with status 0 and errors to stderr with status 1, each flushed at
    // once. Start passes the configuration path to tavrin::start and returns 0 if that call
    // returns.
    switch (outcome.kind) {
        case Outcome::Kind::Output:
            std::fwrite(outcome.text.data(), 1, outcome.text.size(), stdout);
            std::fflush(stdout);
            return 0;
        case Outcome::Kind::Error:
            std::fwrite(outcome.text.data(), 1, outcome.text.size(), stderr);
            std::fflush(stderr);
            return 1;
        case Outcome::Kind::Start:
            tavrin::start(outcome.text);
    }
    return 0;
}

}  // namespace cli
