// The flat JSON reader: the objects it takes, member by member, and the
// texts it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/flat_json.h"
#include "console/json_writer.h"

namespace telvar::test::console {
namespace {

TEST(FlatJson, ReadsMembersInTheirOrder) {
    std::vector<FlatJsonMember> members;
    ASSERT_TRUE(ReadFlatJsonObject(" {\t\"a\" : \"x\\u0001\" ,\"b\":true,\"c\":false,\"d\":-12,\"a\":2147483647}\r",
                                   &members));
    ASSERT_EQ(members.size(), 5u);
    EXPECT_EQ(members[0].key, "a");
    EXPECT_EQ(members[0].value.type, FlatJsonType::Text);
    EXPECT_EQ(members[0].value.text, std::string("x\x01"));
    EXPECT_EQ(members[1].value.type, FlatJsonType::Flag);
    EXPECT_TRUE(members[1].value.flag);
    EXPECT_FALSE(members[2].value.flag);
    EXPECT_EQ(members[3].value.type, FlatJsonType::Number);
    EXPECT_EQ(members[3].value.number, -12);
    // A key twice is handed over twice: the caller decides.
    EXPECT_EQ(members[4].key, "a");
    EXPECT_EQ(members[4].value.number, 2147483647);
    ASSERT_TRUE(ReadFlatJsonObject("{}", &members));
    EXPECT_TRUE(members.empty());
    // Strings as the writer quotes them read back byte for byte.
    const std::string line = "{" + JsonQuote("k\xff") + ":" + JsonQuote("\"v\"\n\x80") + ",\"n\":7}";
    ASSERT_TRUE(ReadFlatJsonObject(line, &members)) << line;
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].key, "k\xff");
    EXPECT_EQ(members[0].value.text, "\"v\"\n\x80");
    EXPECT_EQ(members[1].value.number, 7);
}

TEST(FlatJson, RefusesAnythingElse) {
    const char* const refused[] = {
        "",          "{",          "}",           "[]",           "{\"a\":1,}",     "{\"a\"}",
        "{a:1}",     "{\"a\":1} x", "{\"a\":1}\n", "{\"a\":{}}",    "{\"a\":[1]}",    "{\"a\":null}",
        "{\"a\":1.5}", "{\"a\":-}", "{\"a\":2147483648}", "{\"a\":\"x}", "{\"a\":tru}", "{\"a\":1 \"b\":2}",
    };
    for (const char* text : refused) {
        std::vector<FlatJsonMember> members;
        EXPECT_FALSE(ReadFlatJsonObject(text, &members)) << text;
    }
}

}  // namespace
}  // namespace telvar::test::console
