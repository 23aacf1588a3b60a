/*
 * Edits the caller's string in place: any bracket escaping comes first, then ten replaceAll
 * passes.
 */
#include "game/sanitise.h"

#include "common/text.h"

namespace mv {

void replaceAll(std::string& text, std::string_view find, std::string_view with) {
    // An empty `find` matches at every p, so with an empty `with` the loop would never end.
    if (find.empty()) {
        return;
    }
    size_t p = 0;
    while ((p = text.find(find, p)) != std::string::npos) {
        text.replace(p, find.size(), with);
        p += with.size();
    }
}

void sanitiseText(std::string& text, uint8_t mode) {
    if (mode != ForConsole) {
        text = escapeTagBrackets(text);
    }
    // The NUL ends the string_view made from this array after two characters.
    char code[3] = {'^', '0', '\0'};
    for (char digit = '0'; digit <= '9'; ++digit) {
        code[1] = digit;
        replaceAll(text, code, "");
    }
}

}  // namespace mv
