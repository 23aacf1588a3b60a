// Bans out of and into the panel as CSV or JSON, so a community can move
// its list between servers or keep a copy. Import reads what export writes;
// it checks every row and hands back either all bans or the list of what is
// wrong, never a part. Each ban keeps the id it had where it was exported
// (0 when the row has none), by which the store knows a ban coming back;
// an empty placed_by is allowed (the store names the importer).
//
// CSV: a header line, then one ban per line, RFC 4180 quoting; times are ms
// since the epoch, empty for none. A text cell that a spreadsheet would run
// as a formula (starting with = + - @) is written with a leading ' which
// import takes off again.
// JSON: an array of objects with the same fields; player ids are strings
// (they exceed JavaScript's safe integers), times numbers or null.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/store.h"

namespace mv::server {

constexpr size_t kMaxImportBytes = 1024 * 1024;
constexpr size_t kMaxImportRows = 10000;
constexpr size_t kMaxReasonChars = 500;
constexpr size_t kMaxAccountNameChars = 64;
// An import with more bad rows stops listing them after this many.
constexpr size_t kMaxImportErrors = 20;

std::string bansToCsv(const std::vector<Ban>& bans);
std::string bansToJson(const std::vector<Ban>& bans);

struct BanImport {
    std::vector<Ban> bans;            // all rows, when `errors` is empty
    std::vector<std::string> places;  // where each ban is: "line 3" / "item 3"
    std::vector<std::string> errors;  // "line 3: ..." / "item 3: ..."
};
// JSON when the text starts (after white space) with '[', CSV otherwise.
BanImport parseBanImport(std::string_view text);

}  // namespace mv::server
