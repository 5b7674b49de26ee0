// Refusals and failures of dravel: one line on standard error, a non-zero
// status, and nothing programmed.
#include <filesystem>
#include <set>

#include "tests/sim_flasher/flasher_test_support.h"

namespace telvar::test::flasher {
namespace {

using fixture::NvramSpec;

class FlasherFailure : public FlasherSandbox {
protected:
    // The names in a directory of the sandbox, sorted, one per line.
    std::string ListDir(const std::string& sandbox_path) const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(HostPath(sandbox_path)))
            names.insert(entry.path().filename().string());
        std::string text;
        for (const std::string& name : names) text += name + "\n";
        return text;
    }
};

TEST_F(FlasherFailure, RefusedImagesAndAdaptersChangeNothing) {
    AddAdapter(AdapterSpec());
    const Bytes before = Nvram();
    NvramSpec large = AdapterSpec();
    large.size = 256 * 1024;
    NvramSpec small = AdapterSpec();
    small.size = 64 * 1024;
    Bytes bad_crc = fixture::BuildNvram(AdapterSpec());
    bad_crc[MFG_BC_MINOR] ^= 1;
    const Bytes pxe = fixture::PxeFile({12, 5, 1});
    const std::string backup = std::string(kBackupDir) + "b";

    struct Case {
        const char* name;
        std::string file;  // "" : no file
        Bytes content;
        std::vector<std::string> args;  // "IMAGE" and "BACKUP" stand for the paths
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"unknown MAC", "pxe.bin", pxe, {"001B2C3D4E99", "upgrade", "-mba", "IMAGE", "BACKUP"}, kNoAdapter,
         "no adapter with MAC 001B2C3D4E99"},
        {"restore names the second MAC", "same.bin", before, {"001B2C3D4E02", "restorenvram", "IMAGE"},
         kNoAdapter, "no adapter with second MAC"},
        {"missing image", "", {}, {kMac, "upgrade", "-bc", "IMAGE", "BACKUP"}, kBadImage, "cannot read"},
        {"image is a directory", "", {}, {kMac, "upgrade", "-bc", "/opt/telvar/nic_fw/pxe", "BACKUP"}, kBadImage,
         "not a regular file"},
        {"boot code from a PXE file", "pxe.bin", pxe, {kMac, "upgrade", "-bc", "IMAGE", "BACKUP"}, kBadImage,
         "not a whole NVRAM image"},
        {"boot code larger than the NVRAM", "large.bin", fixture::BuildNvram(large),
         {kMac, "upgrade", "-F", "-bc", "IMAGE", "BACKUP"}, kTooLarge, "more than the adapter's 131072-byte NVRAM"},
        {"boot code with a bad CRC", "crc.bin", bad_crc, {kMac, "upgrade", "-bc", "IMAGE", "BACKUP"}, kBadImage,
         "bad manufacturing CRC"},
        {"PXE from a whole image", "whole.bin", before, {kMac, "upgrade", "-mba", "IMAGE", "BACKUP"}, kBadImage,
         "not an option-ROM image"},
        {"untagged option ROM", "rom.bin", Bytes{0x55, 0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {kMac, "upgrade", "-mba", "IMAGE", "BACKUP"}, kBadImage, "no PXE, iSCSI or CLP image"},
        {"UMP from a management file", "ipmi.bin", fixture::ManagementFile("ASFIPMI 6.10"),
         {kMac, "upgrade", "-ump", "IMAGE", "BACKUP"}, kBadImage, "not a UMP firmware file"},
        {"management file without ASFIPMI", "asf.bin", fixture::ManagementFile("ASF 6.10"),
         {"-nseg", kMac, "seprg", "-a", "IMAGE"}, kBadImage, "ASFIPMI"},
        // The adapter's image keeps 16 bytes of the text, whose version the scan would not find.
        {"management version past the kept text", "long.bin", fixture::ManagementFile("ASFIPMI firmware 9.99"),
         {"-nseg", kMac, "seprg", "-a", "IMAGE"}, kBadImage, "ASFIPMI"},
        {"restore of the wrong size", "small.bin", fixture::BuildNvram(small), {"001B2C3D4E01", "restorenvram", "IMAGE"},
         kBadImage, "holds 65536 bytes, not the size of the adapter's NVRAM"},
        {"restore of an invalid image", "crc.bin", bad_crc, {kMac, "restorenvram", "IMAGE"}, kBadImage,
         "bootstrap area is not valid"},
        {"backup directory missing", "pxe.bin", pxe, {kMac, "upgrade", "-mba", "IMAGE", "/var/opt/telvar/gone/b"},
         kBackupFailed, "cannot create the backup /var/opt/telvar/gone/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = c.file.empty() ? std::string(kImageDir) + "absent.bin" : PutImage(c.file, c.content);
        std::vector<std::string> args = c.args;
        for (std::string& arg : args) {
            if (arg == "IMAGE") arg = image;
            if (arg == "BACKUP") arg = backup;
        }
        EXPECT_TRUE(FailedWithOneLine(Dravel(args), c.status, c.says));
        EXPECT_EQ(before, Nvram());
        EXPECT_FALSE(Exists(backup)) << "refused before anything was saved";
    }
}

// A backup that cannot be put in place leaves neither it nor its temporary
// file, and nothing is programmed.
TEST_F(FlasherFailure, ABackupThatCannotBeWrittenStopsBeforeProgramming) {
    AddAdapter(AdapterSpec());
    const Bytes before = Nvram();
    const std::string image = PutImage("pxe.bin", fixture::PxeFile({12, 5, 1}));
    const std::string listing_before = ListDir("/var/opt/telvar");
    // The backup's name is taken by a directory: the rename fails.
    const std::string taken = "/var/opt/telvar/nicfw_backup";
    EXPECT_TRUE(FailedWithOneLine(Dravel({kMac, "upgrade", "-mba", image, taken}), kBackupFailed,
                                  "cannot write the backup " + taken));
    EXPECT_EQ(before, Nvram());
    EXPECT_EQ(listing_before, ListDir("/var/opt/telvar"));
}

TEST_F(FlasherFailure, UmpNeedsAUmpCapableAdapter) {
    NvramSpec spec = AdapterSpec();
    AddAdapter(spec, fixture::FlashConf(3, 3, fixture::FlashKind::Unbuffered));
    const std::string image = PutImage("ump.bin", fixture::UmpFile("UMP 5.03"));
    EXPECT_TRUE(FailedWithOneLine(Dravel({kMac, "upgrade", "-ump", image, std::string(kBackupDir) + "b"}),
                                  kBadImage, "carries no UMP firmware"));
    EXPECT_FALSE(e2e::HostExists(SimDir() + "/" + kAdapter + "/" + fixture::UMP_FIRMWARE_FILE));
}

TEST_F(FlasherFailure, WrongCommandLinesPrintTheUsage) {
    AddAdapter(AdapterSpec());
    const Bytes before = Nvram();
    const std::vector<std::string> lines[] = {
        {},
        {kMac},
        {kMac, "upgrade", "-bc", "image"},
        {kMac, "upgrade", "-xyz", "image", "backup"},
        {kMac, "upgrade", "-F", "-F", "-bc", "image", "backup"},
        {kMac, "upgrade", "-bc", "image", "backup", "extra"},
        {kMac, "upgrade", "-bc", "image", ""},
        {"001B2C3D4E0", "upgrade", "-bc", "image", "backup"},
        {"00:1B:2C:3D:4E:01", "restorenvram", "image"},
        {kMac, "restorenvram"},
        {kMac, "restore", "image"},
        {"-nseg", kMac, "seprg", "image"},
        {"-nseg", "-debug", "-debug", kMac, "seprg", "-a", "image"},
        {kMac, "seprg", "-a", "image"},
    };
    for (const std::vector<std::string>& args : lines) {
        const e2e::RunResult result = Dravel(args);
        EXPECT_EQ(kUsage, result.exit_code) << ::testing::PrintToString(args) << ::testing::PrintToString(result);
        EXPECT_TRUE(FailedWithOneLine(result, kUsage, "; usage: dravel MAC upgrade"));
        EXPECT_EQ(before, Nvram());
    }
}

}  // namespace
}  // namespace telvar::test::flasher
