// The pages are fixed HTML fragments with %PLACEHOLDER%s. Each fragment is
// filled in one pass over the fragment's own text, so an inserted text (a
// player's name that happens to read "%NAME%", a chat line holding
// "%KILLLOG%") is never searched again and always shows as itself. Boxes are
// then joined in page order.
#include "web/status_page.h"

#include <cstdio>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/text.h"
#include "common/version.h"
#include "game/sanitise.h"
#include "web/action_token.h"

namespace mv {
namespace {

// Its one placeholder is %SITE%, which page() fills. The percent signs of the style sheet, as in
// "100%", pass through because expand() replaces only the names it is given. The refresh attribute
// is also a search text: buildResultPage() looks for it byte for byte, so a change here must be
// made there as well.
constexpr std::string_view kDocumentStart =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\"\n"
    "\t\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n"
    "<html>\n"
    "<head>\n"
    "\t<meta http-equiv=\"refresh\" content=\"10; url=/\">\n"
    "\t<title>Morvellan</title>\n"
    "\t<style type=\"text/css\">\n"
    "\t\t* {\n"
    "\t\t\tmargin: 0px;\n"
    "\t\t\tpadding: 0px;\n"
    "\t\t\tfont-family: \"Trebuchet MS\" , Arial, Helvetica, sans-serif;\n"
    "\t\t\tcolor: #323030;\n"
    "\t\t}\n"
    "\t\thtml, body {\n"
    "\t\t\tbackground-color: white;\n"
    "\t\t\theight: 100%;\n"
    "\t\t}\n"
    "\t\ta {\n"
    "\t\t\ttext-decoration: none;\n"
    "\t\t}\n"
    "\t\ta:link, a:visited {\n"
    "\t\t\ttext-decoration: none;\n"
    "\t\t\tcolor: #DE0202;\n"
    "\t\t}\n"
    "\t\ta:hover {\n"
    "\t\t\ttext-decoration: none;\n"
    "\t\t\tcolor: #FF2F2F;\n"
    "\t\t}\n"
    "\t\ttable, th, td {\n"
    "\t\t\ttext-align: left;\n"
    "\t\t\tpadding-right: 10px;\n"
    "\t\t\tborder-collapse: collapse;\n"
    "\t\t}\n"
    "\t\t#body {\n"
    "\t\t\twidth: 100%;\n"
    "\t\t\tmin-height: 100%;\n"
    "\t\t\tmargin: 0px auto;\n"
    "\t\t}\n"
    "\t\t#nav {\n"
    "\t\t\twidth: 100%;\n"
    "\t\t\theight: auto;\n"
    "\t\t\tpadding: 5px 0px 5px 0px;\n"
    "\t\t\tbackground-color: #2a2a2a;\n"
    "\t\t}\n"
    "\t\t#nav .version {\n"
    "\t\t\tcolor: red;\n"
    "\t\t\tfont-size: 12px;\n"
    "\t\t}\n"
    "\t\t#nav .header {\n"
    "\t\t\tcolor: white;\n"
    "\t\t\tfont-size: 28px;\n"
    "\t\t\tpadding: 0px 0px 0px 15px;\n"
    "\t\t}\n"
    "\t\t#nav ul {\n"
    "\t\t\tfloat: right;\n"
    "\t\t\tmargin: 0;\n"
    "\t\t\tlist-style: none;\n"
    "\t\t\tline-height: normal;\n"
    "\t\t\tpadding: 7px 0px 0px 0px;\n"
    "\t\t}\n"
    "\t\t#nav li {\n"
    "\t\t\tfloat: left;\n"
    "\t\t\tpadding-right: 15px;\n"
    "\t\t}\n"
    "\t\t#container {\n"
    "\t\t\twidth: 640px;\n"
    "\t\t\tmargin: 0px auto;\n"
    "\t\t}\n"
    "\t\t#box {\n"
    "\t\t\twidth: 100%;\n"
    "\t\t\tmargin-top: 15px;\n"
    "\t\t\tpadding: 10px 15px;\n"
    "\t\t\tbackground-color: #f6f6ff;\n"
    "\t\t\tborder: 1px solid #c3c3ca;\n"
    "\t\t}\n"
    "\t\t#title {\n"
    "\t\t\tfloat: left;\n"
    "\t\t\twidth: 0px;\n"
    "\t\t\theight: 0px;\n"
    "\t\t\tdisplay: block;\n"
    "\t\t\tfont-size: 12px;\n"
    "\t\t\tfont-weight: bold;\n"
    "\t\t\tmargin: 0px 0px 0px -15px;\n"
    "\t\t\t-o-transform: rotate(-90deg);\n"
    "\t\t\t-moz-transform: rotate(-90deg);\n"
    "\t\t\t-webkit-transform: rotate(-90deg);\n"
    "\t\t}\n"
    "\t</style>\n"
    "</head>\n"
    "<body>\n"
    "\t<div id=\"body\">\n"
    "\t\t<div id=\"nav\">\n"
    "\t\t\t<b class=\"header\">Morvellan</b> <font class=\"version\">version " MORVELLAN_VERSION
    "</font>\n"
    "\t\t\t<ul>\n"
    "\t\t\t\t<li><a href=\"%SITE%/groups/Morvellan\" target=\"_blank\">Steam Group</a></li>\n"
    "\t\t\t</ul>\n"
    "\t\t</div>\n"
    "\t\t<div id=\"container\">\n";

// Closes the container element that kDocumentStart leaves open; kDocumentEnd then closes the outer
// one. page() must append them in this order.
constexpr std::string_view kContainerEnd = "\t\t</div>\n";

constexpr std::string_view kDocumentEnd =
    "\t</div>\n"
    "</body>\n"
    "</html>\n";

constexpr std::string_view kHostBox =
    "\t\t\t<div id=\"box\">\n\t\t\t\t%HOST%\n\t\t\t</div>\n\t\t\t<span id=\"title\">Host</span>\n";

constexpr std::string_view kNoticeBox =
    "\t\t\t<div id=\"box\">\t\t\t\t<center>\n\t\t\t\t%OUTPUT%<br />\n"
    "\t\t\t\t</center>\n\t\t\t</div>\n";

// The "go back" link is searched for literally by buildResultPage() when the way back is not the
// status page, so the two texts must stay identical.
constexpr std::string_view kResultBox =
    "\t\t\t<div id=\"box\">\t\t\t\t<center>\n\t\t\t\t%OUTPUT%<br />\n"
    "\t\t\t\t\t<a href=\"/\">go back</a><br />\n"
    "\t\t\t\t</center>\n\t\t\t</div>\n";

constexpr std::string_view kPlayersBox =
    "\t\t\t<div id=\"box\">\n\t\t\t\t<table>\n%CLIENTS%\t\t\t\t</table>\n\t\t\t</div>\n"
    "\t\t\t<span id=\"title\">Players</span>\n";

// The table row is left open so that kKickCell can follow before kRowEnd closes it. In
// "%ID%%TOKEN%" the two percent signs in the middle are no escape: the first ends one placeholder
// and the second begins the next.
constexpr std::string_view kRowHead =
    "\t\t\t\t\t<tr>\n\t\t\t\t\t\t<td>%NAME%</td>\n\t\t\t\t\t\t<td><a href=\"%SITE%/profiles/%ID%\">"
    "profile</a></td>\n\t\t\t\t\t\t<td><a href=\"/report?%ID%%TOKEN%\">report</a></td>\n";

constexpr std::string_view kKickCell =
    "\t\t\t\t\t\t<td><a href=\"/votekick?%ID%%TOKEN%\">kick</a> ( %VOTES% )</td>\n";

constexpr std::string_view kRowEnd = "\t\t\t\t\t</tr>\n";

// The placeholder starts at the margin because each kChatLine brings its own indent and line end;
// the kill log's box works the same way.
constexpr std::string_view kChatBox =
    "\t\t\t<div id=\"box\">\n%CHATLOG%\t\t\t</div>\n\t\t\t<span id=\"title\">Chat</span>\n";
constexpr std::string_view kChatLine = "\t\t\t\t%CHAT%<br />\n";

constexpr std::string_view kKillsBox =
    "\t\t\t<div id=\"box\">\n%KILLLOG%\t\t\t</div>\n\t\t\t<span id=\"title\">Kills</span>\n";
constexpr std::string_view kKillLine = "\t\t\t\t%KILL%<br />\n";

using Fill = std::pair<std::string_view, std::string_view>;

// Appends `fragment` to `out` with every placeholder named in `fills`
// replaced by its text. Only the fragment's own text is scanned.
void expand(std::string& out, std::string_view fragment, std::initializer_list<Fill> fills) {
    size_t i = 0;
    while (i < fragment.size()) {
        bool replaced = false;
        if (fragment[i] == '%') {
            for (const Fill& fill : fills) {
                // substr() shortens the piece near the end of the fragment, so a percent sign
                // close to the end merely fails to compare and nothing is read past it. The first
                // fill that matches wins.
                if (fragment.substr(i, fill.first.size()) == fill.first) {
                    out.append(fill.second);
                    // Moves past the placeholder in the fragment, while the inserted text exists
                    // only in "out". That is what keeps inserted text from being scanned.
                    i += fill.first.size();
                    replaced = true;
                    break;
                }
            }
        }
        // A percent sign that starts no listed name lands here and is copied like every other
        // byte, so a misspelt placeholder would show up on the page.
        if (!replaced) {
            out.push_back(fragment[i]);
            ++i;
        }
    }
}

// Takes its argument by value because sanitiseText() edits in place; the caller's string is left
// as it was.
std::string forHtml(std::string text) {
    sanitiseText(text, ForHtml);
    return text;
}

std::string page(std::string_view content, std::string_view site) {
    std::string out;
    // The two closing fragments take 33 bytes, which leaves 31 of the 64 for a site address longer
    // than the six bytes of its placeholder. Up to 37 bytes of address fit without growing.
    out.reserve(kDocumentStart.size() + content.size() + 64);
    expand(out, kDocumentStart, {{"%SITE%", site}});
    // Appended and not expanded: the content has had its own placeholders filled, and a "%SITE%"
    // inside a chat line has to stay as typed.
    out.append(content);
    out.append(kContainerEnd);
    out.append(kDocumentEnd);
    return out;
}

// Lines of a log box, oldest first, or nothing when no line was ever put in
// since the log was last reset.
void appendLogBox(std::string& out, const LogRing::Snapshot& log, std::string_view box,
                  std::string_view boxPlaceholder, std::string_view line,
                  std::string_view linePlaceholder) {
    // The whole box goes, title included, where the match page would print "Nothing yet."
    if (log.count == 0) {
        return;
    }
    // The lines are gathered first and put into the box in one go. Entries are inserted as stored,
    // without escaping, so whatever writes to the log must put HTML text into it.
    std::string lines;
    for (const std::string& entry : log.inOrder()) {
        expand(lines, line, {{linePlaceholder, entry}});
    }
    expand(out, box, {{boxPlaceholder, lines}});
}

}  // namespace

// Collects the boxes in "content" in the order host, players, chat, kills, and lets page() wrap
// them. Tables are copied first and all text is made from the copies.
std::string buildStatusPage(const GameState& state, std::string_view actionToken,
                            std::string_view communitySiteBase) {
    // Both tables from the same moment: a resize changes them together
    // under both locks, so rows and vote counts line up by index. The host
    // shows the votes its own admin server counted; a client shows what the
    // host's tool reported in its last poll reply.
    const bool hosting = state.localIsHost();
    std::vector<PlayerSlot> players;
    std::vector<uint32_t> votesReceived;
    uint32_t votesNeeded = 0;
    {
        // Only copying happens inside this block, so the lock is not held while the HTML is built.
        MutexLock hold(state.voteLock);
        players = state.copyPlayers();
        votesReceived.reserve(state.voteSlots.size());
        for (const VoteSlot& slot : state.voteSlots) {
            votesReceived.push_back(hosting ? slot.votesReceived : slot.hostVotes);
        }
        votesNeeded = hosting ? state.votesNeeded.load() : state.hostVotesNeeded.load();
    }
    const bool hostEnabled = state.hostEnabled.load();
    const Ipv4 hostAddress = state.hostAddress.load();

    std::string content;
    content.reserve(4096);

    // Stays in place both when no host address is known and when no slot has that address.
    std::string host = "No Host";
    if (!hostAddress.isZero()) {
        for (const PlayerSlot& slot : players) {
            // The first slot at the address gives the name. Its community id is not looked at, so
            // a host without one is still shown here though he gets no row below.
            if (sameAddress(slot.address(), hostAddress) == 0) {
                host = forHtml(slot.name());
                if (hostEnabled) {
                    host += " | Morvellan Enabled";
                }
                break;
            }
        }
    }
    expand(content, kHostBox, {{"%HOST%", host}});

    // With nobody present the box is left out altogether, heading included. The counter is read
    // apart from the copied table, so the two may differ for a moment and the box may then hold no
    // rows.
    if (state.presentCount.load() != 0) {
        const std::string tokenQuery = actionTokenQuery(actionToken);
        std::string rows;
        for (size_t i = 0; i < players.size(); ++i) {
            const CommunityId id = players[i].communityId();
            // Empty slots are skipped without closing the gap: i goes on counting slots and not
            // rows, which keeps it valid as an index into votesReceived.
            if (id == 0) {
                continue;
            }
            const std::string idText = std::to_string(id);
            const std::string name = forHtml(players[i].name());
            expand(rows, kRowHead,
                   {{"%NAME%", name},
                    {"%SITE%", communitySiteBase},
                    {"%ID%", idText},
                    {"%TOKEN%", tokenQuery}});
            // The cell depends on the host's tool alone, not on whose row it is; the match page,
            // by contrast, leaves it off the host's and the local player's rows.
            if (hostEnabled) {
                // A slot past the end of the copied vote table shows 0 votes.
                const uint32_t received = i < votesReceived.size() ? votesReceived[i] : 0;
                const std::string votes =
                    strformat("%i/%i", static_cast<int>(received), static_cast<int>(votesNeeded));
                expand(rows, kKickCell,
                       {{"%ID%", idText}, {"%TOKEN%", tokenQuery}, {"%VOTES%", votes}});
            }
            rows.append(kRowEnd);
        }
        expand(content, kPlayersBox, {{"%CLIENTS%", rows}});
    }

    // Each snapshot is a temporary that lives until its call returns, long enough for the
    // reference appendLogBox() takes. The log may move on meanwhile without changing what is
    // printed.
    appendLogBox(content, state.chatLog.snapshot(), kChatBox, "%CHATLOG%", kChatLine, "%CHAT%");
    appendLogBox(content, state.killLog.snapshot(), kKillsBox, "%KILLLOG%", kKillLine, "%KILL%");
    return page(content, communitySiteBase);
}

std::string buildNoticePage(std::string_view text, std::string_view communitySiteBase) {
    std::string content;
    // The text is escaped here, so callers pass it plain. The escaped string is a temporary that
    // the fill only views; it lasts until the end of this statement, so the fill list must not be
    // stored and used later.
    expand(content, kNoticeBox, {{"%OUTPUT%", escapeHtml(text)}});
    return page(content, communitySiteBase);
}

// Builds the page as if the way back were "/", then rewrites the two places that lead there: the
// timed refresh and the link.
std::string buildResultPage(std::string_view message, std::string_view communitySiteBase,
                            std::string_view back) {
    std::string content;
    expand(content, kResultBox, {{"%OUTPUT%", escapeHtml(message)}});
    std::string out = page(content, communitySiteBase);
    if (back != "/") {
        // Escaped once for both uses, since each puts it inside a quoted attribute.
        const std::string to = escapeHtml(back);
        // Both searches run over the finished page and must match the fragments exactly; otherwise
        // they find nothing and the page still leads to "/". With "/match" the refresh reads "10;
        // url=/match", so the delay stays at ten seconds and only the target changes.
        replaceAll(out, "content=\"10; url=/\"", "content=\"10; url=" + to + "\"");
        replaceAll(out, "<a href=\"/\">go back</a>", "<a href=\"" + to + "\">go back</a>");
    }
    return out;
}

}  // namespace mv
