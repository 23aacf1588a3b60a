/*
 * Turns bans into CSV or JSON for export and reads either back. parseBanImport() picks the format
 * from the first visible character; each parser converts a row's fields, runs problemWith() on the
 * result and either keeps the ban with its place in the file or notes an error. A faulty row does
 * not stop the rest, so one result can hold both bans and errors. Nothing here touches the store:
 * the caller decides what to do with the bans.
 */
#include "server/panel/ban_transfer.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "common/player_id.h"
#include "server/site/web_form.h"

namespace mv::server {
namespace {

// Serves as the first line of an export and as the exact header an import must have. The column
// order is repeated in bansToCsv() and in the cell numbers of parseCsv(), so a change has to be
// made in all three, and in kCsvColumns.
constexpr std::string_view kCsvHeader =
    "id,player,reason,placed_by,placed_at,expires_at,lifted_by,lifted_at,lift_reason";
constexpr size_t kCsvColumns = 9;

// Spreadsheets take a cell that starts with one of these signs as a formula and would run it on
// opening the export.
bool looksLikeFormula(std::string_view cell) {
    return !cell.empty() && (cell.front() == '=' || cell.front() == '+' || cell.front() == '-' ||
                             cell.front() == '@');
}

std::string csvText(std::string_view cell) {
    std::string value;
    // The guard goes in before the quoting decision, so it ends up inside the quotes: `=1,2`
    // becomes `"'=1,2"`.
    if (looksLikeFormula(cell)) {
        value.push_back('\'');
    }
    value.append(cell);
    // Only a comma, quote or line break makes quotes necessary. Inner quotes are doubled, so `say
    // "hi"` is written as `"say ""hi"""`.
    if (value.find_first_of(",\"\r\n") == std::string::npos) {
        return value;
    }
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"') {
            quoted.push_back('"');
        }
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::string csvTime(const std::optional<Millis>& at) {
    return at ? std::to_string(*at) : std::string();
}

// Undoes csvText's guard: "'=x" was "=x".
std::string fromCsvText(std::string cell) {
    // The apostrophe goes only when a formula sign follows; `'tis` keeps its own.
    if (cell.size() >= 2 && cell.front() == '\'' &&
        looksLikeFormula(std::string_view(cell).substr(1))) {
        cell.erase(0, 1);
    }
    return cell;
}

// Returns the first problem found, or an empty string for a ban that may be kept. Both formats
// pass through here, so they accept the same bans.
std::string problemWith(const Ban& ban) {
    if (!isValidPlayerId(ban.player)) {
        return "the player id is not valid";
    }
    if (ban.reason.empty() || !isCleanText(ban.reason, kMaxReasonChars, false)) {
        return "the reason is empty, too long or not plain text";
    }
    if (!isCleanText(ban.placedBy, kMaxAccountNameChars, false)) {
        return "placed_by is too long or not plain text";
    }
    if (ban.placedAt < 0) {
        return "placed_at is negative";
    }
    // A ban must last at least a millisecond, so equal times are refused here, whereas a lift in
    // the same millisecond as the placing is accepted below.
    if (ban.expiresAt && *ban.expiresAt <= ban.placedAt) {
        return "expires_at is not after placed_at";
    }
    // True when exactly one of the two is given: a time without a name, or a name without a time.
    if (ban.liftedAt.has_value() != !ban.liftedBy.empty()) {
        return "lifted_by and lifted_at go together";
    }
    if (ban.liftedAt && *ban.liftedAt < ban.placedAt) {
        return "lifted_at is before placed_at";
    }
    if (!isCleanText(ban.liftedBy, kMaxAccountNameChars, false) ||
        !isCleanText(ban.liftReason, kMaxReasonChars, false)) {
        return "lifted_by or lift_reason is too long or not plain text";
    }
    return {};
}

void addError(BanImport& result, std::string error) {
    // Keeps kMaxImportErrors messages and then one closing note; once that is in, the size matches
    // neither test and further errors are dropped. A hopeless file thus cannot fill memory with
    // messages.
    if (result.errors.size() < kMaxImportErrors) {
        result.errors.push_back(std::move(error));
    } else if (result.errors.size() == kMaxImportErrors) {
        result.errors.emplace_back("(more errors not shown)");
    }
}

// One CSV record: its cells and the line it starts on. Empty optional when
// the text is over; `error` set on a broken quote.
struct CsvRecord {
    std::vector<std::string> cells;
    size_t line = 0;
};

// Reads one record per call from a view, so the text must outlive the reader. After an error the
// position is somewhere inside a record and the start of the next is unknown, so reading must stop
// there.
class CsvReader {
public:
    explicit CsvReader(std::string_view text) : text_(text) {}

    std::optional<CsvRecord> next(std::string& error) {
        // Also reached after a final line break, which therefore yields no extra empty record.
        if (pos_ >= text_.size()) {
            return std::nullopt;
        }
        CsvRecord record;
        record.line = line_;
        std::string cell;
        bool quoted = false;
        // Remembers that the current cell had quotes even after they closed; an empty `""` could
        // not otherwise be told from a cell not yet begun.
        bool wasQuoted = false;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            // Inside quotes commas and line breaks are plain text; only a quote has a meaning.
            if (quoted) {
                if (c == '"') {
                    // Two quotes in a row stand for one, and the second is consumed here; a single
                    // one closes the cell.
                    if (pos_ < text_.size() && text_[pos_] == '"') {
                        cell.push_back('"');
                        ++pos_;
                    } else {
                        quoted = false;
                    }
                } else {
                    if (c == '\n') {
                        ++line_;
                    }
                    cell.push_back(c);
                }
                continue;
            }
            if (c == '"') {
                // A quote may only open a cell, so `ab"c"` is refused.
                if (!cell.empty() || wasQuoted) {
                    error = "a quote inside an unquoted cell";
                    return std::nullopt;
                }
                quoted = true;
                wasQuoted = true;
            } else if (c == ',') {
                record.cells.push_back(std::move(cell));
                cell.clear();
                // The next cell may have quotes of its own; without this reset the record
                // `"a","b"` would fail at its second cell.
                wasQuoted = false;
            } else if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') {
                // The carriage return of a CRLF is dropped and the line feed after it ends the
                // record. One standing alone is treated like any other character.
                continue;
            } else if (c == '\n') {
                ++line_;
                record.cells.push_back(std::move(cell));
                return record;
            } else {
                if (wasQuoted) {
                    error = "text after a closing quote";
                    return std::nullopt;
                }
                cell.push_back(c);
            }
        }
        if (quoted) {
            error = "a quote is not closed";
            return std::nullopt;
        }
        // The last record may lack a line break, so what has been read up to the end still counts.
        record.cells.push_back(std::move(cell));
        return record;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
    size_t line_ = 1;
};

// Two levels keep two cases apart: an empty outer value means the cell is not a number, an empty
// inner one means that no time was given. An expiry left blank is therefore accepted, not
// reported.
std::optional<std::optional<Millis>> optionalTime(const std::string& cell) {
    if (cell.empty()) {
        return std::optional<Millis>{};
    }
    const auto value = parseDecimal(cell);
    if (!value) {
        return std::nullopt;
    }
    return std::optional<Millis>{*value};
}

BanImport parseCsv(std::string_view text) {
    BanImport result;
    CsvReader reader(text);
    std::string error;
    const auto header = reader.next(error);
    if (!header) {
        addError(result, "line 1: " + (error.empty() ? std::string("no header line") : error));
        return result;
    }
    // Comparing the joined cells rather than the raw line also accepts a header whose cells a
    // spreadsheet has put in quotes.
    std::string joined;
    for (size_t i = 0; i < header->cells.size(); ++i) {
        joined += (i == 0 ? "" : ",") + header->cells[i];
    }
    if (joined != kCsvHeader) {
        addError(result, "line 1: the header line is not " + std::string(kCsvHeader));
        return result;
    }
    while (true) {
        error.clear();
        auto record = reader.next(error);
        // No record means either the end of the text or broken quoting; only `error` tells which,
        // and both end the loop.
        if (!record) {
            if (!error.empty()) {
                addError(result, "near the end: " + error);
            }
            break;
        }
        const std::string place = "line " + std::to_string(record->line);
        const std::string where = place + ": ";
        if (record->cells.size() == 1 && record->cells[0].empty()) {
            continue;  // a blank line
        }
        // Comes after the blank-line test, so empty lines do not count towards the limit. Bans
        // already read stay in the result beside the error.
        if (result.bans.size() + result.errors.size() >= kMaxImportRows) {
            addError(result, where + "more than " + std::to_string(kMaxImportRows) + " bans");
            break;
        }
        if (record->cells.size() != kCsvColumns) {
            addError(result, where + "expected " + std::to_string(kCsvColumns) + " cells");
            continue;
        }
        const auto& cells = record->cells;
        Ban ban;
        // An empty id cell becomes 0, the same value jsonId() gives for an item without one.
        const auto id = cells[0].empty() ? std::optional<int64_t>(0) : parseDecimal(cells[0]);
        const auto player = parsePlayerId(cells[1]);
        const auto placedAt = parseDecimal(cells[4]);
        const auto expiresAt = optionalTime(cells[5]);
        const auto liftedAt = optionalTime(cells[7]);
        // For the two optional times this tests the outer level only, so blank cells pass.
        if (!id || !player || !placedAt || !expiresAt || !liftedAt) {
            addError(result, where + "an id or time is not a number");
            continue;
        }
        ban.id = *id;
        ban.player = *player;
        ban.reason = fromCsvText(cells[2]);
        ban.placedBy = fromCsvText(cells[3]);
        ban.placedAt = *placedAt;
        ban.expiresAt = *expiresAt;
        ban.liftedBy = fromCsvText(cells[6]);
        ban.liftedAt = *liftedAt;
        ban.liftReason = fromCsvText(cells[8]);
        if (const std::string problem = problemWith(ban); !problem.empty()) {
            addError(result, where + problem);
            continue;
        }
        result.bans.push_back(std::move(ban));
        // Pushed together with the ban, so places[i] says where bans[i] came from.
        result.places.push_back(place);
    }
    return result;
}

// The id an export wrote (a string of digits); 0 when the item has none.
std::optional<int64_t> jsonId(const nlohmann::json& item) {
    // contains() has to come first: operator[] on a const json requires the key to exist.
    if (!item.contains("id") || item["id"].is_null()) {
        return 0;
    }
    if (!item["id"].is_string()) {
        return std::nullopt;
    }
    return parseDecimal(item["id"].get<std::string>());
}

// Two levels as in optionalTime(). A missing key and null both mean no time; a string or a
// fraction such as 12.5 is the wrong type.
std::optional<std::optional<Millis>> jsonTime(const nlohmann::json& item, const char* key) {
    if (!item.contains(key) || item[key].is_null()) {
        return std::optional<Millis>{};
    }
    if (!item[key].is_number_integer()) {
        return std::nullopt;
    }
    return std::optional<Millis>{item[key].get<int64_t>()};
}

// A missing key reads as empty text, but null is refused, unlike in jsonTime(). Whether empty is
// acceptable is left to problemWith(), which insists on a reason.
std::optional<std::string> jsonText(const nlohmann::json& item, const char* key) {
    if (!item.contains(key)) {
        return std::string();
    }
    if (!item[key].is_string()) {
        return std::nullopt;
    }
    return item[key].get<std::string>();
}

BanImport parseJson(std::string_view text) {
    BanImport result;
    // Bans sit one level down; anything deeper is dropped while parsing, so a
    // deeply nested file costs no more than its bytes.
    const nlohmann::json document = nlohmann::json::parse(
        text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= 2; },
        false);
    // The last argument of parse() turns exceptions off, so a syntax error arrives here as a
    // discarded value.
    if (document.is_discarded() || !document.is_array()) {
        addError(result, "the text is not a JSON array");
        return result;
    }
    // The number of items is known beforehand, so too long a list is refused whole, where the CSV
    // side keeps the rows before the limit.
    if (document.size() > kMaxImportRows) {
        addError(result, "more than " + std::to_string(kMaxImportRows) + " bans");
        return result;
    }
    size_t index = 0;
    for (const auto& item : document) {
        // Counted before any check, so places start at "item 1" and skipped items keep their
        // number.
        ++index;
        const std::string place = "item " + std::to_string(index);
        const std::string where = place + ": ";
        if (!item.is_object()) {
            addError(result, where + "not an object");
            continue;
        }
        std::optional<int64_t> player;
        // Player ids are accepted as strings only, the way bansToJson() writes them; anything else
        // leaves `player` empty and is reported below.
        if (item.contains("player") && item["player"].is_string()) {
            player = parsePlayerId(item["player"].get<std::string>());
        }
        const auto placedAt = jsonTime(item, "placedAt");
        const auto expiresAt = jsonTime(item, "expiresAt");
        const auto liftedAt = jsonTime(item, "liftedAt");
        const auto reason = jsonText(item, "reason");
        const auto placedBy = jsonText(item, "placedBy");
        const auto liftedBy = jsonText(item, "liftedBy");
        const auto liftReason = jsonText(item, "liftReason");
        const auto id = jsonId(item);
        // placedAt is the one time that is required, so its inner level is tested too; this is
        // what allows the double dereference further down.
        if (!id || !player || !placedAt || !*placedAt || !expiresAt || !liftedAt || !reason ||
            !placedBy || !liftedBy || !liftReason) {
            addError(result, where + "a field is missing or of the wrong type");
            continue;
        }
        Ban ban;
        ban.id = *id;
        ban.player = *player;
        ban.reason = *reason;
        ban.placedBy = *placedBy;
        ban.placedAt = **placedAt;
        ban.expiresAt = *expiresAt;
        ban.liftedBy = *liftedBy;
        ban.liftedAt = *liftedAt;
        ban.liftReason = *liftReason;
        if (const std::string problem = problemWith(ban); !problem.empty()) {
            addError(result, where + problem);
            continue;
        }
        result.bans.push_back(std::move(ban));
        result.places.push_back(place);
    }
    return result;
}

}  // namespace

// Only free text goes through csvText(); ids and times are bare numbers, and an absent time is an
// empty cell, which optionalTime() reads back as absent.
std::string bansToCsv(const std::vector<Ban>& bans) {
    std::string out(kCsvHeader);
    out += "\r\n";
    for (const Ban& ban : bans) {
        out += std::to_string(ban.id) + ',' + std::to_string(ban.player) + ',' +
               csvText(ban.reason) + ',' + csvText(ban.placedBy) + ',' +
               std::to_string(ban.placedAt) + ',' + csvTime(ban.expiresAt) + ',' +
               csvText(ban.liftedBy) + ',' + csvTime(ban.liftedAt) + ',' + csvText(ban.liftReason) +
               "\r\n";
    }
    return out;
}

std::string bansToJson(const std::vector<Ban>& bans) {
    nlohmann::json list = nlohmann::json::array();
    // Both branches are made json values because the conditional operator needs one type. An
    // absent time is written as null, so each item has the same keys.
    const auto time = [](const std::optional<Millis>& at) {
        return at ? nlohmann::json(*at) : nlohmann::json(nullptr);
    };
    for (const Ban& ban : bans) {
        // Ids go out as strings because they are 64-bit: many JSON readers hold numbers as doubles
        // and would lose digits above 2^53.
        list.push_back({{"id", std::to_string(ban.id)},
                        {"player", std::to_string(ban.player)},
                        {"reason", ban.reason},
                        {"placedBy", ban.placedBy},
                        {"placedAt", ban.placedAt},
                        {"expiresAt", time(ban.expiresAt)},
                        {"liftedBy", ban.liftedBy},
                        {"liftedAt", time(ban.liftedAt)},
                        {"liftReason", ban.liftReason}});
    }
    // Replace keeps a broken byte from making the whole export fail.
    return list.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

BanImport parseBanImport(std::string_view text) {
    // Checked before anything is parsed, so an oversized file costs no parsing work.
    if (text.size() > kMaxImportBytes) {
        BanImport result;
        addError(result, "the file is larger than " + std::to_string(kMaxImportBytes) + " bytes");
        return result;
    }
    // Leading blanks are skipped to find the first real character. `[` means JSON and everything
    // else goes to the CSV side, so an empty text is reported there as having no header line.
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && text[first] == '[') {
        return parseJson(text);
    }
    return parseCsv(text);
}

}  // namespace mv::server
