// The bash and zsh completion scripts, written from the switch table.
#include "zelk/cli/completion.h"

#include <algorithm>
#include <vector>

#include "zelk/cli/switches.h"

namespace {

// bash: the words before the one completed are walked as zelk reads them
// (a switch, then its values), so that a value is completed as what its
// switch takes, and -u's names up to the next switch as files.
std::string BashScript() {
    std::string sCases, sNames;
    for (const CSwitch& cSwitch : Switches()) {
        sNames += (sNames.empty() ? "" : " ") + std::string(cSwitch.pszName);
        if (cSwitch.iValues == 0) continue;
        const char* pszKind = (cSwitch.uiFlags & SWITCH_FOLDER) ? "folder"
                              : (cSwitch.uiFlags & SWITCH_FILE) ? "file"
                                                                : "none";
        const std::string sCount = cSwitch.iValues == SWITCH_NAMES ? "names" : std::to_string(cSwitch.iValues);
        sCases += "        " + std::string(cSwitch.pszName) + ") n=" + sCount + " kind=" + pszKind + " ;;\n";
    }
    return "# bash completion for zelk(1), made from its table of switches.\n"
           "_zelk_values() {\n"
           "    case $1 in\n"
           "    file) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- \"$cur\") ;;\n"
           "    folder) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- \"$cur\") ;;\n"
           "    esac\n"
           "}\n"
           "_zelk() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} i=1 n kind\n"
           "    COMPREPLY=()\n"
           "    while [ \"$i\" -lt \"$COMP_CWORD\" ]; do\n"
           "        case ${COMP_WORDS[i]} in\n" +
           sCases +
           "        *) n=0 kind=none ;;\n"
           "        esac\n"
           "        if [ \"$n\" = names ]; then\n"
           "            # The first name whatever it looks like, then up to the next switch.\n"
           "            i=$((i + 1))\n"
           "            if [ \"$i\" -eq \"$COMP_CWORD\" ]; then _zelk_values \"$kind\"; return; fi\n"
           "            i=$((i + 1))\n"
           "            while [ \"$i\" -lt \"$COMP_CWORD\" ] && [[ ${COMP_WORDS[i]} != -* ]]; do i=$((i + 1)); done\n"
           "            if [ \"$i\" -eq \"$COMP_CWORD\" ] && [[ $cur != -* ]]; then _zelk_values \"$kind\"; return; "
           "fi\n"
           "            continue\n"
           "        fi\n"
           "        if [ $((i + n)) -ge \"$COMP_CWORD\" ]; then _zelk_values \"$kind\"; return; fi\n"
           "        i=$((i + n + 1))\n"
           "    done\n"
           "    mapfile -t COMPREPLY < <(compgen -W \"" +
           sNames +
           "\" -- \"$cur\")\n"
           "}\n"
           "complete -F _zelk zelk\n";
}

// A text inside a single-quoted _arguments item: the item's own
// characters escaped, and the quote closed around a quote.
std::string ZshText(const std::string& s) {
    std::string sOut;
    for (char c : s) {
        if (c == '\'') {
            sOut += "'\\''";
            continue;
        }
        if (c == '[' || c == ']' || c == ':' || c == '\\') sOut += '\\';
        sOut += c;
    }
    return sOut;
}

// The switches that do not go with cSwitch, either way round.
std::vector<std::string> Excluded(const CSwitch& cSwitch) {
    std::vector<std::string> asName = NotWith(cSwitch);
    for (const CSwitch& cOther : Switches()) {
        const std::vector<std::string> asOther = NotWith(cOther);
        if (std::count(asOther.begin(), asOther.end(), cSwitch.pszName) > 0 &&
            std::count(asName.begin(), asName.end(), cOther.pszName) == 0)
            asName.push_back(cOther.pszName);
    }
    return asName;
}

// zsh: one _arguments item per switch. A setting is offered once, as zelk
// takes it once; the switches it does not go with are not offered with it.
std::string ZshScript() {
    std::string sSpecs;
    for (const CSwitch& cSwitch : Switches()) {
        std::string sSpec;
        const std::vector<std::string> asExcluded = Excluded(cSwitch);
        if (!asExcluded.empty()) {
            sSpec += "(";
            for (size_t ui = 0; ui < asExcluded.size(); ui++) sSpec += (ui ? " " : "") + asExcluded[ui];
            sSpec += ")";
        }
        if (!IsSetting(cSwitch)) sSpec += "*";
        sSpec += cSwitch.pszName;
        if (cSwitch.uiFlags & SWITCH_ATTACHED) sSpec += "=-";
        sSpec += "[" + ZshText(cSwitch.pszHelp) + "]";
        const std::string sAction = (cSwitch.uiFlags & SWITCH_FOLDER) ? "_files -/"
                                    : (cSwitch.uiFlags & SWITCH_FILE) ? "_files"
                                                                      : " ";
        std::string sValues = cSwitch.pszValues;
        sValues.erase(std::remove(sValues.begin(), sValues.end(), '"'), sValues.end());
        // One message for each value, the words of pszValues ("POS SIZE").
        std::vector<std::string> asValue;
        for (size_t uiStart = 0; uiStart < sValues.size();) {
            size_t uiEnd = sValues.find(' ', uiStart);
            if (uiEnd == std::string::npos) uiEnd = sValues.size();
            asValue.push_back(sValues.substr(uiStart, uiEnd - uiStart));
            uiStart = uiEnd + 1;
        }
        if (cSwitch.uiFlags & SWITCH_ATTACHED) {
            sSpec += "::" + ZshText(asValue.at(0)) + ":" + sAction;
        } else {
            const size_t uiCount = cSwitch.iValues == SWITCH_NAMES ? 1 : static_cast<size_t>(cSwitch.iValues);
            for (size_t ui = 0; ui < uiCount; ui++)
                sSpec += ":" + ZshText(ui < asValue.size() ? asValue[ui] : "VALUE") + ":" + sAction;
        }
        sSpecs += "    '" + sSpec + "' \\\n";
    }
    return "#compdef zelk\n"
           "# zsh completion for zelk(1), made from its table of switches.\n"
           "_arguments -S \\\n" +
           sSpecs +
           // The names after the first of -u.
           "    '*:file:_files'\n";
}

}  // namespace

std::string CompletionScript(const std::string& sShell) {
    if (sShell == "bash") return BashScript();
    if (sShell == "zsh") return ZshScript();
    return "";
}
