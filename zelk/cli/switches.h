// The table of the switches: one row each, read by the parser, the
// refusals of switches that do not go together, --help's list, the shell
// completion, and the tests that hold the manual, the README and the guide
// to it. Adding a switch is adding its row here and its step to the run
// (doc/guide-add-a-switch.md).
#ifndef ZELK_SWITCHES_H
#define ZELK_SWITCHES_H

#include <string>
#include <vector>

#include "zelk/cli/cmdline.h"
#include "zelk/std.h"

// What a switch is (CSwitch::uiFlags).
enum {
    SWITCH_USAGE = 1,      // in the usage text, with its line there as pszHelp
    SWITCH_CHANGES = 2,    // changes what the player holds
    SWITCH_FILE = 4,       // its values are host files (the completion offers files)
    SWITCH_FOLDER = 8,     // its value is a host folder
    SWITCH_ATTACHED = 16,  // its one value, if any, follows '=' in the same argument
    SWITCH_FIRST = 32,     // its refusal names the first switch given of pszNotWith, not all
};

// CSwitch::iValues of a switch that takes names: the argument after it,
// whatever it looks like, and the ones after that up to the next that
// begins with '-'.
#define SWITCH_NAMES (-1)

struct CSwitch {
    const char* pszName;    // matched whole and case-sensitively
    const char* pszValues;  // its values as --help and the manual show them; "" for none
    // The arguments after it that it takes. A switch short of them is
    // skipped in silence, and the next argument is examined as a switch.
    int iValues;
    UINT uiFlags;  // SWITCH_...
    // One line on what it does: the usage text's own for SWITCH_USAGE,
    // --help's for the others.
    const char* pszHelp;
    // The switches it does not go with, separated by spaces ("" for none),
    // and the line that refuses them before anything is sent: its %s is
    // that list ("-u, -f or -o"), or with SWITCH_FIRST the first of them
    // given.
    const char* pszNotWith;
    const char* pszRefusal;
    // Sets the settings it stands for from its iCount values (apszValue
    // points into the arguments). PARSE_RUN goes on with the next argument;
    // PARSE_FAILED has printed its reason; another result ends the
    // examination with it.
    int (*pfRead)(CRunSettings& cSettings, char** apszValue, int iCount);
};

// Every switch, in the order --help lists them and the refusals are
// checked.
const std::vector<CSwitch>& Switches();

// The row of pszArg, null when it is not a switch. A switch whose value
// follows '=' is found with its value too.
const CSwitch* FindSwitch(const char* pszArg);

// The names of pszNotWith, in order.
std::vector<std::string> NotWith(const CSwitch& cSwitch);

// The refusal line of cSwitch (without its line end) when pszGiven, one of
// its pszNotWith, was given with it.
std::string RefusalLine(const CSwitch& cSwitch, const char* pszGiven);

// A switch that takes a value is a setting, given at most once: a second
// one is refused rather than one of them dropped. Flags may be repeated
// (they only set), and so may -u (its names add up).
BOOL IsSetting(const CSwitch& cSwitch);

// The switch with its values as --help and the manual show it
// ("-h POS SIZE", "--prepare[=KBPS]").
std::string ShownWithValues(const CSwitch& cSwitch);

// --help's part after the usage text: a line for each switch that the
// usage text leaves out, then where all is told.
void PrintMoreSwitches();

// One line on standard error naming the argument that is not a switch;
// the usage text that follows on standard output stays as it always was.
void PrintNotSwitch(const char* pszArg);

#endif
