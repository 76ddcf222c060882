// The stored names of a directory listing ("-d", short form), in play order.
#ifndef ZELK_TESTS_SUPPORT_LISTED_NAMES_H
#define ZELK_TESTS_SUPPORT_LISTED_NAMES_H

#include <regex>
#include <sstream>
#include <string>
#include <vector>

// The rows' names without the padding; other lines are passed over.
inline std::vector<std::string> ListedNames(const std::string& sListing) {
    std::vector<std::string> asName;
    std::istringstream cIn(sListing);
    const std::regex cRow("^\\d\\d  \\d+ +\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d  (.*?) *$");
    std::smatch cMatch;
    for (std::string sLine; std::getline(cIn, sLine);)
        if (std::regex_match(sLine, cMatch, cRow)) asName.push_back(cMatch[1]);
    return asName;
}

#endif
