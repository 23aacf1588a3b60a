// What the panel's pages are made of, without a page: durations as the
// forms offer them, audit entries as lines, and the charts' SVG.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/panel/audit_text.h"
#include "server/panel/charts.h"
#include "server/panel/forms.h"

namespace mv::server {
namespace {

TEST(BanDurations, ReadAndShownInTheLargestWholeUnit) {
    struct Case {
        int64_t minutes;
        const char* key;
        const char* label;
    };
    // The unit is the largest that divides the minutes without a remainder. 1500 is 25 whole hours
    // but not whole days, so it reads "25h"; 90 is not whole hours and stays "90m"; 10080 / 1440
    // gives "7d". Zero stands for permanent.
    for (const Case& c : std::vector<Case>{{0, "permanent", "permanent"},
                                           {1, "1m", "1 minute"},
                                           {90, "90m", "90 minutes"},
                                           {60, "1h", "1 hour"},
                                           {180, "3h", "3 hours"},
                                           {1440, "1d", "1 day"},
                                           {10080, "7d", "7 days"},
                                           {1500, "25h", "25 hours"}}) {
        const Duration d = durationOf(c.minutes);
        EXPECT_EQ(d.key, c.key);
        EXPECT_EQ(d.label, c.label);
        // A permanent ban has no length at all, rather than a length of 0, so the value may be
        // read only when the minutes are not zero.
        EXPECT_EQ(d.millis.has_value(), c.minutes != 0);
        if (c.minutes != 0) {
            EXPECT_EQ(*d.millis, c.minutes * 60000);
        }
    }
    struct Text {
        const char* text;
        std::optional<int64_t> minutes;
    };
    // Refusal is an empty optional because 0 already means permanent; "0 days" must be refused and
    // not become a ban without end. 3660 days is the longest accepted. The format is strict, with
    // one space and no blank in front, and the twenty-digit number does not fit in 64 bits, so it
    // has to be refused rather than wrapped.
    for (const Text& t : std::vector<Text>{{"permanent", 0},
                                           {"3 hours", 180},
                                           {"1 day", 1440},
                                           {"45 minutes", 45},
                                           {"3660 days", 3660 * 1440},
                                           {"3661 days", std::nullopt},
                                           {"0 days", std::nullopt},
                                           {"-1 days", std::nullopt},
                                           {"3 weeks", std::nullopt},
                                           {"3days", std::nullopt},
                                           {" 3 days", std::nullopt},
                                           {"99999999999999999999 minutes", std::nullopt},
                                           {"", std::nullopt}}) {
        EXPECT_EQ(parseDurationText(t.text), t.minutes) << t.text;
    }
}

TEST(BanForms, OfferTheStoredChoicesAndOther) {
    // Reasons first, then durations in minutes, where 0 is the permanent choice.
    BanChoices choices{{"Cheating", "Exploits"}, {180, 0}};
    // Builds the body as a browser would post it, so the arguments must already be form-encoded:
    // "my+own" arrives as "my own".
    const auto form = [](const char* preset, const char* reason) {
        return FormFields::parse(std::string("preset=") + preset + "&reason=" + reason);
    };
    struct Case {
        const char* preset;
        const char* details;
        const char* reason;  // "" when refused
    };
    // Details are added to an offered reason after a colon. "Other" has no text of its own, so the
    // details become the reason and may not be empty. A preset that is not among the stored
    // choices is refused even if it looks like a reason.
    for (const Case& c : std::vector<Case>{{"Exploits", "", "Exploits"},
                                           {"Exploits", "wallhack", "Exploits: wallhack"},
                                           {"Other", "my+own", "my own"},
                                           {"Other", "", ""},
                                           {"Griefing", "", ""},  // not offered here
                                           {"", "", ""}}) {
        std::string problem;
        EXPECT_EQ(banReason(form(c.preset, c.details), choices, problem), c.reason) << c.preset;
        // The problem text must be set exactly when the reason is refused, so a form can rely on
        // either sign.
        EXPECT_EQ(problem.empty(), std::string(c.reason) != "") << c.preset;
    }
    EXPECT_EQ(findDuration(choices, "3h")->millis, 180 * 60000);
    // Permanent is found but has no length, whereas 7d below is not found at all; a caller has to
    // tell these two apart.
    EXPECT_FALSE(findDuration(choices, "permanent")->millis.has_value());
    EXPECT_FALSE(findDuration(choices, "7d")) << "not offered here";
}

TEST(AuditText, EachEntryReadsAsItsChanges) {
    // A fixed zone, so the expected times do not depend on the machine that runs the test.
    const auto zone = TimeZone::utc();
    struct Case {
        const char* what;
        AuditEntry entry;
        std::vector<std::string> lines;
    };
    // The last two texts of an entry are the row before and after as JSON, empty where there was
    // no row. Fields are compared by key and listed in alphabetical order, whatever order the JSON
    // has, and equal ones such as the id are left out. Some values are put in words: a null expiry
    // is "permanent", 1797552000000 ms is 2026-12-18 00:00 UTC, and a bare 10080 is minutes, so 7
    // days. An empty text shows as "" to differ from a missing one, which is "(none)".
    const std::vector<Case> cases = {
        {"a change lists what changed only",
         {1, 0, "a", "ban-change", "player:1",
          R"({"id":3,"reason":"Cheating","expiresAt":null,"changedBy":""})",
          R"({"id":3,"reason":"Griefing","expiresAt":1797552000000,"changedBy":"a"})"},
         {"changedBy: \"\" \u2192 a", "expiresAt: permanent \u2192 2026-12-18 00:00 UTC",
          "reason: Cheating \u2192 Griefing"}},
        {"a new row lists its fields",
         {2, 0, "a", "note", "player:1", "", R"({"text":"seen","at":0})"},
         {"at: 1970-01-01 00:00 UTC", "text: seen"}},
        {"a row that went says what it was",
         {3, 0, "a", "account-unlock", "account:b", R"({"locks":2})", ""},
         {"locks: 2 \u2192 (none)"}},
        {"a reason added",
         {4, 0, "a", "reason-add", "ban-reasons", "", R"("Exploits")"},
         {"reason: (none) \u2192 Exploits"}},
        {"a duration removed",
         {5, 0, "a", "duration-remove", "ban-durations", "10080", ""},
         {"duration: 7 days \u2192 (none)"}},
        {"booleans and nothing changed",
         {6, 0, "a", "account-disable", "account:b", R"({"disabled":false})",
          R"({"disabled":true})"},
         {"disabled: no \u2192 yes"}},
        {"a broken row is shown as nothing, never thrown",
         {7, 0, "a", "ban", "player:1", "{broken", "[1,"},
         {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(auditLines(c.entry, *zone), c.lines) << c.what;
    }
}

TEST(Charts, ScaleAndBarsFollowTheValues) {
    struct Scale {
        int64_t value, top;
    };
    // The top is the first of 1, 2, 5, 10, 20, 50 and so on that is not below the value: 11 goes
    // to 20 and 501 to 1000, while 20 stays 20. Zero gives 1, so that bar heights are never
    // divided by zero.
    for (const Scale& s : std::vector<Scale>{{0, 1},
                                             {1, 1},
                                             {2, 2},
                                             {3, 5},
                                             {7, 10},
                                             {11, 20},
                                             {20, 20},
                                             {499, 500},
                                             {501, 1000}}) {
        EXPECT_EQ(scaleTop(s.value), s.top) << s.value;
    }
    // Two columns stacked from two series: the top of the scale is 10, so
    // a value of 5 is half the plot's 204 units high.
    const std::string svg =
        barChart("c", "Title <&>", {"d1", "d2"},
                 {{"counted", "series-1", {5, 0}}, {"not <counted>", "series-2", {5, 3}}});
    EXPECT_EQ(svg.find("<script"), std::string::npos);
    // Titles and series names go into markup, so < and & must come out as entities; raw, they
    // would break the SVG or add elements to it.
    EXPECT_NE(svg.find("<title id=\"c-title\">Title &lt;&amp;&gt;</title>"), std::string::npos);
    // The scale follows the stacked sum, not the largest single value: the first column is 5 + 5 =
    // 10, so its lower bar is 5 / 10 * 204 = 102 units. With a top of 5 it would fill the plot.
    EXPECT_NE(svg.find("height=\"102.0\"><title>d1: counted 5</title>"), std::string::npos) << svg;
    EXPECT_NE(svg.find("d1: not &lt;counted&gt; 5"), std::string::npos);
    EXPECT_NE(svg.find("d2: not &lt;counted&gt; 3"), std::string::npos);
    EXPECT_EQ(svg.find("d2: counted"), std::string::npos) << "no bar for a zero";
    EXPECT_NE(svg.find(">10</text>"), std::string::npos);
    // A few columns, each labelled: every label centred under its own
    // column. Many, some labelled: the outer labels held inside the chart.
    const std::string few = barChart("q", "Queue", {"a", "b", "c"}, {});
    // No series is given, so this also shows that labels are drawn without any bars.
    for (const char* label : {"a", "b", "c"}) {
        EXPECT_NE(few.find("text-anchor=\"middle\">" + std::string(label) + "</text>"),
                  std::string::npos)
            << few;
    }
    const std::vector<std::string> days(90, "day");
    const std::string many = barChart("d", "Days", days, {}, 5);
    // With 90 narrow columns, an outer label centred under its column would stick out past the
    // edge. The first therefore starts at its position and the last ends there.
    EXPECT_NE(many.find("text-anchor=\"start\">day</text>"), std::string::npos) << many;
    EXPECT_NE(many.find("text-anchor=\"end\">day</text>"), std::string::npos) << many;
    // No columns at all is an empty chart, not a division by zero.
    EXPECT_NE(barChart("e", "Empty", {}, {}).find("</svg>"), std::string::npos);
}

}  // namespace
}  // namespace mv::server
