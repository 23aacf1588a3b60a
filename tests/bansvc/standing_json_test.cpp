// Reading the JSON standing API's replies, the server's own shape and
// hostile ones.
#include "bansvc/standing_json.h"

#include <gtest/gtest.h>

#include <string>

namespace mv {
namespace {

TEST(StandingJson, Replies) {
    using A = StandingAnswer;
    const struct {
        const char* what;
        std::string body;
        // nullopt means the reply as a whole was refused; an empty vector is a good reply about
        // nobody. An element without a usable id costs only itself, and a field with an odd value
        // falls back to its default: banned "yes" reads as false, score -3 as 0, expires "soon" as
        // no end.
        std::optional<std::vector<A>> read;
    } cases[] = {
        {"the server's own shape",
         R"([{"id":"76561198000000002","banned":true,"score":3,"expires":1760000000000},)"
         R"( {"id":"76561198000000003","banned":false,"score":0,"expires":null}])",
         std::vector<A>{{76561198000000002ULL, true, 3, 1760000000000LL},
                        {76561198000000003ULL, false, 0, std::nullopt}}},
        {"permanent ban", R"([{"id":"5","banned":true,"score":9,"expires":null}])",
         std::vector<A>{{5, true, 9, std::nullopt}}},
        {"empty list", " [ ] ", std::vector<A>{}},
        {"keys in any order, unknown ones passed over",
         R"([{"extra":{"deep":[1,2,{"x":"\"y\\"}]},"score":2,"id":7,"banned":false}])",
         std::vector<A>{{7, false, 2, std::nullopt}}},
        {"elements without a usable id are skipped",
         R"([1,"x",{"banned":true},{"id":"0"},{"id":"-4"},{"id":"9223372036854775808"},)"
         R"({"id":"12abc"},{"id":3.5},{"id":"8"}])",
         std::vector<A>{{8, false, 0, std::nullopt}}},
        {"odd values", R"([{"id":"8","banned":"yes","score":-3,"expires":"soon"}])",
         std::vector<A>{{8, false, 0, std::nullopt}}},
        {"huge score is capped", R"([{"id":"8","score":99999999999999999999999}])",
         std::vector<A>{{8, false, 4294967295U, std::nullopt}}},
        {"an object, not a list", R"({"error":"too many requests"})", std::nullopt},
        {"not JSON", "<html>", std::nullopt},
        {"cut short", R"([{"id":"8","banned":tr)", std::nullopt},
        {"trailing bytes", R"([] x)", std::nullopt},
        {"control byte in a string", "[{\"id\":\"8\x01\"}]", std::nullopt},
        {"too deep", "[{\"a\":[[[[[[[[[[1]]]]]]]]]]}]", std::nullopt},
        {"empty", "", std::nullopt},
    };
    // Ids are read from text or from a number. 2^63, written 9223372036854775808, is already too
    // large and its element is skipped. A score too large for 32 bits becomes 4294967295 instead
    // of wrapping to a small one.
    for (const auto& c : cases) {
        EXPECT_EQ(readStandingReply(c.body), c.read) << c.what;
    }
}

// The ids go out in the order given, in decimal, with a comma between them and none at the end.
TEST(StandingJson, Target) {
    EXPECT_EQ(standingTarget({1, 76561198000000002ULL}), "/api/v1/bans?ids=1,76561198000000002");
}

}  // namespace
}  // namespace mv
