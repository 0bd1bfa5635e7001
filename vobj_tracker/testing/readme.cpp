/*
 * Cuts a section out of the source tree's README.md, and the indented code blocks out of such
 * text.
 */
#include "vobj_tracker/testing/readme.h"

#include "morvane/testing/temp_files.h"

#include <gtest/gtest.h>

#include <sstream>

namespace morvane_test {

std::string readme_section(const std::string& heading)
{
    const std::string readme = readFile(std::string(MORVANE_SOURCE_DIR) + "/README.md");
    // The newlines on both sides make only a whole line match, not a longer heading that starts
    // alike.
    const size_t at = readme.find("\n" + heading + "\n");
    EXPECT_NE(at, std::string::npos) << heading;
    if (at == std::string::npos)
        return "";
    const size_t from = at + heading.size() + 2;
    // A deeper heading ends the section too.
    const size_t end = readme.find("\n#", from);
    return readme.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::vector<std::string> code_blocks(const std::string& section)
{
    std::vector<std::string> blocks;
    std::istringstream lines(section);
    std::string line, block;
    while (std::getline(lines, line)) {
        if (line.rfind("    ", 0) == 0) {
            block += line.substr(4) + "\n";
        } else if (!block.empty()) {
            // An empty line also ends a block, so code with a gap gives two.
            blocks.push_back(block);
            block.clear();
        }
    }
    // A block reaching the section's end has no later line to close it.
    if (!block.empty())
        blocks.push_back(block);
    return blocks;
}

}
