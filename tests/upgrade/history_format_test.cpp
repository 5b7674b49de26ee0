// The history's line format: what HistoryLine writes, ParseHistoryLine reads
// back unchanged, whatever bytes the texts hold; broken lines are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "upgrade/history_format.h"

namespace telvar::test::upgrade {
namespace {

HistoryRecord Flash() {
    HistoryRecord r;
    r.time = "2026-12-13T20:02:11Z";
    r.run = "20261213T200211Z-4711";
    r.event = HISTORY_FLASH;
    r.mode = "upgrade";
    r.mac = "001B2C3D4E01";
    r.component = "pxe";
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
        ASSERT_EQ(ParseHistoryLine(line.substr(0, line.size() - 1), &read), HistoryLineVerdict::Record) << line;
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

TEST(HistoryFormat, AFlasherRunsStartNamesWhatIsAboutToBeWritten) {
    HistoryRecord start = Flash();
    start.event = HISTORY_FLASH_START;
    start.image = "/opt/telvar/nic_fw/pxe/p.bin";
    const std::string line = HistoryLine(start);
    EXPECT_EQ(line, "{\"time\":\"2026-12-13T20:02:11Z\",\"run\":\"20261213T200211Z-4711\",\"event\":\"flash_start\","
                    "\"mode\":\"upgrade\",\"mac\":\"001B2C3D4E01\",\"component\":\"pxe\",\"image\":"
                    "\"/opt/telvar/nic_fw/pxe/p.bin\",\"backup\":\"" + start.backup + "\"}\n");
    HistoryRecord read;
    ASSERT_EQ(ParseHistoryLine(line.substr(0, line.size() - 1), &read), HistoryLineVerdict::Record);
    EXPECT_EQ(read.mac, start.mac);
    EXPECT_EQ(read.component, start.component);
    EXPECT_EQ(read.image, start.image);
    EXPECT_EQ(read.backup, start.backup);
}

TEST(HistoryFormat, BrokenLinesAreRefused) {
    const std::string good = R"({"time":"t","run":"r","event":"end","mode":"upgrade","exit_code":3})";
    HistoryRecord record;
    ASSERT_EQ(ParseHistoryLine(good, &record), HistoryLineVerdict::Record);
    EXPECT_EQ(record.exit_code, 3);
    // Spaces between the tokens (a CR of a CRLF line end among them) and
    // members of later versions are fine; nested values are no part of the
    // format.
    EXPECT_EQ(ParseHistoryLine(R"( { "time" : "t", "run":"r","event":"end","mode":"upgrade","exit_code":0,"later":true } )",
                               &record),
              HistoryLineVerdict::Record);
    EXPECT_EQ(ParseHistoryLine(good + "\r", &record), HistoryLineVerdict::Record);
    EXPECT_EQ(ParseHistoryLine(R"({"time":"t","run":"r","event":"end","mode":"upgrade","exit_code":0,"extra":{"x":1}})",
                               &record),
              HistoryLineVerdict::Unreadable);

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
    for (const char* line : broken) EXPECT_EQ(ParseHistoryLine(line, &record), HistoryLineVerdict::Unreadable) << line;
}

// Every kind names members of the member table, once each, none of the
// common ones again; every member row fills the field of its type.
TEST(HistoryFormat, TheTablesOfKindsAndMembersAgree) {
    std::set<std::string> keys, events;
    for (const HistoryMember& member : HISTORY_MEMBERS) {
        EXPECT_TRUE(keys.insert(member.key).second) << member.key;
        EXPECT_EQ(member.text != nullptr, member.type == HistoryType::Text) << member.key;
        EXPECT_EQ(member.flag != nullptr, member.type == HistoryType::Flag) << member.key;
        EXPECT_EQ(member.number != nullptr, member.type == HistoryType::Number) << member.key;
    }
    EXPECT_EQ(std::string(HISTORY_MEMBERS[2].key), "event");
    for (const HistoryKind& kind : HISTORY_KINDS) {
        EXPECT_TRUE(events.insert(kind.event).second) << kind.event;
        std::set<const HistoryMember*> members;
        for (const HistoryMember* member : HistoryMembersOf(kind)) {
            ASSERT_NE(member, nullptr) << kind.event;
            EXPECT_TRUE(members.insert(member).second) << kind.event << " " << member->key;
        }
    }
}

// Each line is a record apart from one fault: the members the tables know
// must have their types, once each, all of their kind's present.
TEST(HistoryFormat, AMemberOfAWrongTypeMakesTheWholeLineUnreadable) {
    const std::string head = R"({"time":"t","run":"r",)";
    const std::string flash = head + R"("event":"flash","mode":"upgrade","mac":"001B2C3D4E01","component":"pxe",)"
                                     R"("installed":"1.0","image_version":"1.1","image":"i","sha256":"","backup":"",)";
    struct Case {
        std::string line;
        HistoryLineVerdict verdict;
    };
    const Case cases[] = {
        {flash + R"("forced":false,"status":0})", HistoryLineVerdict::Record},
        {flash + R"("forced":false,"status":true})", HistoryLineVerdict::Unreadable},
        {flash + R"("forced":false,"status":"0"})", HistoryLineVerdict::Unreadable},
        {flash + R"("forced":0,"status":0})", HistoryLineVerdict::Unreadable},
        {flash + R"("forced":false})", HistoryLineVerdict::Unreadable},  // no status
        {flash + R"("forced":false,"status":0,"status":2})", HistoryLineVerdict::Unreadable},
        // A restore's optional members: a record may lack them, not hold them
        // with another type or twice.
        {flash + R"("forced":false,"status":0,"changes":"pxe 1.0 to 1.1"})", HistoryLineVerdict::Record},
        {flash + R"("forced":false,"status":0,"changes":3})", HistoryLineVerdict::Unreadable},
        {flash + R"("forced":false,"status":0,"image_saved":"a","image_saved":"b"})", HistoryLineVerdict::Unreadable},
        {head + R"("event":"end","mode":"upgrade","exit_code":"3"})", HistoryLineVerdict::Unreadable},
        {head + R"("event":"end","mode":"upgrade","exit_code":null})", HistoryLineVerdict::Unreadable},
        {head + R"("event":"end","mode":"upgrade"})", HistoryLineVerdict::Unreadable},
        {head + R"("event":"end","mode":"upgrade","exit_code":3,"status":"x"})", HistoryLineVerdict::Unreadable},
        {head + R"("event":"end","mode":7,"exit_code":3})", HistoryLineVerdict::Unreadable},
        {head + R"("event":"end","exit_code":3})", HistoryLineVerdict::Unreadable},  // no mode
        {head + R"("event":"start","mode":"upgrade","command_line":["telvarnicfwupg"]})", HistoryLineVerdict::Unreadable},
        {R"({"time":1,"run":"r","event":"end","mode":"upgrade","exit_code":3})", HistoryLineVerdict::Unreadable},
        // Component names are the ones the utility writes, nothing else.
        {head + R"("event":"flash","mode":"upgrade","mac":"m","component":"boot\\code","installed":"","image_version":"",)"
                R"("image":"","sha256":"","backup":"","forced":false,"status":0})",
         HistoryLineVerdict::Unreadable},
        // A kind of a later version, well formed.
        {head + R"("event":"reboot","mode":"upgrade","reason":"power","exit_code":2})", HistoryLineVerdict::UnknownKind},
        {head + R"("event":"reboot","mode":"upgrade","status":"x"})", HistoryLineVerdict::Unreadable},
    };
    for (const Case& c : cases) {
        HistoryRecord record;
        EXPECT_EQ(ParseHistoryLine(c.line, &record), c.verdict) << c.line;
    }
    // A negative number is the number it says.
    HistoryRecord record;
    ASSERT_EQ(ParseHistoryLine(head + R"("event":"end","mode":"upgrade","exit_code":-1})", &record),
              HistoryLineVerdict::Record);
    EXPECT_EQ(record.exit_code, -1);
}

// A restore's flash keeps what its backup was through its line; a flash
// that knows none of it writes none of those members, and its line reads
// as the record it was.
TEST(HistoryFormat, ARestoresOptionalMembersAreWrittenOnlyWhenKnown) {
    HistoryRecord flash;
    flash.time = "2026-12-13T21:00:00Z";
    flash.run = "r-1";
    flash.event = "flash";
    flash.mode = "restore";
    flash.mac = "001B2C3D4E01";
    flash.component = "nvram";
    const std::string plain = HistoryLine(flash);
    EXPECT_EQ(plain.find("image_saved"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("changes"), std::string::npos) << plain;
    EXPECT_EQ(plain.substr(plain.size() - 12), "\"status\":0}\n") << plain;

    flash.image_saved = "2026-12-13T20:01:58Z";
    flash.changes = "boot_code 3.20 to 3.18";
    const std::string restore = HistoryLine(flash);
    EXPECT_NE(restore.find(R"("status":0,"image_saved":"2026-12-13T20:01:58Z","changes":"boot_code 3.20 to 3.18"})"),
              std::string::npos)
        << restore;
    for (const std::string& line : {plain, restore}) {
        HistoryRecord read;
        ASSERT_EQ(ParseHistoryLine(line.substr(0, line.size() - 1), &read), HistoryLineVerdict::Record) << line;
        EXPECT_EQ(HistoryLine(read), line);
    }
}

// The counts a file's first record carries: the form written reads back,
// and any other text is refused (which makes its line no record).
TEST(HistoryFormat, FlashCountsText) {
    FlashCounts counts;
    counts.succeeded[0] = 3;
    counts.failed[0] = 1;
    counts.failed[1] = 2;
    counts.succeeded[FLASH_COMPONENTS.size() - 1] = 123456789012345;
    const std::string text = FlashCountsText(counts);
    EXPECT_EQ(text, "boot_code 3 1, pxe 0 2, nvram 123456789012345 0");
    FlashCounts read;
    ASSERT_TRUE(ParseFlashCounts(text, &read));
    EXPECT_EQ(FlashCountsText(read), text);
    EXPECT_EQ(FlashCountsText(FlashCounts()), "");
    EXPECT_TRUE(IsFlashCountsText(""));
    EXPECT_TRUE(IsFlashCountsText("pxe 1 0, boot_code 0 0"));
    for (const char* wrong : {"boot_code 3", "boot_code 3 1,pxe 0 2", "boot_code 3 1, ", "iscsi 1 0", "pxe 1 0, pxe 1 0",
                              "pxe -1 0", "pxe 01 0", "pxe 1 0 ", " pxe 1 0", "pxe 1234567890123456 0", "pxe 1 x"})
        EXPECT_FALSE(IsFlashCountsText(wrong)) << wrong;
    // A record's carried counts raise the counts; a flash adds one.
    HistoryRecord record = Flash();
    record.event = HISTORY_START;
    record.flashes_before = "pxe 0 5";
    FlashCounts seen;
    seen.failed[1] = 7;
    seen.succeeded[1] = 1;
    CountFlashes(&seen, record);
    EXPECT_EQ(FlashCountsText(seen), "pxe 1 7");
    record.flashes_before = "pxe 4 0";
    CountFlashes(&seen, record);
    EXPECT_EQ(FlashCountsText(seen), "pxe 4 7");
}

}  // namespace

}  // namespace telvar::test::upgrade
