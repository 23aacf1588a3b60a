/*
 * Turns rows of the store into the text the audit log keeps for them. Each row function fills one
 * JSON object from fields picked by hand and dumps it compactly, so a field added to a struct
 * stays out of the log until it is listed here. The functions share no state and can be called in
 * any order. The object type sorts its keys, so the text comes out in alphabetical order whatever
 * the order written here.
 */
#include "server/store/audit_json.h"

#include <nlohmann/json.hpp>

namespace mv::server {
namespace {

// An unset time becomes null rather than a missing key, so the texts before and after a change
// have the same keys. Both branches are spelled as json because ?: needs one common type.
nlohmann::json optionalJson(const std::optional<Millis>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string playerSubject(PlayerId player) {
    return "player:" + std::to_string(player);
}

std::string banJson(const Ban& b) {
    return nlohmann::json{{"id", b.id},
                          {"player", b.player},
                          {"reason", b.reason},
                          {"placedBy", b.placedBy},
                          {"placedAt", b.placedAt},
                          {"expiresAt", optionalJson(b.expiresAt)},
                          {"liftedBy", b.liftedBy},
                          {"liftedAt", optionalJson(b.liftedAt)},
                          {"liftReason", b.liftReason},
                          {"importedBy", b.importedBy},
                          {"changedBy", b.changedBy},
                          {"changedAt", optionalJson(b.changedAt)}}
        .dump();
}

std::string appealJson(const Appeal& a) {
    return nlohmann::json{{"id", a.id},
                          {"player", a.player},
                          {"banId", a.banId},
                          {"text", a.text},
                          {"at", a.at},
                          {"answeredBy", a.answeredBy},
                          {"answeredAt", optionalJson(a.answeredAt)},
                          {"answer", a.answer},
                          {"liftedBan", a.liftedBan}}
        .dump();
}

std::string noteJson(const Note& n) {
    return nlohmann::json{
        {"id", n.id}, {"player", n.player}, {"author", n.author}, {"text", n.text}, {"at", n.at}}
        .dump();
}

// The password hash never goes into the log.
std::string accountJson(const Account& a) {
    // Whatever role is not Administrator is written as "moderator", so a further role would need
    // its own case here.
    return nlohmann::json{{"id", a.id},
                          {"name", a.name},
                          {"role", a.role == Role::Administrator ? "administrator" : "moderator"},
                          {"disabled", a.disabled},
                          {"twoFactor", a.twoFactor}}
        .dump();
}

// No case gives an empty string, not "null" or "{}", so a reader has to test for emptiness before
// parsing.
std::string caseJson(const std::optional<CaseSummary>& c) {
    if (!c) {
        return "";
    }
    return nlohmann::json{{"player", c->player},
                          {"reports", c->reports},
                          {"distinctReporters", c->distinctReporters},
                          {"openReporters", c->openReporters},
                          {"weight", c->weight},
                          {"firstReport", c->firstReport},
                          {"lastReport", c->lastReport}}
        .dump();
}

}  // namespace mv::server
