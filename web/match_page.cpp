// Unlike the status page, which keeps its historic markup byte for byte,
// this page is plain HTML5 with one style sheet: lists of small cards that
// wrap on a narrow screen (nothing is wider than the viewport, long names
// and ids break), colours by custom properties that the dark scheme swaps.
// Every text from outside (names, ids, times) is escaped here; the log
// lines come as the monitor stored them for the status page, already safe.
#include "web/match_page.h"

#include <algorithm>

#include "common/format.h"
#include "common/text.h"
#include "common/version.h"
#include "web/action_token.h"

namespace mv {
namespace {

// Appended as it stands by buildMatchPage(), with no placeholder filled in. The refresh interval
// is therefore a literal here and has to be changed together with kMatchPageReloadSeconds. The
// rules c0 to c9 serve the spans that colouredName() writes, so the ten digits must stay covered.
// The dark block has no rule for c7 because that one takes --fg, which the dark scheme already
// swaps.
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta name=\"color-scheme\" content=\"light dark\">\n"
    "<meta http-equiv=\"refresh\" content=\"10; url=/match\">\n"
    "<title>Morvellan: match</title>\n"
    "<style>\n"
    ":root { --bg: #ffffff; --fg: #323030; --box: #f6f6ff; --line: #c3c3ca; --link: #de0202;\n"
    "  --muted: #66666e; --bad: #b00000; --good: #11702a; }\n"
    "@media (prefers-color-scheme: dark) {\n"
    "  :root { --bg: #161618; --fg: #e4e4e8; --box: #222228; --line: #3a3a44; --link: #ff6b6b;\n"
    "    --muted: #a0a0aa; --bad: #ff7070; --good: #6fdc8c; }\n"
    "}\n"
    "* { box-sizing: border-box; }\n"
    "html, body { margin: 0; padding: 0; background: var(--bg); color: var(--fg);\n"
    "  font-family: \"Trebuchet MS\", Arial, Helvetica, sans-serif; }\n"
    "a { color: var(--link); text-decoration: none; }\n"
    "nav { background: #2a2a2a; color: #ffffff; padding: 6px 12px; display: flex;\n"
    "  flex-wrap: wrap; gap: 4px 12px; align-items: baseline; }\n"
    "nav b { font-size: 24px; color: #ffffff; }\n"
    "nav .version { color: #ff4040; font-size: 12px; }\n"
    "nav a { color: #ffffff; margin-left: auto; }\n"
    "main { max-width: 640px; margin: 0 auto; padding: 0 8px 16px; }\n"
    "section { background: var(--box); border: 1px solid var(--line); margin-top: 12px;\n"
    "  padding: 8px 12px; }\n"
    "h2 { font-size: 13px; margin: 0 0 6px; text-transform: uppercase; color: var(--muted); }\n"
    "ul { list-style: none; margin: 0; padding: 0; }\n"
    "li { padding: 4px 0; border-top: 1px solid var(--line); overflow-wrap: anywhere; }\n"
    "li:first-child { border-top: none; }\n"
    ".id, .facts, time { color: var(--muted); font-size: 12px; }\n"
    ".facts span { margin-right: 10px; }\n"
    ".links a { margin-right: 12px; }\n"
    ".banned { color: var(--bad); font-weight: bold; }\n"
    ".clean { color: var(--good); }\n"
    ".blocked { color: var(--bad); }\n"
    ".c0 { color: #000000; } .c1 { color: #d01010; } .c2 { color: #138a13; }\n"
    ".c3 { color: #9a7400; } .c4 { color: #1f3fd0; } .c5 { color: #087f8c; }\n"
    ".c6 { color: #b01fb0; } .c7 { color: var(--fg); } .c8 { color: #7a5230; }\n"
    ".c9 { color: #6e6e6e; }\n"
    "@media (prefers-color-scheme: dark) {\n"
    "  .c0 { color: #9a9aa6; } .c1 { color: #ff5c5c; } .c2 { color: #5fdc5f; }\n"
    "  .c3 { color: #f2d545; } .c4 { color: #7d9bff; } .c5 { color: #4fd8e6; }\n"
    "  .c6 { color: #f07cf0; } .c8 { color: #d9a066; } .c9 { color: #b4b4b4; }\n"
    "}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n";

// Closes the main element that buildMatchPage() opens after the navigation bar; kHead itself ends
// just inside the body.
constexpr std::string_view kTail =
    "</main>\n"
    "</body>\n"
    "</html>\n";

std::string dateTime(int64_t ms) {
    return utcDateTime(ms) + " UTC";
}

std::string standingFacts(const PageStanding& s) {
    // Leaving early keeps the default values of an unanswered query from being printed as "not
    // banned" and "0 reports".
    if (!s.known) {
        return "<span>standing unknown</span>";
    }
    std::string out;
    if (s.banned) {
        // A missing end time covers both a permanent ban and one whose end is not known, so the
        // text then claims no more than "banned".
        out = s.bannedUntilMs.has_value()
                  ? "<span class=\"banned\">banned until " + dateTime(*s.bannedUntilMs) + "</span>"
                  : std::string("<span class=\"banned\">banned</span>");
    } else {
        out = "<span class=\"clean\">not banned</span>";
    }
    // The score follows for banned and unbanned players alike. Only exactly 1 takes the singular:
    // 0 gives "0 reports standing", 1 gives "1 report standing".
    out +=
        strformat("<span>%u %s standing</span>", s.reports, s.reports == 1 ? "report" : "reports");
    return out;
}

// The id follows the question mark directly, without a parameter name, then come the token query
// and the match page's marker. The query is escaped here, so callers pass it raw; escaping it
// beforehand would double the entities. The action and the link text go in unescaped and must stay
// fixed words such as "report". The precision arguments are needed because a string_view need not
// end in a NUL.
std::string actionLink(std::string_view action, CommunityId id, const std::string& tokenQuery,
                       std::string_view text) {
    return strformat("<a href=\"/%.*s?%llu%s&amp;%.*s\">%.*s</a>", static_cast<int>(action.size()),
                     action.data(), static_cast<unsigned long long>(id),
                     escapeHtml(tokenQuery).c_str(), static_cast<int>(kFromMatchParameter.size()),
                     kFromMatchParameter.data(), static_cast<int>(text.size()), text.data());
}

// The cast makes the argument fit %llu whatever integer type CommunityId is.
std::string profileLink(std::string_view site, CommunityId id) {
    return strformat("<a href=\"%s/profiles/%llu\">profile</a>", escapeHtml(site).c_str(),
                     static_cast<unsigned long long>(id));
}

void appendPresent(std::string& out, const MatchView& view, const std::string& tokenQuery,
                   std::string_view site) {
    out += "<section id=\"players\">\n<h2>Players</h2>\n<ul>\n";
    if (view.present.empty()) {
        out += "<li>Nobody is in the match.</li>\n";
    }
    for (const PresentRow& row : view.present) {
        // The element id has the prefix "p", while appendDeparted() uses "l". A player found in
        // both lists therefore still gives two different element ids on the page.
        out += strformat("<li id=\"p%llu\"><span class=\"name\">",
                         static_cast<unsigned long long>(row.id));
        out += colouredName(row.name);
        out += strformat("</span> <span class=\"id\">%llu</span>\n<div class=\"facts\">",
                         static_cast<unsigned long long>(row.id));
        if (row.isLocal) {
            out += "<span>you</span>";
        }
        if (row.isHost) {
            out += "<span>host: cannot be kicked</span>";
        }
        if (view.showStanding) {
            out += standingFacts(row.standing);
        }
        // Without the tool on the host there is no count to show, so the votes appear under the
        // same condition as the kick link below.
        if (view.hostEnabled) {
            out += strformat("<span>votes %u/%u</span>", row.votes, view.votesNeeded);
        }
        // matchViewOf() leaves the block time empty, so this shows only once the caller has filled
        // it in, and only in a view where the local player hosts.
        if (view.hosting && row.blockedUntilMs.has_value()) {
            out += "<span class=\"blocked\">blocked until " + dateTime(*row.blockedUntilMs) +
                   "</span>";
        }
        out += "</div>\n";
        // Nothing to do about oneself.
        if (!row.isLocal) {
            out += "<div class=\"links\">" + profileLink(site, row.id) +
                   actionLink("report", row.id, tokenQuery, "report");
            // The host's row loses only the kick link; he can still be reported.
            if (view.hostEnabled && !row.isHost) {
                out += actionLink("votekick", row.id, tokenQuery, "kick");
            }
            out += "</div>";
        }
        out += "</li>\n";
    }
    out += "</ul>\n</section>\n";
}

void appendDeparted(std::string& out, const MatchView& view, const std::string& tokenQuery,
                    std::string_view site) {
    out += "<section id=\"left\">\n<h2>Left this run</h2>\n<ul>\n";
    if (view.departed.empty()) {
        out += "<li>Nobody has left yet.</li>\n";
    }
    // matchViewOf() already asks for no more than this, but a view may be filled by other code. As
    // the rows run newest first, the cut drops the earliest leavers.
    const size_t shown = std::min(view.departed.size(), kMatchPageDeparted);
    for (size_t i = 0; i < shown; ++i) {
        const DepartedRow& row = view.departed[i];
        out += strformat("<li id=\"l%llu\"><span class=\"name\">",
                         static_cast<unsigned long long>(row.id));
        // Names are stored oldest first and printed from the back, so the latest one leads. The
        // test decrements n before the body runs, which takes it from size - 1 down to 0 and skips
        // an empty list. Names a, b, c come out as "c also seen as b, a": the longer separator
        // follows only the first name printed.
        for (size_t n = row.names.size(); n-- > 0;) {
            out += colouredName(row.names[n]);
            if (n > 0) {
                out +=
                    n + 1 == row.names.size() ? " <span class=\"id\">also seen as</span> " : ", ";
            }
        }
        out += strformat(
            "</span> <span class=\"id\">%llu</span>\n<div class=\"facts\">"
            "<span>left <time>%s</time></span>",
            static_cast<unsigned long long>(row.id), dateTime(row.leftAtMs).c_str());
        if (view.showStanding) {
            out += standingFacts(row.standing);
        }
        out += "</div>\n<div class=\"links\">" + profileLink(site, row.id) +
               actionLink("report", row.id, tokenQuery, "report") + "</div></li>\n";
    }
    out += "</ul>\n</section>\n";
}

// The id and title are inserted raw and must be fixed words. The line's text is not escaped
// either: it is HTML already, and a second pass would show its entities as text.
void appendLines(std::string& out, std::string_view id, std::string_view title,
                 const std::vector<TimedLine>& lines) {
    out += strformat("<section id=\"%.*s\">\n<h2>%.*s</h2>\n<ul>\n", static_cast<int>(id.size()),
                     id.data(), static_cast<int>(title.size()), title.data());
    if (lines.empty()) {
        out += "<li>Nothing yet.</li>\n";
    }
    for (const TimedLine& line : lines) {
        out += "<li><time>" + utcTimeOfDay(line.atMs) + "</time> " + line.html + "</li>\n";
    }
    out += "</ul>\n</section>\n";
}

}  // namespace

// Works in one pass: "plain" marks the start of the text not yet written, and flush() escapes and
// appends it up to a given index. Colour codes are cut out before escaping, so the spans written
// here stay markup while the name's own bytes do not. At most one span is open at a time. In
// "a^1b^2c" the a stays bare, b gets class c1 and c gets class c2.
std::string colouredName(std::string_view name) {
    std::string out;
    bool open = false;
    size_t plain = 0;
    const auto flush = [&](size_t end) { out += escapeHtml(name.substr(plain, end - plain)); };
    for (size_t i = 0; i < name.size(); ++i) {
        // A caret that ends the name, or is followed by something other than a digit, is ordinary
        // text and waits for the next flush. In "^^1x" the first caret is printed and the second
        // starts colour 1.
        if (name[i] == '^' && i + 1 < name.size() && name[i + 1] >= '0' && name[i + 1] <= '9') {
            flush(i);
            if (open) {
                out += "</span>";
            }
            out += "<span class=\"c";
            out += name[i + 1];
            out += "\">";
            open = true;
            // Steps onto the digit; the loop's own increment then moves past it, to the same index
            // that "plain" receives.
            ++i;
            plain = i + 1;
        }
    }
    // Writes what follows the last code, or the whole name if it had none.
    flush(name.size());
    if (open) {
        out += "</span>";
    }
    return out;
}

MatchView matchViewOf(const GameState& state, int64_t nowMs) {
    MatchView view;
    view.nowMs = nowMs;
    view.hosting = state.localIsHost();
    std::vector<PlayerSlot> players;
    std::vector<uint32_t> votes;
    {
        // Both tables are copied under one hold, so that index i means the same slot in players
        // and votes further down. copyPlayers() is called with voteLock already held, the same
        // nesting as in buildStatusPage(). The rows are built after the lock is released.
        MutexLock hold(state.voteLock);
        players = state.copyPlayers();
        votes.reserve(state.voteSlots.size());
        for (const VoteSlot& slot : state.voteSlots) {
            // The needed count below is chosen by the same flag, so a figure such as 2/5 never
            // mixes the host's own count with a reported one.
            votes.push_back(view.hosting ? slot.votesReceived : slot.hostVotes);
        }
        view.votesNeeded = view.hosting ? state.votesNeeded.load() : state.hostVotesNeeded.load();
    }
    view.hostEnabled = state.hostEnabled.load();
    const Ipv4 hostAddress = state.hostAddress.load();
    const CommunityId localId = state.localId.load();
    const CommunityId hostId = state.hostId.load();
    bool hostNamed = false;
    for (size_t i = 0; i < players.size(); ++i) {
        const PlayerSlot& slot = players[i];
        // sameAddress() yields 0 for a match. The zero test comes first because a zero host
        // address stands for no host, and a slot with a zero address must not be taken for him.
        const bool atHostAddress =
            !hostAddress.isZero() && sameAddress(slot.address(), hostAddress) == 0;
        // Comes before the skip of slots without an id, so a host whose id is still 0 is named at
        // the top of the page although he gets no row. The first matching slot supplies the name.
        if (atHostAddress && !hostNamed) {
            view.hostName = slot.name();
            hostNamed = true;
        }
        const CommunityId id = slot.communityId();
        if (id == 0) {
            continue;
        }
        PresentRow row;
        row.id = id;
        row.name = slot.name();
        // The id is not 0 at this point, so a local id of 0 marks nobody as the local player.
        row.isLocal = id == localId;
        // A known host id decides alone; the address counts only while that id is 0. With a known
        // id, another player at the host's address is not marked as host and keeps his kick link.
        row.isHost = (hostId != 0 && id == hostId) || (hostId == 0 && atHostAddress);
        // A slot beyond the end of the vote table counts as having no votes.
        row.votes = i < votes.size() ? votes[i] : 0;
        view.present.push_back(std::move(row));
    }
    for (const DepartedPlayer& gone : state.history.departed(kMatchPageDeparted)) {
        DepartedRow row;
        row.id = gone.id;
        row.leftAtMs = gone.leftAtMs;
        row.names = gone.names;
        view.departed.push_back(std::move(row));
    }
    // The lines come from the history, which keeps a time with each, and not from chatLog and
    // killLog, which the status page prints.
    view.chat = state.history.chat();
    view.kills = state.history.kills();
    return view;
}

// Puts the sections together in page order from the view alone, without touching the game state.
// The token query is made once and handed on raw, since actionLink() escapes it for each link.
std::string buildMatchPage(const MatchView& view, std::string_view actionToken,
                           std::string_view communitySiteBase) {
    const std::string tokenQuery = actionTokenQuery(actionToken);
    std::string out;
    // Only a starting capacity to spare reallocations; a longer page simply grows.
    out.reserve(16 * 1024);
    out += kHead;
    out += "<nav><b>Morvellan</b> <span class=\"version\">version " MORVELLAN_VERSION
           "</span><a href=\"/\">status page</a></nav>\n<main>\n";
    out += "<section id=\"host\">\n<h2>Host</h2>\n<p>";
    // With no host name the tool's mark is left out too, even if hostEnabled is set.
    if (view.hostName.empty()) {
        out += "No Host";
    } else {
        out += colouredName(view.hostName);
        if (view.hostEnabled) {
            out += " | Morvellan Enabled";
        }
    }
    // The time is that of the view, so it tells when the state was copied and not when the page
    // was put together.
    out += strformat("</p>\n<p class=\"id\">as of <time>%s</time></p>\n</section>\n",
                     dateTime(view.nowMs).c_str());
    appendPresent(out, view, tokenQuery, communitySiteBase);
    appendDeparted(out, view, tokenQuery, communitySiteBase);
    appendLines(out, "chat", "Chat", view.chat);
    appendLines(out, "kills", "Kills", view.kills);
    out += kTail;
    return out;
}

}  // namespace mv
