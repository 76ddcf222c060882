// The table of a sync's plan, read back from its output: the columns are
// found by the header's titles, the rows follow it.
#ifndef ZELK_TESTS_SUPPORT_PLAN_TABLE_H
#define ZELK_TESTS_SUPPORT_PLAN_TABLE_H

#include <sstream>
#include <string>
#include <vector>

struct CPlanRow {
    std::string sAction, sName, sSize, sFinds, sPlays;
};

inline std::string PlanTrimmed(const std::string& s) {
    const size_t uiEnd = s.find_last_not_of(' ');
    return uiEnd == std::string::npos ? "" : s.substr(0, uiEnd + 1);
}

// The rows after the header, up to the first line that is no row. Byte
// columns: names of one byte per character. A line is taken from its last
// carriage return on.
inline std::vector<CPlanRow> PlanRows(const std::string& sOut) {
    std::vector<CPlanRow> acRow;
    std::istringstream cIn(sOut);
    size_t auiAt[5] = {0, 0, 0, 0, 0};
    BOOL bHead = FALSE;
    for (std::string sLine; std::getline(cIn, sLine);) {
        // What a verbose count wrote before it is overwritten on a terminal.
        if (sLine.rfind('\r') != std::string::npos) sLine.erase(0, sLine.rfind('\r') + 1);
        if (!bHead) {
            if (sLine.compare(0, 6, "action") != 0) continue;
            const char* apszTitle[] = {"name", "size", "the player finds", "plays"};
            for (int i = 0; i < 4; i++) auiAt[i + 1] = sLine.find(apszTitle[i]);
            bHead = TRUE;
            continue;
        }
        if (sLine.size() < auiAt[4] || sLine.compare(auiAt[1] - 2, 2, "  ") != 0) break;
        std::string as[5];
        for (int i = 0; i < 5; i++)
            as[i] = PlanTrimmed(sLine.substr(auiAt[i], i < 4 ? auiAt[i + 1] - auiAt[i] : std::string::npos));
        acRow.push_back({as[0], as[1], as[2], as[3], as[4]});
    }
    return acRow;
}

// The rows as "delete NAME", "keep NAME", "upload NAME (SIZE)", "left out
// NAME (SIZE)", one line each.
inline std::string PlanLines(const std::string& sOut) {
    std::string s;
    for (const CPlanRow& c : PlanRows(sOut)) {
        s += c.sAction + " " + c.sName;
        if (c.sAction == "upload" || c.sAction == "left out") s += " (" + c.sSize + ")";
        s += "\n";
    }
    return s;
}

#endif
