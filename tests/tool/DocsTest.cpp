// The tables of docs/ that the code also knows, held to the code's own: the
// exit codes, the commands of kt47, the JSON line types and their keys, the
// items of KT47_SIM. A command, a type or an item added to the code without
// its page (or gone from the code but not from the page) fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "sim/Bus.h"
#include "tests/support/JsonLineTypes.h"
#include "tool/common/ExitCode.h"
#include "tool/common/Output.h"
#include "tool/kt47/Command.h"

namespace {

std::string Page(const std::string& name) {
    std::ifstream file(std::string(KT47_SOURCE_DIR) + "/docs/" + name, std::ios::binary);
    EXPECT_TRUE(file) << "no docs/" << name;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Every first group of pattern's matches in text.
std::set<std::string> Matches(const std::string& text, const std::string& pattern) {
    std::set<std::string> found;
    const std::regex expression(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator(); ++it) {
        found.insert((*it)[1]);
    }
    return found;
}

TEST(Docs, TheExitCodesStandOnceAsTheProgramPrintsThem) {
    const std::string kt47 = Page("kt47.md");
    const std::string table = std::string("```\n") + tool::ExitCodeTable() + "```\n";
    const std::size_t at = kt47.find(table);
    EXPECT_NE(at, std::string::npos) << "docs/kt47.md lacks the exit codes as kt47 --help prints them";
    EXPECT_EQ(kt47.find(table, at + 1), std::string::npos);
    // No other page has a table of them.
    for (const char* other : {"assign.md", "json.md", "troubleshooting.md", "python.md", "simulator.md"}) {
        EXPECT_EQ(Page(other).find("Exit codes:\n  0"), std::string::npos) << other;
    }
}

TEST(Docs, EveryCommandOfKt47HasItsSection) {
    std::set<std::string> commands;
    for (const tool::CommandRow& row : tool::Commands()) commands.insert(row.name);
    EXPECT_EQ(Matches(Page("kt47.md"), R"(\n### `kt47 ([a-z-]+)`\n)"), commands);
}

TEST(Docs, EveryJsonLineTypeHasItsKeys) {
    const std::string json = Page("json.md");
    std::set<std::string> code, tested;
    for (std::size_t i = 0; i < tool::kLineTypeCount; ++i) code.insert(tool::kLineTypes[i].name);
    for (const json_lines::LineType& type : json_lines::Types()) tested.insert(type.type);
    EXPECT_EQ(Matches(json, R"(\n## `([a-z_]+)`\n)"), code);
    EXPECT_EQ(tested, code);
    for (const json_lines::LineType& type : json_lines::Types()) {
        SCOPED_TRACE(type.type);
        const std::size_t start = json.find("\n## `" + type.type + "`\n");
        ASSERT_NE(start, std::string::npos);
        const std::size_t end = json.find("\n## ", start + 1);
        const std::string section = json.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_EQ(Matches(section, R"(\n\| `([a-z_]+)` \| always \|)"), type.always);
        EXPECT_EQ(Matches(section, R"(\n\| `([a-z_]+)` \| sometimes \|)"), type.sometimes);
    }
}

TEST(Docs, EveryKt47SimItemIsDocumented) {
    const std::set<std::string> items(sim::DescriptionItems().begin(), sim::DescriptionItems().end());
    const std::string page = Page("simulator.md");
    const std::size_t start = page.find("\n| item | meaning |\n");
    ASSERT_NE(start, std::string::npos);
    const std::string table = page.substr(start, page.find("\n\n", start) - start);
    EXPECT_EQ(Matches(table, R"(\n\| `([a-z]+)(?:=[^`]*)?` \|)"), items);
}

}  // namespace
