// Reading the ban service's SOAP documents with tinyxml2, as both sides do:
// the tool's client reads replies (bansvc/soap), the server reads requests
// (server/soap). Header-only.
//
// Threads: pure functions, any thread.
#pragma once

#include <optional>
#include <string_view>

#include <tinyxml2.h>

namespace mv {

// The text of an element's first child when that child is a text node;
// none otherwise (no element, no child, or an element first).
inline std::optional<std::string_view> firstChildText(const tinyxml2::XMLElement* element) {
    if (element == nullptr) {
        return std::nullopt;
    }
    const tinyxml2::XMLNode* child = element->FirstChild();
    if (child == nullptr || child->ToText() == nullptr || child->Value() == nullptr) {
        return std::nullopt;
    }
    return std::string_view(child->Value());
}

}  // namespace mv
