/*
 * Builds the help texts as strings and leaves the printing to the caller. Both help screens are
 * put together from OptionLine, which sets a name in the left column and wraps its description
 * beside it. The lines come from the command rows and from the options registered with the parser,
 * so the app and its subcommands must be fully defined before either is called. NearestCommand
 * stands apart: it compares a mistyped word with the names in the same rows.
 */
#include "tool/kt47/Help.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>

#include "tool/common/ExitCode.h"

namespace tool {

namespace {

// Both are counted in bytes, as std::string::size gives them, so text beyond ASCII would wrap
// early.
constexpr std::size_t kNameColumn = 30;
constexpr std::size_t kWidth = 100;

// "  NAME TYPE            description", the description wrapped at kWidth.
std::string OptionLine(const std::string& name, const std::string& description) {
    std::string line = "  " + name;
    // At least two spaces must part the name from its description. With the indent of 2, a name of
    // 26 characters still fits; one of 27 sends the description to the next line.
    line += line.size() + 1 < kNameColumn ? std::string(kNameColumn - line.size(), ' ') : "\n" + std::string(kNameColumn, ' ');
    std::size_t column = kNameColumn;
    std::istringstream words(description);
    bool first = true;
    for (std::string word; words >> word; first = false) {
        // The 1 stands for the space before the word: at column 95 a word of 4 letters just fits
        // in 100, one of 5 wraps. The first word never wraps, which would leave an empty line.
        if (!first && column + 1 + word.size() > kWidth) {
            line += "\n" + std::string(kNameColumn, ' ');
            column = kNameColumn;
        } else if (!first) {
            line += ' ';
            ++column;
        }
        line += word;
        column += word.size();
    }
    return line + "\n";
}

std::string OptionLine(const CLI::Option& option) {
    // For an option that is not positional, the arguments ask CLI11 for all its names, short and
    // long, instead of just one.
    std::string name = option.get_positional() ? option.get_name() : option.get_name(false, true);
    const std::string type = option.get_type_name();
    // A flag expects no value, so no type is shown after it.
    if (!option.get_positional() && option.get_expected_min() > 0 && !type.empty()) name += " " + type;
    return OptionLine(name, option.get_description());
}

// Lets both screens skip the parser's own help option; MainHelp writes a line for it by hand.
bool IsHelp(const CLI::Option& option) { return option.get_name() == "--help" || option.check_lname("help"); }

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

std::string MainHelp(const CLI::App& app, const std::vector<CommandRow>& rows) {
    std::string text =
        "kt47: module operations on a KT47 module bus, for people and for scripts\n"
        "\n"
        "Usage: kt47 [OPTIONS] COMMAND [ARGUMENTS]\n"
        "\n"
        "kt47 help COMMAND (or kt47 COMMAND --help) shows a command's own help.\n"
        "\n"
        "Commands:\n";
    for (const CommandRow& row : rows) text += OptionLine(row.name, row.help);
    text += OptionLine("help", "this help, or with a command's name its help");
    text += "\n"
            "Examples:\n"
            "  kt47 set-id 34                          give the one module attached ID 34, and read it back\n"
            "  kt47 scan                               what answers at every ID of channel 0\n"
            "  kt47 assign --ids 20-29 --log line.log  a production line: IDs 20 to 29, module after module\n";
    text += "\nOptions:\n" + OptionLine("-h,--help", "this help; after a command, the command's help");
    // The shared options by their group, the groups in the order they first come.
    std::vector<std::string> groups;
    for (const CLI::Option* option : app.get_options()) {
        if (std::find(groups.begin(), groups.end(), option->get_group()) == groups.end()) {
            groups.push_back(option->get_group());
        }
    }
    for (const std::string& group : groups) {
        std::string lines;
        for (const CLI::Option* option : app.get_options()) {
            if (!IsHelp(*option) && option->get_group() == group) lines += OptionLine(*option);
        }
        // A group whose only option is the help one has no lines, and so gets no heading.
        if (lines.empty()) continue;
        // The group "Options" needs no heading of its own, since that word was already written
        // above.
        text += (group == "Options" ? "" : "\n" + group + ":\n") + lines;
    }
    text += "\n"
            "Choose the master at most one way (default: the first device that opens). The shared options\n"
            "may stand before or after the command. --json prints one JSON object per line, each with its\n"
            "\"type\"; failures from exit 2 up as {\"type\": \"error\", \"error\": TEXT, \"exit\": CODE}.\n"
            "\n";
    text += ExitCodeTable();
    return text;
}

std::string CommandHelp(const CLI::App& app, const CLI::App& command, const CommandRow& row) {
    std::string usage = std::string("Usage: kt47 [OPTIONS] ") + row.name;
    std::string own;
    for (const CLI::Option* option : command.get_options()) {
        if (IsHelp(*option)) continue;
        if (option->get_positional()) usage += " " + option->get_name();
        own += OptionLine(*option);
    }
    std::string text = std::string("kt47 ") + row.name + ": " + row.help + "\n\n" + usage + "\n";
    if (!own.empty()) text += "\nIts arguments and options:\n" + own;
    text += "\nShared options that matter to it (before or after the command):\n";
    std::vector<std::string> shared = Words(row.shared);
    // These two are added for every command, so a row need not name them.
    shared.push_back("--json");
    shared.push_back("--trace");
    for (const std::string& name : shared) {
        // A name in the row that the app does not know gives null here and is left out, where the
        // throwing lookup would end the help in an exception.
        const CLI::Option* option = app.get_option_no_throw(name);
        if (option != nullptr) text += OptionLine(*option);
    }
    text += std::string("\nExample:\n") + OptionLine(row.example, row.exampleSays);
    text += "\nExit codes: the same for every command; see kt47 --help or man kt47.\n";
    return text;
}

std::string NearestCommand(const std::string& word, const std::vector<CommandRow>& rows) {
    // The edit distance (insert, delete, replace, swap two neighbours) to each
    // name; the nearest wins when it is at most 2 edits and no other ties with it.
    const auto distance = [](const std::string& a, const std::string& b) {
        // d[i][j] is the distance between the first i letters of a and the first j of b. The edges
        // are plain deletions and insertions.
        std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
        for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            for (std::size_t j = 1; j <= b.size(); ++j) {
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
                // A swap of neighbours costs one edit: "sacn" is 1 from "scan", where two
                // replacements would make it 2.
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
                }
            }
        }
        return d[a.size()][b.size()];
    };
    // Keeps the table small when the word is a very long argument.
    if (word.size() > 32) return "";
    std::string nearest;
    // One above the limit of 2, so that only a name within 2 edits is taken. A name at exactly 3
    // may set tie, but a nearer one clears it again.
    std::size_t best = 3;
    bool tie = false;
    for (const CommandRow& row : rows) {
        const std::size_t d = distance(word, row.name);
        if (d < best) {
            best = d;
            nearest = row.name;
            tie = false;
        } else if (d == best) {
            tie = true;
        }
    }
    // A word of one or two letters is within 2 edits of too much.
    if (tie || nearest.empty() || best >= word.size()) return "";
    return nearest;
}

}  // namespace tool
