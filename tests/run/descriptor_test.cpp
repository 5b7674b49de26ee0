// OpenRegularFile: only a regular file is opened, whatever else stands at
// the name, and nothing it is handed holds the caller.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "run/descriptor.h"

namespace telvar::test::run {
namespace {

// Checks OpenRegularFile against a per-test directory that holds a three-byte regular file, a
// symlink to it, a dangling symlink, a FIFO and a subdirectory, each opened with the last link
// either followed or refused. An accepted case must give a descriptor with close-on-exec set, a
// filled stat and the file's bytes. A refused case must set the error and leave the owner empty.
// The second test checks that FileDescriptor passes its descriptor on by move and that a failed
// open closes what the owner held. SetUp fills dir_, which every Path call depends on.
class OpenRegularFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the name of the
        // directory it created.
        char pattern[] = "/tmp/telvar-descriptor-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const std::string file = Path("file");
        // O_EXCL makes creation fail if the name already exists. The owner closes the descriptor
        // when SetUp returns, after the three bytes that the first test reads back are written.
        FileDescriptor fd(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        ASSERT_GE(fd.Get(), 0);
        ASSERT_EQ(write(fd.Get(), "abc", 3), 3);
        ASSERT_EQ(symlink(file.c_str(), Path("link").c_str()), 0);
        // Nothing named "none" is ever created, so "dangling" points at nothing and the "none"
        // case opens a missing name directly.
        ASSERT_EQ(symlink(Path("none").c_str(), Path("dangling").c_str()), 0);
        ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
        ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
    }
    void TearDown() override {
        // Entries are unlinked before the rmdir calls, because rmdir fails on a non-empty
        // directory; return values are ignored, so a half-built fixture still removes what exists.
        for (const char* name : {"file", "link", "dangling", "fifo"}) unlink(Path(name).c_str());
        rmdir(Path("dir").c_str());
        rmdir(dir_.c_str());
    }
    std::string Path(const char* name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// Refuse rejects any symlink in the final component as NOT_REGULAR_FILE, even a dangling one, so
// its target never matters; Follow reports the target's state instead, e.g. ENOENT for "dangling".
// "file/below" gives ENOTDIR because a regular file stands where a directory component is needed.
TEST_F(OpenRegularFileTest, OpensRegularFilesAndRefusesTheRest) {
    struct Case {
        const char* name;
        LastLink link;
        int error;  // 0: opened
    };
    const Case cases[] = {
        {"file", LastLink::Follow, 0},
        {"file", LastLink::Refuse, 0},
        {"link", LastLink::Follow, 0},
        {"link", LastLink::Refuse, NOT_REGULAR_FILE},
        {"dangling", LastLink::Follow, ENOENT},
        {"dangling", LastLink::Refuse, NOT_REGULAR_FILE},
        {"none", LastLink::Follow, ENOENT},
        // A FIFO without a writer would hold an ordinary open() for good.
        {"fifo", LastLink::Follow, NOT_REGULAR_FILE},
        {"dir", LastLink::Follow, NOT_REGULAR_FILE},
        {"file/below", LastLink::Follow, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.link == LastLink::Refuse ? ", links refused" : ""));
        FileDescriptor fd;
        struct stat status = {};
        // The error starts at a value no case expects, so a pass shows that OpenRegularFile writes
        // the error on success (0) as well as on failure.
        int error = 12345;
        const bool opened = OpenRegularFile(Path(c.name).c_str(), c.link, &fd, &status, &error);
        EXPECT_EQ(opened, c.error == 0);
        EXPECT_EQ(error, c.error);
        if (c.error != 0) {
            EXPECT_LT(fd.Get(), 0);
            continue;
        }
        ASSERT_GE(fd.Get(), 0);
        EXPECT_EQ(status.st_size, 3);
        // Close-on-exec must be set so the descriptor is not inherited by a program started with
        // exec.
        EXPECT_NE(fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
        char bytes[4] = {};
        EXPECT_EQ(read(fd.Get(), bytes, sizeof bytes), 3);
        EXPECT_STREQ(bytes, "abc");
    }
}

TEST_F(OpenRegularFileTest, ADescriptorMovesWithItsOwner) {
    FileDescriptor first;
    struct stat status;
    int error = 0;
    ASSERT_TRUE(OpenRegularFile(Path("file").c_str(), LastLink::Follow, &first, &status, &error));
    const int fd = first.Get();
    // After the move, first is empty and second holds the same number, so only one owner will
    // close it.
    FileDescriptor second(std::move(first));
    EXPECT_LT(first.Get(), 0);
    EXPECT_EQ(second.Get(), fd);
    // A failed open leaves no descriptor behind in the owner it was handed.
    EXPECT_FALSE(OpenRegularFile(Path("dir").c_str(), LastLink::Follow, &second, &status, &error));
    EXPECT_LT(second.Get(), 0);
    // fcntl failing on the old number shows that the failed open closed the descriptor second
    // held, rather than just dropping it.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace telvar::test::run
