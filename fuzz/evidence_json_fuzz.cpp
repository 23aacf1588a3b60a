// libFuzzer target: a match evidence body as the community server receives
// it on POST /evidence. Whatever the bytes, reading must end in evidence or
// a reason without a crash, leak or deep recursion, and must keep its
// promises: ids in range, lists and texts within their caps, no control
// character left in a text, and a stored form that reads back to the same
// fields (what the panel shows is what was read).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/ban_service_protocol.h"
#include "server/store/evidence_json.h"

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// At most `maxChars` code points and no C0 control or DEL (the reader
// turned them into '?').
void checkText(const std::string& text, size_t maxChars) {
    size_t chars = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        check(byte >= 0x20 && byte != 0x7F);
        chars += (byte & 0xC0U) != 0x80U ? 1 : 0;
    }
    check(chars <= maxChars);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto read = mv::server::readMatchEvidence(body);
    const auto* evidence = std::get_if<mv::server::NewEvidence>(&read);
    if (evidence == nullptr) {
        const auto& why = std::get<std::string>(read);
        check(!why.empty() && why.size() < 80);
        return 0;
    }
    check(mv::server::isValidPlayerId(evidence->reporter));
    check(mv::server::isValidPlayerId(evidence->reported));
    checkText(evidence->reporterName, mv::kMaxEvidenceNameChars);
    checkText(evidence->reportedName, mv::kMaxEvidenceNameChars);
    check(evidence->players.size() <= mv::kMaxEvidencePlayers);
    for (const auto& player : evidence->players) {
        check(mv::server::isValidPlayerId(player.id));
        checkText(player.name, mv::kMaxEvidenceNameChars);
    }
    for (const auto* lines : {&evidence->chat, &evidence->kills}) {
        check(lines->size() <= mv::kMaxEvidenceLines);
        for (const std::string& line : *lines) {
            checkText(line, mv::kMaxEvidenceLineChars);
        }
    }
    check(evidence->json == mv::server::evidenceJson(*evidence));
    const mv::server::NewEvidence back = mv::server::parseStoredEvidence(evidence->json);
    check(back.reporter == evidence->reporter && back.reported == evidence->reported);
    check(back.reporterName == evidence->reporterName);
    check(back.reportedName == evidence->reportedName);
    check(back.players.size() == evidence->players.size());
    for (size_t i = 0; i < back.players.size(); ++i) {
        check(back.players[i].id == evidence->players[i].id);
        check(back.players[i].name == evidence->players[i].name);
    }
    check(back.chat == evidence->chat && back.kills == evidence->kills);
    check(back.sentAt == evidence->sentAt);
    check(back.json == evidence->json);
    return 0;
}
