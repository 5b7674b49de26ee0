// The history's line format: what HistoryLine writes, ParseHistoryLine reads
// back unchanged, whatever bytes the texts hold; broken lines are refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "run/paths.h"
#include "tests/support/program.h"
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

// Runs without an end, as the records go by: a run cut inside a flasher
// run, one cut between two, an end whose start the rotation dropped, and
// the last run, which is handed over only once the history is read.
TEST(HistoryRuns, RunsWithoutAnEndAndTheFlasherRunThatHadStarted) {
    auto record = [](const std::string& run, const char* event, const char* component = "") {
        HistoryRecord r = Flash();
        r.run = run;
        r.event = event;
        r.component = component;
        return r;
    };
    const std::vector<HistoryRecord> history = {
        record("Z-0", HISTORY_FLASH, "pxe"),   record("Z-0", HISTORY_END),
        record("A-1", HISTORY_START),          record("A-1", HISTORY_FLASH_START, "pxe"),
        record("A-1", HISTORY_FLASH, "pxe"),   record("A-1", HISTORY_END),
        record("B-2", HISTORY_START),          record("B-2", HISTORY_FLASH_START, "boot_code"),
        record("C-3", HISTORY_START),          record("C-3", HISTORY_FLASH_START, "ump"),
        record("C-3", HISTORY_FLASH, "ump"),   record("D-4", HISTORY_START),
        record("D-4", HISTORY_END),            record("E-5", HISTORY_START),
    };
    std::vector<InterruptedRun> cut;
    RunFollower follower;
    follower.interrupted = [&cut](const InterruptedRun& run) { cut.push_back(run); };
    for (const HistoryRecord& r : history) FollowRun(&follower, r);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].first.run, "B-2");
    EXPECT_TRUE(cut[0].in_flash);
    EXPECT_EQ(cut[0].flash.component, "boot_code");
    EXPECT_EQ(cut[1].first.run, "C-3");
    EXPECT_FALSE(cut[1].in_flash);
    EXPECT_EQ(InterruptedRunText(cut[1]),
              "The upgrade run C-3, started 2026-12-13T20:02:11Z, was interrupted: no flasher run was in progress");
    // The last run has no end; no process of its name holds the lock.
    EXPECT_TRUE(follower.open);
    EXPECT_EQ(RunningRun(follower), "");
    FinishRuns(&follower, true);
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut[2].first.run, "E-5");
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

// A temporary history file, removed again.
class HistoryFile : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/history_reader_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        path_ = dir_ + "/nicfwupg.history";
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // Writes the history file, or the file named by it and `suffix`.
    void Write(const std::string& text, const std::string& suffix = "") {
        FILE* file = std::fopen((path_ + suffix).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
        std::fclose(file);
    }
    std::vector<std::string> Read(HistoryTally* tally, bool* ok) {
        std::vector<std::string> runs;
        int error = 0;
        *ok = ReadHistory(path_.c_str(), [&runs](const HistoryRecord& r) { runs.push_back(r.run); }, tally, &error);
        return runs;
    }
    std::string dir_, path_;
};

std::string EndOf(const std::string& run) {
    return R"({"time":"t","run":")" + run + R"(","event":"end","mode":"upgrade","exit_code":0})";
}

TEST_F(HistoryFile, LinesAreReadOneByOneWithinTheBound) {
    // A record padded to exactly the bound is read; one byte more is not.
    std::string longest = EndOf("longest");
    longest.insert(1, HISTORY_LINE_MAX - longest.size(), ' ');
    const std::string text = EndOf("a") + "\n" + std::string(3 * HISTORY_LINE_MAX, 'x') + "\n" + longest + "\n" + " " +
                             longest + "\n" + EndOf("crlf") + "\r\n" + "\n" + "garbage\n" +
                             R"({"time":"t","run":"r","event":"later","mode":"upgrade"})" + "\n" +
                             std::string(2 * HISTORY_LINE_MAX, '\0') + "\n" + EndOf("last, no line end");
    Write(text);
    HistoryTally tally;
    bool ok = false;
    EXPECT_EQ(Read(&tally, &ok), (std::vector<std::string>{"a", "longest", "crlf", "last, no line end"}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(tally.too_long, 3u);
    EXPECT_EQ(tally.unreadable, 2u);  // the empty line and the garbage
    EXPECT_EQ(tally.unknown_kind, 1u);

    // A long line at the very end, without its line end.
    Write(EndOf("a") + "\n" + std::string(HISTORY_LINE_MAX + 1, '{'));
    EXPECT_EQ(Read(&tally, &ok), std::vector<std::string>{"a"});
    EXPECT_EQ(tally.too_long, 1u);
}

TEST_F(HistoryFile, MissingIsEmptyAndWhatIsNoFileIsRefused) {
    HistoryTally tally;
    bool ok = false;
    EXPECT_TRUE(Read(&tally, &ok).empty());
    EXPECT_TRUE(ok);
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    int error = 0;
    EXPECT_FALSE(ReadHistory(path_.c_str(), [](const HistoryRecord&) {}, &tally, &error));
    EXPECT_EQ(error, EINVAL);
}

// The files the rotation kept, oldest first, then the history itself: of
// a number there both plain and compressed, the plain one (a compression
// cut short leaves it whole); names of other forms and what is no regular
// file are none of them.
TEST_F(HistoryFile, TheRotatedFilesOldestFirst) {
    const std::vector<std::string> made = {".1", ".2.gz", ".3", ".3.gz", ".10.gz", ".02", ".x", ".4.gz.1", "-20261201"};
    for (const std::string& suffix : made) {
        FILE* file = std::fopen((path_ + suffix).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    ASSERT_EQ(mkdir((path_ + ".5").c_str(), 0700), 0);
    EXPECT_EQ(HistoryFiles(path_), (std::vector<std::string>{path_ + ".10.gz", path_ + ".3", path_ + ".2.gz",
                                                             path_ + ".1", path_}));
    for (const std::string& suffix : made) unlink((path_ + suffix).c_str());
    rmdir((path_ + ".5").c_str());
}

// A rotated file ending in .gz is read through gzip; one gzip refuses
// fails the read (EBADMSG), after the records it gave; the whole history is
// the rotated files, oldest first, then the file itself.
TEST_F(HistoryFile, CompressedFilesAreReadThroughGzip) {
    Write(EndOf("old") + "\n");
    support::Program gzip;
    gzip.argv = {GZIP_PATH, "-c", path_};
    gzip.timeout_seconds = 60;
    const support::ProgramResult gzipped = support::RunProgramToEnd(gzip);
    ASSERT_EQ(gzipped.exit_code, 0) << gzipped.err;
    Write(gzipped.out, ".2.gz");
    Write(EndOf("newer") + "\n");
    ASSERT_EQ(rename(path_.c_str(), (path_ + ".1").c_str()), 0);
    Write(EndOf("now") + "\n");
    std::vector<std::string> runs;
    std::vector<std::string> files;
    int error = 0;
    std::string failed;
    EXPECT_TRUE(ReadRotatedHistory(
        path_, [&runs](const HistoryRecord& r) { runs.push_back(r.run); },
        [&files](const std::string& file, const HistoryTally&) { files.push_back(file); }, &error, &failed));
    EXPECT_EQ(runs, (std::vector<std::string>{"old", "newer", "now"}));
    EXPECT_EQ(files, (std::vector<std::string>{path_ + ".2.gz", path_ + ".1", path_}));

    // Cut short: the first record is still whole in what gzip gives back.
    std::string compressed;
    {
        FILE* file = std::fopen((path_ + ".2.gz").c_str(), "rb");
        ASSERT_NE(file, nullptr);
        char buffer[4096];
        compressed.resize(std::fread(buffer, 1, sizeof buffer, file));
        std::copy(buffer, buffer + compressed.size(), compressed.begin());
        std::fclose(file);
    }
    FILE* cut = std::fopen((path_ + ".2.gz").c_str(), "wb");
    ASSERT_NE(cut, nullptr);
    std::fwrite(compressed.data(), 1, compressed.size() - 6, cut);
    std::fclose(cut);
    runs.clear();
    EXPECT_FALSE(ReadRotatedHistory(
        path_, [&runs](const HistoryRecord& r) { runs.push_back(r.run); },
        [](const std::string&, const HistoryTally&) {}, &error, &failed));
    EXPECT_EQ(error, EBADMSG);
    EXPECT_EQ(failed, path_ + ".2.gz");
    EXPECT_EQ(runs, std::vector<std::string>{"old"});
    unlink((path_ + ".2.gz").c_str());
    unlink((path_ + ".1").c_str());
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
