// The history's line format: what HistoryLine writes, ParseHistoryLine reads
// back unchanged, whatever bytes the texts hold; broken lines are refused.
// The SHA-256 the records carry.
#include <gtest/gtest.h>

#include <string>

#include "run/sha256.h"
#include "upgrade/history.h"

namespace telvar::test::upgrade {
namespace {

HistoryRecord Flash() {
    HistoryRecord r;
    r.time = "2026-12-13T20:02:11Z";
    r.run = "20261213T200211Z-4711";
    r.event = HISTORY_FLASH;
    r.mode = "upgrade";
    r.mac = "001B2C3D4E01";
    r.component = COMPONENT_PXE;
    r.installed = "12.4.7";
    r.image_version = "";
    r.sha256 = std::string(64, 'a');
    r.backup = "/var/opt/telvar/nicfw_backup/001B2C3D4E01.bc3.18.p12.4.7.bin";
    r.forced = true;
    r.status = 255;
    return r;
}

void ExpectSame(const HistoryRecord& a, const HistoryRecord& b) {
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.run, b.run);
    EXPECT_EQ(a.event, b.event);
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(a.command_line, b.command_line);
    EXPECT_EQ(a.mac, b.mac);
    EXPECT_EQ(a.component, b.component);
    EXPECT_EQ(a.installed, b.installed);
    EXPECT_EQ(a.image_version, b.image_version);
    EXPECT_EQ(a.image, b.image);
    EXPECT_EQ(a.sha256, b.sha256);
    EXPECT_EQ(a.backup, b.backup);
    EXPECT_EQ(a.forced, b.forced);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.exit_code, b.exit_code);
}

TEST(HistoryFormat, EveryByteOfATextRoundTrips) {
    const std::string odd[] = {
        "/opt/telvar/nic_fw/pxe/a \"quoted\" name.bin",
        "/opt/telvar/nic_fw/pxe/back\\slash\\u0041.bin",
        std::string("/opt/telvar/nic_fw/pxe/ctl\n\r\t\x01\x1f\x7f.bin"),
        std::string("/opt/telvar/nic_fw/pxe/high\x80\xc3\xa9\xff.bin"),
        "",
    };
    for (const std::string& image : odd) {
        HistoryRecord written = Flash();
        written.image = image;
        const std::string line = HistoryLine(written);
        ASSERT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "a record is one line";
        HistoryRecord read;
        ASSERT_TRUE(ParseHistoryLine(line.substr(0, line.size() - 1), &read)) << line;
        ExpectSame(read, written);
    }
}

TEST(HistoryFormat, KeysInTheAgreedOrder) {
    HistoryRecord start = Flash();
    start.event = HISTORY_START;
    start.command_line = "telvarnicfwupg -s -F";
    EXPECT_EQ(HistoryLine(start),
              "{\"time\":\"2026-12-13T20:02:11Z\",\"run\":\"20261213T200211Z-4711\",\"event\":\"start\","
              "\"mode\":\"upgrade\",\"command_line\":\"telvarnicfwupg -s -F\"}\n");
    HistoryRecord end = Flash();
    end.event = HISTORY_END;
    end.exit_code = 3;
    EXPECT_EQ(HistoryLine(end), "{\"time\":\"2026-12-13T20:02:11Z\",\"run\":\"20261213T200211Z-4711\","
                                "\"event\":\"end\",\"mode\":\"upgrade\",\"exit_code\":3}\n");
}

TEST(HistoryFormat, BrokenLinesAreRefused) {
    const std::string good = R"({"time":"t","run":"r","event":"end","mode":"upgrade","exit_code":3})";
    HistoryRecord record;
    ASSERT_TRUE(ParseHistoryLine(good, &record));
    EXPECT_EQ(record.exit_code, 3);
    // Spaces between the tokens and members of later versions are fine;
    // nested values are no part of the format.
    EXPECT_TRUE(ParseHistoryLine(R"( { "time" : "t", "run":"r","event":"end","later":true } )", &record));
    EXPECT_FALSE(ParseHistoryLine(R"({"time":"t","run":"r","event":"end","extra":{"x":1}})", &record));

    const char* const broken[] = {
        "",
        R"({"time":"t","run":"r","event":"end","exit_code":3)",             // cut off
        R"({"time":"t","run":"r","event":"end"}x)",                         // trailing bytes
        R"({"run":"r","event":"end"})",                                     // no time
        R"({"time":"t","event":"end"})",                                    // no run
        R"({"time":"t","run":"r"})",                                        // no event
        R"({"time":"t","run":"r","event":"end","exit_code":99999999999})",  // beyond an int
        R"({"time":"t","run":"r","event":"e\q"})",                          // unknown escape
        R"({"time":"t","run":"r","event":"e\u00"})",                        // short \u
        "{\"time\":\"t\",\"run\":\"r\",\"event\":\"a\nb\"}",                // raw control byte
        R"({"time":"t","run":"r","event":"end",})",
        R"(["time","t"])",
    };
    for (const char* line : broken) EXPECT_FALSE(ParseHistoryLine(line, &record)) << line;
}

}  // namespace

namespace {

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the first block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Sha256Hex(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()), c.digest)
            << c.input.size() << " bytes";
    EXPECT_EQ(Sha256OfFile("/nonexistent/file"), "");
    EXPECT_EQ(Sha256OfFile("/"), "");  // not a regular file
}

}  // namespace

}  // namespace telvar::test::upgrade
