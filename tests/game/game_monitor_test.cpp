#include "game/game_monitor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "app/firewall_hooks.h"
#include "game/log_lines.h"
#include "tests/eventually.h"
#include "tests/firewall/recording_engine.h"
#include "tests/game/capture_console.h"
#include "tests/game/game_image.h"

namespace mv {
namespace {

// Builds a chat block in the game's ring layout: line n lies in slot n % 4. With total 17 and four
// lines the numbers are 13 to 16, so the slots filled are 1, 2, 3 and 0. `total` must be at least
// the number of lines, or the first number is negative and the slot index runs out of the block; a
// fifth line would overwrite the first.
ChatBlock chatWith(int32_t start, int32_t total, std::initializer_list<std::string> lines) {
    ChatBlock chat;
    storeLe<int32_t>(chat.raw.data() + ChatBlock::kStartOffset, start);
    storeLe<int32_t>(chat.raw.data() + ChatBlock::kTotalOffset, total);
    // Lines are given from number total - size on.
    int32_t number = total - static_cast<int32_t>(lines.size());
    for (const std::string& line : lines) {
        const auto slot = static_cast<size_t>(number % 4);
        // A line of kLineBytes or more fills its slot with no NUL behind it, which the
        // 200-character case below needs.
        std::memcpy(chat.raw.data() + slot * ChatBlock::kLineBytes, line.data(),
                    std::min(line.size(), ChatBlock::kLineBytes));
        ++number;
    }
    return chat;
}

TEST(ChatLines, ShowsAtMostTheLastFourSinceTheCursor) {
    struct Case {
        const char* name;
        int32_t cursor;
        ChatBlock chat;
        std::string printed;
        int32_t cursorAfter;
    };
    // The cursor is the number of the next line to show, -1 before the first pass, and it ends at
    // the block's total in each case, even when lines were skipped or the total fell. From 20 to
    // 26 there are six new lines but four slots, so 22 to 25 are printed. A C1 control gives one
    // "?" whether it comes as one byte or as a UTF-8 pair. The literals there are split because
    // "\x9b2" would be read as a single, longer hex escape.
    const Case cases[] = {
        {"attaching at start 10, total 17 shows 13 to 16", -1,
         chatWith(10, 17, {"l13", "l14", "l15", "l16"}), "l13\nl14\nl15\nl16\n", 17},
        {"six new lines between passes: the last four", 20,
         chatWith(0, 26, {"l22", "l23", "l24", "l25"}), "l22\nl23\nl24\nl25\n", 26},
        {"one new line", 5, chatWith(0, 6, {"^1hi <you>"}), "hi <you>\n", 6},
        {"nothing new", 6, chatWith(0, 6, {"old"}), "", 6},
        {"a lower total (new match) shows nothing", 40, chatWith(0, 2, {"a", "b"}), "", 2},
        {"a line without its NUL stops at its slot", 3, chatWith(0, 4, {std::string(200, 'x')}),
         std::string(160, 'x') + "\n", 4},
        {"control bytes never reach the terminal", 0, chatWith(0, 1, {"a\x1b]0;pwned\a"}),
         "a?]0;pwned?\n", 1},
        {"nor C1 controls, raw or in UTF-8", 0,
         chatWith(0, 1,
                  {"a\x9b"
                   "2J\xc2\x9b"
                   "2J"}),
         "a?2J?2J\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureConsole out;
        GameState state;
        int32_t cursor = c.cursor;
        showChatLines(c.chat, cursor, state);
        EXPECT_EQ(out.text(), c.printed);
        EXPECT_EQ(cursor, c.cursorAfter);
    }
}

// The same lines go to the page as well as the console, but differently: the colour code is
// dropped in both, while the markup is escaped only for the page. The console case above prints
// "hi <you>" as it is.
TEST(ChatLines, StoresTheLinesForThePageEscaped) {
    CaptureConsole out;
    GameState state;
    int32_t cursor = 0;
    showChatLines(chatWith(0, 2, {"^2<b>hi</b>", "two"}), cursor, state);
    const LogRing::Snapshot log = state.chatLog.snapshot();
    EXPECT_EQ(log.count, 2u);
    EXPECT_EQ(log.inOrder(), (std::vector<std::string>{"&lt;b&gt;hi&lt;/b&gt;", "two"}));
}

TEST(LogEntries, ALongLineIsCutBeforeAnEntity) {
    struct Case {
        std::string line;
        std::string expected;
    };
    const std::string a156(156, 'a');
    const std::string a157(157, 'a');
    const std::string a159(159, 'a');
    // An entry keeps at most 159 characters, and a cut that would split an escape moves back to
    // its "&". The last case is the boundary: 155 + 4 = 159, so the whole "&lt;" still fits and
    // only "bbb" goes.
    const Case cases[] = {
        {a159, a159},
        {a159 + "b", a159},
        {a156 + "&lt;", a156},  // 160 chars: "&lt" would be left
        {a156 + "&lt;" + "x", a156},
        {a157 + "&gt;", a157},         // "&g" would be left
        {a157 + "&amp", a157 + "&a"},  // only the escapes the page writes
        {std::string(155, 'a') + "&lt;bbb", std::string(155, 'a') + "&lt;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string fitted = fitLogEntry(c.line);
        EXPECT_LE(fitted.size(), LogRing::kMaxChars);
        EXPECT_EQ(fitted, c.expected);
    }
}

// Gives an 18-row table with the names in rows 0, 1, 2 and so on, and ids from 1000 up. The kill
// tests rely on the size: 18 is the first row number outside the table. More than 18 names would
// write past its end.
std::vector<PlayerSlot> rowsNamed(std::initializer_list<const char*> names) {
    std::vector<PlayerSlot> rows(18);
    size_t i = 0;
    for (const char* name : names) {
        rows[i].setName(name);
        rows[i].setCommunityId(1000 + i);
        ++i;
    }
    return rows;
}

// Builds a kill feed whose newest kill has number total - 1; kill n lies in entry n % 300, victim
// byte first, then attacker. `total` must be at least the number of kills given. With total 9 and
// three kills, entries 6, 7 and 8 are filled.
KillFeed feedWith(int32_t total, std::initializer_list<std::pair<uint8_t, uint8_t>> kills) {
    KillFeed feed;
    storeLe<int32_t>(feed.raw.data() + KillFeed::kTotalOffset, total);
    int32_t number = total - static_cast<int32_t>(kills.size());
    for (auto [victim, attacker] : kills) {
        const auto entry = static_cast<size_t>(number % 300) * KillFeed::kEntryBytes;
        feed.raw[entry] = victim;
        feed.raw[entry + 1] = attacker;
        ++number;
    }
    return feed;
}

TEST(KillLines, NameVictimAndAttacker) {
    const auto rows = rowsNamed({"a", "b", "c", "^1<x>", "e", "Killer"});
    struct Case {
        uint8_t victim;
        uint8_t attacker;
        std::vector<std::string> lines;
    };
    // The victim's row is what decides whether there is a line at all: 200 by 200 gives none,
    // although victim and attacker are equal as in a suicide. An attacker outside the table, 18 as
    // much as 255, counts as the World.
    const Case cases[] = {
        {3, 3, {"&lt;x&gt; <b>committed suicide</b>"}},
        {3, 255, {"&lt;x&gt; <b>was killed by the World</b>"}},
        {3, 18, {"&lt;x&gt; <b>was killed by the World</b>"}},
        {3, 5, {"Killer <b>killed</b> &lt;x&gt;"}},
        {18, 5, {}},  // the victim's row is outside the table: no line
        {200, 200, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.victim} << " by " << int{c.attacker});
        GameState state;
        collectKillLines(feedWith(0, {}), feedWith(1, {{c.victim, c.attacker}}), rows, state);
        EXPECT_EQ(state.killLog.snapshot().inOrder(), c.lines);
        EXPECT_EQ(state.killLog.count(), c.lines.size());
    }
}

TEST(KillLines, OnlyKillsSinceThePreviousPass) {
    const auto rows = rowsNamed({"a", "b", "c"});
    GameState state;
    const KillFeed before = feedWith(7, {{0, 1}});
    // Kill 6 is in both feeds; the totals 7 and 9 make kills 7 and 8 the new ones, so {0, 1} must
    // not be logged a second time.
    const KillFeed after = feedWith(9, {{0, 1}, {1, 2}, {2, 2}});
    collectKillLines(before, after, rows, state);
    EXPECT_EQ(state.killLog.snapshot().inOrder(),
              (std::vector<std::string>{"c <b>killed</b> b", "c <b>committed suicide</b>"}));
    // A lower total (a new match) adds nothing.
    collectKillLines(after, feedWith(3, {}), rows, state);
    EXPECT_EQ(state.killLog.count(), 2u);
    // A total of 0 empties the log and its count, on every pass.
    collectKillLines(after, feedWith(0, {}), rows, state);
    EXPECT_EQ(state.killLog.count(), 0u);
    EXPECT_TRUE(state.killLog.snapshot().inOrder().empty());
    // A total far ahead walks no more than the ring holds.
    collectKillLines(feedWith(0, {}), feedWith(2000000000, {}), rows, state);
    // The count shows how many entries were walked: the ring's size, not the two billion by which
    // the totals differ.
    EXPECT_EQ(state.killLog.count(), KillFeed::kEntries);
}

// Row -1 means no host, and then the enabled flag adds nothing. Unlike chat and kill lines, the
// title keeps colour codes such as "^1"; only control characters become "?".
TEST(MonitorTitle, NamesTheHostAsTheGameHoldsIt) {
    auto rows = rowsNamed({"a", "^1Host"});
    EXPECT_EQ(monitorTitle(rows, -1, true), "Morvellan: No Host");
    EXPECT_EQ(monitorTitle(rows, 1, false), "Morvellan: ^1Host");
    EXPECT_EQ(monitorTitle(rows, 1, true), "Morvellan: ^1Host | Morvellan Enabled");
    // The title is a terminal sequence on Linux: a name must not end it
    // early or start another.
    rows = rowsNamed({"a", "H\x07\x1b]0;x\x9c\xc2\x9d"});
    EXPECT_EQ(monitorTitle(rows, 1, false), "Morvellan: H??]0;x??");
}

// At most a generous time: the monitor's passes are 100 ms apart.
bool eventually(const std::function<bool()>& done) {
    return mv::test::eventually(done, std::chrono::seconds(30));
}

TEST(GameMonitorLoop, FollowsTheGameFromAttachToExit) {
    CaptureConsole out;
    GameImage image;
    image.localId(111);
    image.server(12, "Server");
    image.join(0, 111, Ipv4{{10, 0, 0, 1}}, 1, "Me");
    image.join(1, 222, Ipv4{{10, 0, 0, 2}}, 2, "Bob");
    image.host(Ipv4{{10, 0, 0, 2}}, 2);
    image.chatCounts(0, 0);
    image.killTotal(5);  // kills from before the attachment are not shown
    // The game is down before the thread starts, so that the "No Game" title can be seen before
    // the attachment.
    image.memory.setRunning(false);

    GameState state;
    // A plain int is enough: the test reads it only after the monitor's thread has been joined.
    int hostFinderStarts = 0;
    MonitorHooks hooks;
    hooks.startHostFinder = [&] { ++hostFinderStarts; };
    const MonitorTiming fast{std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
    GameMonitor monitor(image.memory, state, hooks, fast);
    // Declared after the console, image, state and monitor, so it is destroyed before them: a
    // failed ASSERT returns early, and the jthread then stops and joins while all it uses is still
    // alive.
    std::jthread thread([&](std::stop_token stop) { monitor.run(stop); });
    // What the page and the peer threads do meanwhile; the sanitizer builds
    // check that none of it races with the monitor's writes.
    std::atomic<uint64_t> seen{0};
    std::jthread reader([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            uint64_t sum = 0;
            for (const PlayerSlot& row : state.copyPlayers()) {
                sum += row.communityId();
            }
            {
                // The vote rows are read in place and need the lock for the whole loop, whereas
                // the players above are walked as a copy.
                MutexLock hold(state.voteLock);
                for (const VoteSlot& slot : state.voteSlots) {
                    sum += slot.communityId + slot.votesReceived;
                }
            }
            sum += state.chatLog.snapshot().inOrder().size() + state.killLog.snapshot().count;
            sum += addressToNumber(state.hostAddress.load());
            seen.store(sum);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    ASSERT_TRUE(eventually([&] { return out.lastTitle() == "Morvellan: No Game"; }));
    image.memory.setRunning(true);
    // The checks that follow do not wait, so they also hold the monitor to an order: the flag and
    // the lines of the first pass come before its title.
    ASSERT_TRUE(eventually([&] { return out.lastTitle() == "Morvellan: Bob"; }));
    EXPECT_TRUE(state.gameFound.load());
    EXPECT_EQ(out.count("Game found..\n"), 1u);
    EXPECT_EQ(out.count("Max Clients set to: 12\n"), 1u);
    EXPECT_EQ(out.count("Server set to: Bob\n"), 1u);

    const char hello[] = "hello";
    // The text goes in before the total is raised. The other way round, a pass in between could
    // show the empty slot and move its cursor past the line, and "hello" would never appear.
    // `sizeof` includes the NUL that ends the line.
    image.memory.write(GameImage::kChat, hello, sizeof hello);
    image.chatCounts(0, 1);
    ASSERT_TRUE(eventually([&] { return out.count("hello\n") == 1; }));
    EXPECT_EQ(state.killLog.count(), 0u);

    state.hostEnabled.store(true);
    ASSERT_TRUE(
        eventually([&] { return out.lastTitle() == "Morvellan: Bob | Morvellan Enabled"; }));

    image.memory.setRunning(false);
    ASSERT_TRUE(eventually([&] { return out.count("Game is no longer running..\n") == 1; }));
    ASSERT_TRUE(eventually([&] { return out.lastTitle() == "Morvellan: No Game"; }));
    EXPECT_FALSE(state.gameFound.load());
    EXPECT_TRUE(state.chatLog.snapshot().inOrder().empty());
    EXPECT_EQ(state.chatLog.count(), 0u);

    thread.request_stop();
    thread.join();
    EXPECT_EQ(hostFinderStarts, 1);
    // Counted again after the join: passes made since the game went away must not have repeated
    // the line.
    EXPECT_EQ(out.count("Game is no longer running..\n"), 1u);
}

TEST(GameMonitorLoop, MissingDataIsReportedOnEveryAttemptWithoutAGameGoneLine) {
    CaptureConsole out;
    GameImage image;
    image.breakSignature(2);
    GameState state;
    const MonitorTiming fast{std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
    GameMonitor monitor(image.memory, state, {}, fast);
    std::jthread thread([&](std::stop_token stop) { monitor.run(stop); });
    // Three reports prove that the monitor tries again after a failed search and does not fall
    // silent, in contrast to a refused attach below.
    ASSERT_TRUE(eventually([&] { return out.count("Problem finding connection info..\n") >= 3; }));
    thread.request_stop();
    thread.join();
    EXPECT_EQ(out.count("Game found"), 0u);
    EXPECT_EQ(out.count("Game is no longer running"), 0u);
}

// The monitor looks for the game once a second; a refusal is said once per
// game process, again for a new process, and again for a game started anew
// after none was running (it may get the old id back).
TEST(GameMonitorLoop, ARefusedAttachIsSaidOncePerGameProcess) {
    CaptureConsole out;
    GameImage image;
    image.memory.setRefused(true);
    GameState state;
    const MonitorTiming fast{std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
    GameMonitor monitor(image.memory, state, {}, fast);
    std::jthread thread([&](std::stop_token stop) { monitor.run(stop); });
    const std::string first =
        "Cannot read the game's memory (process 4242): permission denied. Ask nicely..\n";
    const std::string second =
        "Cannot read the game's memory (process 4243): permission denied. Ask nicely..\n";
    // Waits for attaches beyond those already counted. The newest one may still be under way when
    // the count is reached, so the callers ask for several: the earlier ones have then run to
    // their end, message included.
    const auto moreAttaches = [&](size_t more) {
        const size_t from = image.memory.attaches();
        return eventually([&] { return image.memory.attaches() >= from + more; });
    };

    ASSERT_TRUE(moreAttaches(5));
    EXPECT_EQ(out.count(first), 1u);

    image.memory.setProcessId(4243);
    ASSERT_TRUE(moreAttaches(5));
    EXPECT_EQ(out.count(first), 1u);
    EXPECT_EQ(out.count(second), 1u);

    image.memory.setRunning(false);
    const size_t finds = image.memory.finds();
    // The monitor must notice that no game runs before the game returns. Process 4243 comes back
    // with the same id, so without this wait it could pass for the process already reported, and
    // the second message would not come.
    ASSERT_TRUE(eventually([&] { return image.memory.finds() >= finds + 2; }));
    image.memory.setRunning(true);
    ASSERT_TRUE(moreAttaches(3));
    EXPECT_EQ(out.count(second), 2u);
    // One message for process 4242 and two for 4243.
    EXPECT_EQ(out.count("Cannot read the game's memory"), 3u);
    EXPECT_EQ(out.count("Game found"), 0u);
    thread.request_stop();
    thread.join();
}

// A match that the local player (111, row 4, 10.0.0.1) hosts with Bob (222,
// row 5, 10.0.0.2), a test firewall installed, and a fast monitor running
// over it until the fixture ends.
class HostedMatch : public ::testing::Test {
protected:
    // The members are built before this body runs, so the test firewall is already installed when
    // the thread starts. The image is filled first too, which makes the first pass see the
    // complete match.
    HostedMatch() {
        image.localId(111);
        image.server(18, "Server");
        image.join(4, 111, Ipv4{{10, 0, 0, 1}}, 1, "Me");
        image.join(5, 222, Ipv4{{10, 0, 0, 2}}, 2, "Bob");
        image.host(Ipv4{{10, 0, 0, 1}}, 1);
        MonitorHooks hooks = firewallHooks();
        // Only the host pass is replaced, by a fixed result; the other firewall hooks are the real
        // ones and act on `fw`.
        hooks.hostPass = [] { return int32_t{4}; };
        const MonitorTiming fast{std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
        monitor = std::make_unique<GameMonitor>(image.memory, state, hooks, fast);
        thread = std::jthread([this](std::stop_token stop) { monitor->run(stop); });
    }

    CaptureConsole out;
    GameImage image;
    InstalledFirewall fw;
    GameState state;
    std::unique_ptr<GameMonitor> monitor;
    std::jthread thread;  // last: stopped and joined first
};

// Whoever asks, the local player's own address is never blocked: every pass
// tells the firewall which address that is.
TEST_F(HostedMatch, TheLocalPlayersAddressIsKeptFromTheFirewall) {
    ASSERT_TRUE(eventually([&] { return out.lastTitle() == "Morvellan: Me"; }));
    // A vote against the local player's row from a hostile peer, say.
    EXPECT_EQ(fw->Block(0x0A000001, 111), Firewall::kNeverBlocked);
    EXPECT_EQ(fw->Block(0x0A000002, 222), 0);
    EXPECT_EQ(fw->Entries().size(), 1u);
    // The local player moves to a new address: that one is kept free now.
    image.join(4, 111, Ipv4{{10, 0, 0, 7}}, 1, "Me");
    EXPECT_TRUE(eventually([&] { return fw->Block(0x0A000007, 333) == Firewall::kNeverBlocked; }));
    thread.request_stop();
    thread.join();
}

TEST(GameMonitorLoop, TheHostPassSeamRunsOnlyWhileTheLocalPlayerHosts) {
    CaptureConsole out;
    GameImage image;
    image.localId(111);
    image.server(18, "Server");
    image.join(4, 111, Ipv4{{10, 0, 0, 1}}, 1, "Me");
    image.host(Ipv4{{10, 0, 0, 1}}, 1);
    GameState state;
    // Atomic because the monitor's thread counts up while the test reads.
    std::atomic<int> passes{0};
    MonitorHooks hooks;
    hooks.hostPass = [&] {
        ++passes;
        return int32_t{4};
    };
    const MonitorTiming fast{std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
    GameMonitor monitor(image.memory, state, hooks, fast);
    std::jthread thread([&](std::stop_token stop) { monitor.run(stop); });
    // Two calls show that the hook runs again on later passes, not just once when the host is
    // found.
    ASSERT_TRUE(eventually([&] { return passes.load() >= 2; }));
    EXPECT_EQ(out.lastTitle(), "Morvellan: Me");
    // Someone else hosts now: the seam is left alone.
    image.join(5, 222, Ipv4{{10, 0, 0, 2}}, 2, "Bob");
    // The endpoint moves after Bob's row is filled, so no pass can meet a host whose row is still
    // empty.
    image.host(Ipv4{{10, 0, 0, 2}}, 2);
    ASSERT_TRUE(eventually([&] { return out.lastTitle() == "Morvellan: Bob"; }));
    const int before = passes.load();
    // 50 ms leaves room for about ten passes at 5 ms each; a hook still being called would raise
    // the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(passes.load(), before);
}

TEST_F(HostedMatch, ABlockPlacedAfterTheHostChangedIsLiftedByTheNextPass) {
    ASSERT_TRUE(eventually([&] { return out.lastTitle() == "Morvellan: Me"; }));
    // While the local player hosts, a block stays until it expires.
    ASSERT_EQ(fw->Block(0x0A000009, 999), 0);
    // About ten passes go by, so the block has outlived many of them and not merely been checked
    // before the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fw->Entries().size(), 1u);

    image.host(Ipv4{{10, 0, 0, 2}}, 2);
    ASSERT_TRUE(eventually([&] { return out.lastTitle() == "Morvellan: Bob"; }));
    ASSERT_TRUE(eventually([&] { return fw->Entries().empty(); }));
    // A vote that the admin server accepted while the local player still
    // hosted places its block late.
    ASSERT_EQ(fw->Block(0x0A000008, 888), 0);
    EXPECT_TRUE(eventually([&] { return fw->Entries().empty(); }));
    thread.request_stop();
    thread.join();
}

}  // namespace
}  // namespace mv
