// Match evidence as JSON: reading a tool's body, which is hostile, and the
// server's own form of what was read, which is what the store keeps and
// the panel shows. The body is bounded (kMaxEvidenceBytes); its nesting is
// checked before the JSON parser sees it; every list and text has a cap;
// texts must be UTF-8 and have their control characters replaced.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/ban_service_protocol.h"
#include "server/store/store.h"

namespace mv::server {

// An object of lists of objects: three levels is all the format has. The
// other caps are the protocol's (protocol/ban_service_protocol.h).
constexpr size_t kMaxEvidenceDepth = 3;

// The fields of an evidence body: {"reporter": id, "reported": id,
// "reporterName": text, "reportedName": text, "players": [{"name": text,
// "id": id}], "chat": [text], "kills": [text], "at": ms}. The two ids are
// required, the rest may be missing; other keys are ignored. On success
// the texts are cleaned and `json` is filled; otherwise the reason, one
// short sentence.
std::variant<NewEvidence, std::string> readMatchEvidence(std::string_view body);

// The stored form of the evidence's fields (what readMatchEvidence read).
std::string evidenceJson(const NewEvidence& evidence);

// The stored form read back for the panel; empty fields where the text
// is not what evidenceJson writes.
NewEvidence parseStoredEvidence(const std::string& json);

// The stored form in two: what is the report's own (who reported whom,
// the names they went by, the tool's time) and what several reporters of
// one match share (players present, in id order, chat and kills), so
// that the second is stored once. joinEvidenceParts(report, match) gives
// the stored form back whole.
struct EvidenceParts {
    std::string report;
    std::string match;
};
EvidenceParts splitEvidence(const NewEvidence& evidence);
std::string joinEvidenceParts(const std::string& report, const std::string& match);

// A key for the match part: its BLAKE2b hash, in hex.
std::string evidenceMatchKey(const std::string& match);

}  // namespace mv::server
