/*
 * Builds the help texts of the command line from the command table. terminalWidth picks the width.
 * layoutTable aligns cells into columns and wraps the last column with wrapWords. indentText nests
 * those tables under prefixes, and commandHelp builds a command's table from optionRow and quoted.
 * topLevelHelp and comprehensiveHelp then walk subcommands() to assemble their listings.
 */
#include "cli/help.h"

#include "utils/hex.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

using tavrin::utils::kUpperHexDigits;

namespace cli {

namespace {

// Spaces after each column but the last; they also count toward the leader that continuation lines
// are indented by.
constexpr std::size_t columnGap = 2;
// Floor for the last column's width, used when the width minus the indent and leader is small or
// negative.
constexpr std::size_t leastLastColumn = 16;

// Returns 0 when the ioctl fails; a terminal whose size is unset also reports 0 columns, and
// callers treat both as unknown.
int windowWidth(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

}  // namespace

int columnsFromEnv(const char* value) {
    // A null or empty value yields 0, the same as an absent variable.
    if (value == nullptr || *value == '\0') return 0;
    long long n = 0;
    for (const char* p = value; *p; ++p) {
        // Any other character, including a sign or a space, refuses the whole value, so "-5" and "
        // 80" give 0.
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + (*p - '0');
        // Checked after each digit, so n stays at most INT_MAX before the next multiply and cannot
        // overflow long long; "2147483648" gives 0.
        if (n > std::numeric_limits<int>::max()) return 0;
    }
    // "0" comes back as 0, which terminalWidth treats as no width.
    return static_cast<int>(n);
}

int terminalWidth() {
    // Only the first stream that is a terminal is asked. If its width is 0, the break skips the
    // remaining streams and goes on to /dev/tty.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (!::isatty(fd)) continue;
        if (int w = windowWidth(fd); w > 0) return w;
        break;
    }
    // O_NOCTTY keeps the open from making it the controlling terminal; the open fails when the
    // process has none, and the search goes on to COLUMNS.
    int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        int w = windowWidth(tty);
        ::close(tty);
        if (w > 0) return w;
    }
    if (int w = columnsFromEnv(std::getenv("COLUMNS")); w > 0) return w;
    return 80;
}

std::vector<std::string> wrapWords(std::string_view text, std::size_t width) {
    std::vector<std::string_view> words;
    constexpr std::string_view blanks = " \t\n\r\f\v";
    for (std::size_t pos = text.find_first_not_of(blanks); pos != std::string_view::npos;) {
        // find_first_of gives npos for the last word; min clamps that to the text's end.
        std::size_t end = std::min(text.find_first_of(blanks, pos), text.size());
        words.push_back(text.substr(pos, end - pos));
        pos = text.find_first_not_of(blanks, end);
    }
    const std::size_t n = words.size();
    if (n == 0) return {""};

    // best[i]: least penalty of laying out words i.. ; next[i]: the word that starts the next line.
    constexpr std::uint64_t infinite = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> best(n + 1, infinite);
    std::vector<std::size_t> next(n + 1, n);
    best[n] = 0;
    // Fills best and next from the last word back, so best[j] is known for every j > i.
    for (std::size_t i = n; i-- > 0;) {
        std::size_t length = 0;
        for (std::size_t j = i + 1; j <= n; ++j) {
            // Length of words i to j-1 joined by single spaces.
            length += words[j - 1].size() + (j - 1 > i ? 1 : 0);
            bool alone = j == i + 1;
            // Stops growing the line once it is past the width, but a single word is always
            // allowed so that every i has a layout.
            if (length > width && !alone) break;
            std::uint64_t room = length >= width ? 0 : width - length;
            // The last line and an overlong lone word cost nothing; any other line costs the cube
            // of its spare room. With width 10, "aa bb" (length 5) costs 125.
            std::uint64_t penalty = (j == n || length > width) ? 0 : room * room * room;
            if (best[j] == infinite) continue;
            std::uint64_t total = penalty + best[j];
            // The strict comparison keeps the shorter line when two choices tie.
            if (total < best[i]) {
                best[i] = total;
                next[i] = j;
            }
        }
    }
    std::vector<std::string> lines;
    // Follows the next chain from word 0; each step emits one line.
    for (std::size_t i = 0; i < n; i = next[i]) {
        std::string line;
        for (std::size_t k = i; k < next[i]; ++k) {
            if (k > i) line += ' ';
            line += words[k];
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string layoutTable(const std::vector<HelpRow>& rows, std::size_t indent, int width) {
    // Every row must have at least one cell and as many cells as the first row.
    if (rows.empty()) return "";
    const std::size_t columns = rows.front().size();
    std::vector<std::size_t> widths(columns - 1, 0);
    for (const auto& row : rows)
        for (std::size_t c = 0; c + 1 < columns; ++c) widths[c] = std::max(widths[c], row[c].size());
    // The leader is the column where the last cell starts, and the indent of its continuation
    // lines.
    std::size_t leader = 0;
    for (std::size_t w : widths) leader += w + columnGap;
    // Signed so the room can go below zero; for example width 80, indent 4 and leader 30 leave 46.
    long long room = static_cast<long long>(width) - static_cast<long long>(indent) - static_cast<long long>(leader);
    std::size_t lastWidth = std::max<long long>(static_cast<long long>(leastLastColumn), room);

    std::string out;
    for (const auto& row : rows) {
        for (std::size_t c = 0; c + 1 < columns; ++c) out += row[c] + spaces(widths[c] + columnGap - row[c].size());
        const std::string& last = row.back();
        std::vector<std::string> lines;
        // A last cell holding line feeds keeps its own lines unwrapped; an empty piece after a
        // final line feed is dropped.
        if (last.find('\n') != std::string::npos) {
            std::size_t pos = 0;
            for (std::size_t nl; (nl = last.find('\n', pos)) != std::string::npos; pos = nl + 1)
                lines.push_back(last.substr(pos, nl - pos));
            if (pos < last.size()) lines.push_back(last.substr(pos));
        } else {
            lines = wrapWords(last, lastWidth);
        }
        // The indent itself is not added here; the callers add it with indentText.
        for (std::size_t l = 0; l < lines.size(); ++l) out += (l == 0 ? "" : spaces(leader)) + lines[l] + "\n";
    }
    return out;
}

std::string indentText(std::string_view text, std::string_view prefix) {
    std::string out;
    std::size_t pos = 0;
    // Each line, including empty ones, gets the prefix; a last piece without a line feed gets one
    // added, and empty text gives "".
    for (std::size_t nl; (nl = text.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
        out.append(prefix).append(text.substr(pos, nl - pos)).append("\n");
    }
    if (pos < text.size()) out.append(prefix).append(text.substr(pos)).append("\n");
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Read as unsigned char so that bytes above 127 compare above 126 and shift without a sign.
    for (unsigned char ch : text) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\'': out += "\\'"; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\v': out += "\\v"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case 0x1b: out += "\\e"; break;
            default:
                // Other control bytes, DEL and non-ASCII bytes become \x and two digits, high
                // nibble first.
                if (ch < 32 || ch > 126) {
                    out += "\\x";
                    out += kUpperHexDigits[ch >> 4];
                    out += kUpperHexDigits[ch & 15];
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    return out + "\"";
}

HelpRow optionRow(const OptionSpec& option) {
    // Only String options take a value, shown by "=" after each key and by a quoted default.
    const bool takesValue = option.kind == OptionKind::String;
    const std::string assign = takesValue ? "=" : "";
    std::string longName(option.longName);
    // Underscores appear as hyphens in the keys; the fallback description uses the name unchanged.
    std::replace(longName.begin(), longName.end(), '_', '-');
    std::string keys;
    if (option.shortName) keys += std::string("-") + option.shortName + assign + ", ";
    keys += "--" + longName + assign;
    std::string description =
        option.description.empty() ? "set " + std::string(option.longName) : std::string(option.description);
    // Options without a value get an empty default cell, so every row has four cells.
    return {keys, std::string(option.type), takesValue ? quoted(option.defaultValue) : "", description};
}

std::string commandHelp(const CommandSpec& command, std::string_view prefix, bool builtinRows, bool header,
                        int width) {
    std::vector<HelpRow> rows;
    if (builtinRows)
        for (const auto& option : builtinOptions()) rows.push_back(optionRow(option));
    for (const auto& option : command.options) rows.push_back(optionRow(option));
    // The table is indented here by prefix plus two spaces, and again by prefix at the end, so its
    // width allowance is twice the prefix plus two.
    std::string table = indentText(layoutTable(rows, 2 * prefix.size() + 2, width), std::string(prefix) + "  ");

    std::string text = std::string(command.name) + " [optional-params] \nOptions:\n" + table;
    if (header) text = "Usage:\n  " + text;
    if (text.empty() || text.back() != '\n') text += '\n';
    if (!prefix.empty()) text = indentText(text, prefix);
    return text;
}

std::string subcommandHelp(const CommandSpec& command, int width) { return commandHelp(command, "", true, true, width); }

namespace {

// The first paragraph of a description, its lines joined by single spaces.
std::string firstParagraph(std::string_view description) {
    std::string out;
    std::size_t pos = 0;
    // Stops at the first line that is empty or holds only spaces, tabs or carriage returns; an
    // empty description gives "".
    while (pos < description.size()) {
        std::size_t nl = std::min(description.find('\n', pos), description.size());
        std::string_view line = description.substr(pos, nl - pos);
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) break;
        if (!out.empty()) out += ' ';
        out += line;
        pos = nl + 1;
    }
    return out;
}

}  // namespace

std::string topLevelHelp(int width) {
    std::vector<HelpRow> rows;
    for (const auto& command : subcommands())
        rows.push_back({std::string(command.name), firstParagraph(command.description)});
    const std::string cmd(programName);
    return "Usage:\n"
           "  " + cmd + " {SUBCMD}  [sub-command options & parameters]\n"
           "where {SUBCMD} is one of:\n" +
           indentText(layoutTable(rows, 2, width), "  ") + "\n" +
           cmd + " {-h|--help} or with no args at all prints this message.\n" +
           cmd + " --help-syntax explains the option syntax.\n"
           "Run \"" + cmd + " {help SUBCMD|SUBCMD --help}\" to see help for just SUBCMD.\n"
           "Run \"" + cmd + " help\" to get *comprehensive* help.\n";
}

std::string comprehensiveHelp(int width) {
    std::string out =
        "This is a multiple-dispatch command.  -h/--help/--help-syntax is available\n"
        "for top-level/all subcommands.  Usage is like:\n"
        "    " + std::string(programName) + " {SUBCMD} [subcommand-opts & args]\n"
        "where subcommand syntaxes are as follows:\n\n";
    bool first = true;
    for (const auto& command : subcommands()) {
        // The help command itself is left out; each other command is listed under a two-space
        // prefix without built-in rows or a header, with a blank line between commands.
        if (command.action == CommandAction::Comprehensive) continue;
        if (!first) out += "\n";
        out += commandHelp(command, "  ", false, false, width);
        first = false;
    }
    return out;
}

std::string syntaxCheatSheet() {
    return R"(BASIC CHEAT SHEET:

Values. For a long option foo whose short form is f, these are the same:
    --foo=val    --foo:val    --foo val
    -f val       -fval        -f=val       -f:val
  A separator ('=' or ':') is never required: the value may be the next word.
  "--" alone ends the options; every word after it is a plain argument.

Names. Long option names, enumeration values and subcommands ignore '_'
  and '-' and the case of every letter but the first, so --foo-bar,
  --foo_bar and --fooBar are one option, and sub-cmd and subCmd one
  subcommand (but FooBar differs from fooBar).
  Short option names are taken exactly: -F is not -f.

Prefixes. Any unambiguous prefix is enough: --fo for --foo when no other
  name begins with "fo", and likewise for subcommands.
  An ambiguous prefix is an error that lists the names it matches.

Flags. A flag is an option that needs no value: -b or --bar sets it true.
  It may also be given a value: --bar=true, --bar=false, -b=on, -b:off
  (true, yes, on, 1 and false, no, off, 0 are understood).
  Short flags combine in one word, and the last may take a value:
    -bfgVAL means -b -f -gVAL

Negative numbers. A negative number given as a non-option value must be
  preceded by white space (a word of its own after a space), as in
    --foo -5
  otherwise it is read as a short option.

Lists. A list-valued option is updated with an operator written directly
  before the separator:
    --foo^=val    prepends val
    --foo-=val    removes every val
    --foo+=val    appends val; so do --foo=val and repeating --foo val
  Put a comma before the operator to pass several values in one argument,
  split at the first character of the value:
    --foo,=,a,b   appends a and b
    --foo,^=,a,b  prepends a and b
    --foo,-=,a,b  removes a and b
  (--foo,=:a:b splits at ':' instead).

Strings. A text option is updated likewise:
    --foo=val     replaces the value with val
    --foo=        clears it (the empty value)
    --foo+=val    appends val
    --foo^=val    prepends val
  Each occurrence applies in turn: of several --foo=val the last wins.
)";
}

}  // namespace cli
