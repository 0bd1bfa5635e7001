#ifndef VOBJ_TRACKER_TESTING_README_H
#define VOBJ_TRACKER_TESTING_README_H

// The README's sections as a user reads them, for tests that run what they say.

#include <string>
#include <vector>

namespace morvane_test {

// The text under the README's line heading (as written, "### Your own camera"),
// up to the next heading; empty, with a test failure, when there is no such line.
std::string readme_section(const std::string& heading);

// The section's blocks indented by four spaces, without the indent.
std::vector<std::string> code_blocks(const std::string& section);

}

#endif
