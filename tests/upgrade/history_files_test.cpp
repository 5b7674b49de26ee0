// The history's files: read line by line within a bound, whatever they
// hold; only regular files; the files the rotation kept, compressed ones
// through gzip.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "run/paths.h"
#include "tests/support/program.h"
#include "upgrade/history_files.h"

namespace telvar::test::upgrade {
namespace {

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

// A link is refused too, as the writer never follows one.
TEST_F(HistoryFile, MissingIsEmptyAndWhatIsNoFileIsRefused) {
    HistoryTally tally;
    bool ok = false;
    EXPECT_TRUE(Read(&tally, &ok).empty());
    EXPECT_TRUE(ok);
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    int error = 0;
    EXPECT_FALSE(ReadHistory(path_.c_str(), [](const HistoryRecord&) {}, &tally, &error));
    EXPECT_EQ(error, EINVAL);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    const std::string target = dir_ + "/elsewhere";
    Write(EndOf("a") + "\n");
    ASSERT_EQ(rename(path_.c_str(), target.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    error = 0;
    EXPECT_FALSE(ReadHistory(path_.c_str(), [](const HistoryRecord&) {}, &tally, &error));
    EXPECT_EQ(error, EINVAL);
    ASSERT_EQ(unlink(target.c_str()), 0);
}

// The files the rotation kept, oldest first, then the history itself: of
// a number there both plain and compressed, the plain one (a compression
// cut short leaves it whole); names of other forms and what is no regular
// file, a link included, are none of them.
TEST_F(HistoryFile, TheRotatedFilesOldestFirst) {
    const std::vector<std::string> made = {".1", ".2.gz", ".3", ".3.gz", ".10.gz", ".02", ".x", ".4.gz.1", "-20261201"};
    for (const std::string& suffix : made) {
        FILE* file = std::fopen((path_ + suffix).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    ASSERT_EQ(mkdir((path_ + ".5").c_str(), 0700), 0);
    ASSERT_EQ(symlink((path_ + ".1").c_str(), (path_ + ".6").c_str()), 0);
    EXPECT_EQ(HistoryFiles(path_), (std::vector<std::string>{path_ + ".10.gz", path_ + ".3", path_ + ".2.gz",
                                                             path_ + ".1", path_}));
    for (const std::string& suffix : made) unlink((path_ + suffix).c_str());
    unlink((path_ + ".6").c_str());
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

}  // namespace
}  // namespace telvar::test::upgrade
