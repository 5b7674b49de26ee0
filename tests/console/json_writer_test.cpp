// JsonQuote and JsonUnquote: UTF-8 goes through as it is, control bytes are
// escaped as JSON defines, \u escapes (surrogate pairs included) read back
// into UTF-8, and bytes of no UTF-8 sequence round-trip as \udc80..\udcff.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "console/json_writer.h"

namespace telvar::test::console {
namespace {

std::string Unquote(const std::string& literal, bool* ok) {
    size_t at = 0;
    std::string out;
    *ok = JsonUnquote(literal, &at, &out) && at == literal.size();
    return out;
}

TEST(JsonText, WrittenAsJsonDefines) {
    struct Case {
        std::string text, literal;
    };
    const Case cases[] = {
        {"b\xC3\xB3ot", "\"b\xC3\xB3ot\""},                          // UTF-8 as it is
        {"\xF0\x9F\x98\x80 \xE2\x82\xAC", "\"\xF0\x9F\x98\x80 \xE2\x82\xAC\""},
        {"q\"b\\", R"("q\"b\\")"},
        {std::string("\n\r\t\b\f\x01\x1F\x7F", 8), R"("\n\r\t\b\f\u0001\u001f\u007f")"},
        {std::string("nul\0", 4), R"("nul\u0000")"},
        // Bytes of no UTF-8 sequence: stray, cut short, overlong, surrogate, beyond U+10FFFF.
        {"\x80", R"("\udc80")"},
        {"\xC3", R"("\udcc3")"},
        {"\xE2\x82", R"("\udce2\udc82")"},
        {"\xC0\xAF", R"("\udcc0\udcaf")"},
        {"\xED\xA0\x80", R"("\udced\udca0\udc80")"},
        {"\xF4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},
        {"\xFF\xC3\xA9", "\"\\udcff\xC3\xA9\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JsonQuote(c.text), c.literal);
        bool ok = false;
        EXPECT_EQ(Unquote(c.literal, &ok), c.text) << c.literal;
        EXPECT_TRUE(ok) << c.literal;
    }
}

TEST(JsonText, EscapesOfOtherWritersReadIntoUtf8) {
    struct Case {
        const char* literal;
        std::string text;
    };
    const Case cases[] = {
        {R"("b\u00f3ot")", "b\xC3\xB3ot"},
        {R"("\u20AC\u0041")", "\xE2\x82\xAC" "A"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        {R"("a\/b")", "a/b"},
    };
    for (const Case& c : cases) {
        bool ok = false;
        EXPECT_EQ(Unquote(c.literal, &ok), c.text) << c.literal;
        EXPECT_TRUE(ok) << c.literal;
    }
    // Surrogates that stand for nothing.
    for (const char* literal : {R"("\ud83d")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\ud83d\ud83d")",
                                R"("\ude00")", R"("\udc7f")", R"("\ud83d\ude0")"}) {
        bool ok = true;
        Unquote(literal, &ok);
        EXPECT_FALSE(ok) << literal;
    }
}

TEST(JsonText, AnyBytesRoundTrip) {
    std::mt19937 random(25);
    std::uniform_int_distribution<int> byte(0, 255), length(0, 24);
    for (int i = 0; i < 20000; i++) {
        std::string text;
        for (int n = length(random); n > 0; n--) text += static_cast<char>(byte(random));
        const std::string literal = JsonQuote(text);
        bool ok = false;
        ASSERT_EQ(Unquote(literal, &ok), text) << literal;
        ASSERT_TRUE(ok) << literal;
        for (char c : literal) ASSERT_GE(static_cast<unsigned char>(c), 0x20) << literal;
    }
}

}  // namespace
}  // namespace telvar::test::console
