// Change descriptions and the confirmations' warnings, defaults and
// RUN_OVERRIDE.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "console/prompt.h"
#include "run/state.h"
#include "tests/support/in_process.h"
#include "tests/support/input_and_log.h"
#include "images/version_text.h"
#include "upgrade/confirm.h"

namespace telvar::test::upgrade {
namespace {

// Every test starts and ends with support::ResetRunState(), so g_runFlags, including RUN_OVERRIDE,
// cannot carry over from one test to the next. inventory_ and candidate_ are value-cleared, so any
// version or flag a case does not set reads as zero.
class CompareTest : public ::testing::Test {
protected:
    void SetUp() override {
        support::ResetRunState();
        inventory_ = {};
        candidate_ = {};
    }
    void TearDown() override { support::ResetRunState(); }

    // Installed versions, indexed by component, and the INV_* bits that say which of them are
    // present on the adapter.
    AdapterInventory inventory_;
    // Versions the file offers, indexed by component, and the CAND_*_INFO bits that say which of
    // them the file actually carries.
    ImageCandidate candidate_;
};

// One component's description and question, through its row.
template <FirmwareComponent C>
void Describe(const AdapterInventory& inventory, const ImageCandidate& candidate, char* text) {
    // Binds a component to its COMPONENTS row. Each instantiation then has the Describer signature
    // and can sit in one table beside DescribeRestore.
    DescribeComponent(COMPONENTS[C], inventory, candidate, text);
}
template <FirmwareComponent C>
int Confirm(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    // Same binding for the confirmation, so each instantiation matches Confirmer and sits in one
    // table beside ConfirmRestore.
    return ConfirmComponent(COMPONENTS[C], inventory, candidate);
}

using Describer = void (*)(const AdapterInventory&, const ImageCandidate&, char*);

// One description case. Flags are assigned just before the call; a null expected means the
// describer must leave the buffer exactly as it was.
struct DescribeCase {
    const char* name;
    Describer describe;
    uint32_t installed_flags;
    uint32_t candidate_flags;
    const char* expected;  // null: the buffer is left as it was
};

// Installed: boot code 3.6, PXE 8.3.4, IPMI 6.5, UMP 1.2, CLP and iSCSI 1.0.7.
// File: boot code 3.10, PXE 9.0.1, IPMI 7.1, UMP 1.3, CLP 2.5.10.
TEST_F(CompareTest, DescriptionsNameBothVersions) {
    // The versions are set once, and each case changes only the two flag words, so the flags alone
    // decide which pair of versions the text names. Boot code, IPMI and UMP come out with two
    // parts; PXE and CLP come out with three.
    inventory_.installed[FIRMWARE_BOOT_CODE] = {3, 6, 0};
    inventory_.installed[FIRMWARE_PXE] = {8, 3, 4};
    inventory_.installed[FIRMWARE_IPMI] = {6, 5, 0};
    inventory_.installed[FIRMWARE_UMP] = {1, 2, 0};
    inventory_.installed[FIRMWARE_CLP] = {1, 0, 7};
    // iSCSI carries CLP's 1.0.7, so the CLP cases tell the two apart only by the name printed.
    inventory_.installed[FIRMWARE_ISCSI] = inventory_.installed[FIRMWARE_CLP];
    candidate_.offered[FIRMWARE_BOOT_CODE] = {3, 10, 0};
    candidate_.offered[FIRMWARE_PXE] = {9, 0, 1};
    candidate_.offered[FIRMWARE_IPMI] = {7, 1, 0};
    candidate_.offered[FIRMWARE_UMP] = {1, 3, 0};
    candidate_.offered[FIRMWARE_CLP] = {2, 5, 10};
    // The "unknown" cases clear only the component's own CAND bit. They prove that the other
    // components' bits do not stand in for it.
    const uint32_t all = CAND_BC_INFO | CAND_PXE_INFO | CAND_IPMI_INFO | CAND_UMP_INFO | CAND_CLP_INFO;
    // In the CLP rows the installed text is chosen by precedence. INV_CLP|INV_PXE names CLP,
    // INV_PXE|INV_ISCSI names PXE 8.3.4, and INV_ISCSI alone names iSCSI. INV_BOOTCODE alone
    // writes nothing.
    const DescribeCase cases[] = {
        {"boot code", Describe<FIRMWARE_BOOT_CODE>, 0, CAND_BC_INFO, "Boot Code 3.6 to 3.10"},
        {"boot code unknown", Describe<FIRMWARE_BOOT_CODE>, 0, all & ~CAND_BC_INFO, nullptr},
        {"pxe", Describe<FIRMWARE_PXE>, 0, CAND_PXE_INFO, "PXE 8.3.4 to 9.0.1"},
        {"pxe unknown", Describe<FIRMWARE_PXE>, 0, all & ~CAND_PXE_INFO, nullptr},
        {"ipmi", Describe<FIRMWARE_IPMI>, 0, CAND_IPMI_INFO, "IPMI 6.5 to 7.1"},
        {"ipmi unknown", Describe<FIRMWARE_IPMI>, 0, all & ~CAND_IPMI_INFO, nullptr},
        {"ump", Describe<FIRMWARE_UMP>, 0, CAND_UMP_INFO, "UMP 1.2 to 1.3"},
        {"ump unknown", Describe<FIRMWARE_UMP>, 0, all & ~CAND_UMP_INFO, nullptr},
        {"clp over clp", Describe<FIRMWARE_CLP>, INV_CLP | INV_PXE, CAND_CLP_INFO, "CLP 1.0.7 to 2.5.10"},
        {"clp over pxe", Describe<FIRMWARE_CLP>, INV_PXE | INV_ISCSI, CAND_CLP_INFO, "PXE 8.3.4 to CLP 2.5.10"},
        {"clp over iscsi", Describe<FIRMWARE_CLP>, INV_ISCSI, CAND_CLP_INFO, "iSCSI 1.0.7 to CLP 2.5.10"},
        {"clp over nothing", Describe<FIRMWARE_CLP>, INV_BOOTCODE, CAND_CLP_INFO, nullptr},
        {"clp unknown", Describe<FIRMWARE_CLP>, INV_CLP, all & ~CAND_CLP_INFO, nullptr},
        {"restore with pxe", DescribeRestore, 0, CAND_BC_INFO | CAND_PXE_INFO | CAND_IPMI_INFO,
         "Boot Code 3.6 to 3.10 and PXE 8.3.4 to 9.0.1"},
        {"restore without pxe", DescribeRestore, 0, CAND_BC_INFO | CAND_IPMI_INFO, "Boot Code 3.6 to 3.10"},
        {"restore unknown", DescribeRestore, 0, CAND_PXE_INFO | CAND_IPMI_INFO, nullptr},
    };
    for (const DescribeCase& c : cases) {
        inventory_.flags = c.installed_flags;
        candidate_.flags = c.candidate_flags;
        // The buffer is pre-filled with "untouched", so a describer that writes nothing on a
        // null-expected case is told apart from one that writes an empty string.
        char text[DESCRIPTION_SIZE] = "untouched";
        c.describe(inventory_, candidate_, text);
        EXPECT_STREQ(text, c.expected ? c.expected : "untouched") << c.name;
    }
}

TEST_F(CompareTest, LongestDescriptionsFitTheirBuffer) {
    // These are the largest values each field can hold. The restore text reaches 63 characters: 10
    // for "Boot Code ", 7+4+7 for the boot code pair, 9 for " and PXE ", then 11+4+11.
    inventory_.installed[FIRMWARE_BOOT_CODE] = {255, 255, 0};
    inventory_.installed[FIRMWARE_PXE] = {255, 255, 255};
    candidate_ = {};
    candidate_.offered[FIRMWARE_BOOT_CODE] = {255, 255, 0};
    candidate_.offered[FIRMWARE_PXE] = {255, 255, 255};
    candidate_.flags = CAND_BC_INFO | CAND_PXE_INFO | CAND_CLP_INFO;
    // Eight spare bytes of '#' past DESCRIPTION_SIZE show whether anything was written beyond the
    // described buffer.
    char text[DESCRIPTION_SIZE + 8];
    std::memset(text, '#', sizeof text);
    DescribeRestore(inventory_, candidate_, text);
    EXPECT_STREQ(text, "Boot Code 255.255 to 255.255 and PXE 255.255.255 to 255.255.255");
    inventory_.flags = INV_CLP;
    // Ten digits per part: "CLP " 4, plus 32, plus " to " 4, plus 32 gives 72 characters and the
    // terminator. DESCRIPTION_SIZE must therefore be at least 73 for the check on the next lines
    // to pass.
    inventory_.installed[FIRMWARE_CLP] = {UINT32_MAX, UINT32_MAX, UINT32_MAX};
    candidate_.offered[FIRMWARE_CLP] = {UINT32_MAX, UINT32_MAX, UINT32_MAX};
    std::memset(text, '#', sizeof text);
    Describe<FIRMWARE_CLP>(inventory_, candidate_, text);
    EXPECT_STREQ(text, "CLP 4294967295.4294967295.4294967295 to 4294967295.4294967295.4294967295");
    // The byte at DESCRIPTION_SIZE still holding '#' shows that the longest CLP text and its
    // terminator stayed inside the buffer.
    EXPECT_EQ(text[DESCRIPTION_SIZE], '#');
}

using Confirmer = int (*)(const AdapterInventory&, const ImageCandidate&);

// One confirmation case. newer gives the expected answer to an empty reply: PROMPT_YES if set,
// PROMPT_NO otherwise. It also gives the silent-mode results. console is the exact captured
// stdout, and a null log means the log gets that same text.
struct ConfirmCase {
    const char* name;
    Confirmer confirm;
    std::function<void(AdapterInventory&, ImageCandidate&)> setup;
    bool newer;
    const char* console;  // warning (if any) and prompt line, on an empty reply
    const char* log;
    bool sets_override;
};

std::vector<ConfirmCase> ConfirmCases() {
    // The file's flags are a parameter so that "bc unknown" can pass 0. The prompt then has an
    // empty description ("Update  -"), the older-image warning appears, and the default is no.
    auto bc = [](uint32_t installed_minor, uint32_t file_minor, uint32_t flags) {
        return [=](AdapterInventory& inv, ImageCandidate& cand) {
            inv.installed[FIRMWARE_BOOT_CODE].major = cand.offered[FIRMWARE_BOOT_CODE].major = 3;
            inv.installed[FIRMWARE_BOOT_CODE].minor = installed_minor;
            cand.offered[FIRMWARE_BOOT_CODE].minor = file_minor;
            cand.flags = flags;
        };
    };
    // Only the build differs, so these cases show that the third part alone decides newer, same or
    // older.
    auto pxe = [](uint8_t installed_build, uint8_t file_build) {
        return [=](AdapterInventory& inv, ImageCandidate& cand) {
            inv.installed[FIRMWARE_PXE].major = cand.offered[FIRMWARE_PXE].major = 8;
            inv.installed[FIRMWARE_PXE].minor = cand.offered[FIRMWARE_PXE].minor = 3;
            inv.installed[FIRMWARE_PXE].build = installed_build;
            cand.offered[FIRMWARE_PXE].build = file_build;
            cand.flags = CAND_PXE_INFO;
        };
    };
    // Shared by IPMI and UMP, with major fixed at 6 and only the minor varying. Minor 10 against 5
    // shows the comparison is numeric: 6.10 counts as newer than 6.5.
    auto pair = [](FirmwareComponent component, uint32_t bit, uint32_t installed_minor, uint32_t file_minor) {
        return [=](AdapterInventory& inv, ImageCandidate& cand) {
            inv.installed[component].major = cand.offered[component].major = 6;
            inv.installed[component].minor = installed_minor;
            cand.offered[component].minor = file_minor;
            cand.flags = bit;
        };
    };
    auto ipmi = [&](uint32_t a, uint32_t b) { return pair(FIRMWARE_IPMI, CAND_IPMI_INFO, a, b); };
    auto ump = [&](uint32_t a, uint32_t b) { return pair(FIRMWARE_UMP, CAND_UMP_INFO, a, b); };
    // Installed PXE is fixed at 8.3.4 so that "over pxe" has a version to name. iSCSI copies the
    // installed CLP version, so "beside an older iscsi" (2.5.10 against CLP 2.5.9) still answers
    // yes: CLP is compared with CLP only.
    auto clp = [](uint32_t installed_flags, uint32_t installed_build, uint32_t file_build) {
        return [=](AdapterInventory& inv, ImageCandidate& cand) {
            inv.flags = installed_flags;
            // The comma operator sets all three PXE parts in one statement.
            inv.installed[FIRMWARE_PXE].major = 8, inv.installed[FIRMWARE_PXE].minor = 3,
            inv.installed[FIRMWARE_PXE].build = 4;
            inv.installed[FIRMWARE_CLP].major = cand.offered[FIRMWARE_CLP].major = 2;
            inv.installed[FIRMWARE_CLP].minor = cand.offered[FIRMWARE_CLP].minor = 5;
            inv.installed[FIRMWARE_CLP].build = installed_build;
            inv.installed[FIRMWARE_ISCSI] = inv.installed[FIRMWARE_CLP];
            cand.offered[FIRMWARE_CLP].build = file_build;
            cand.flags = CAND_CLP_INFO;
        };
    };
    // Restore: installed boot code 3.6, PXE 8.3.4, IPMI 6.5.
    auto restore = [](uint32_t bc_minor, int pxe_build, int ipmi_minor) {
        return [=](AdapterInventory& inv, ImageCandidate& cand) {
            inv.installed[FIRMWARE_BOOT_CODE].major = cand.offered[FIRMWARE_BOOT_CODE].major = 3;
            inv.installed[FIRMWARE_BOOT_CODE].minor = 6;
            cand.offered[FIRMWARE_BOOT_CODE].minor = bc_minor;
            inv.installed[FIRMWARE_PXE].major = cand.offered[FIRMWARE_PXE].major = 8;
            inv.installed[FIRMWARE_PXE].minor = cand.offered[FIRMWARE_PXE].minor = 3;
            inv.installed[FIRMWARE_PXE].build = 4;
            inv.installed[FIRMWARE_IPMI].major = cand.offered[FIRMWARE_IPMI].major = 6;
            inv.installed[FIRMWARE_IPMI].minor = 5;
            cand.flags = CAND_BC_INFO;
            if (pxe_build >= 0) {
                cand.offered[FIRMWARE_PXE].build = static_cast<uint8_t>(pxe_build);
                cand.flags |= CAND_PXE_INFO;
            }
            if (ipmi_minor >= 0) {
                cand.offered[FIRMWARE_IPMI].minor = static_cast<uint32_t>(ipmi_minor);
                cand.flags |= CAND_IPMI_INFO;
            }
        };
    };
    // UMP is the exception here. Its warning ends in "\r\n", goes to the console only (the log
    // gets just the prompt line), and never sets RUN_OVERRIDE. No restore case sets it either.
    return {
        {"bc newer", Confirm<FIRMWARE_BOOT_CODE>, bc(9, 10, CAND_BC_INFO), true,
         "Update Boot Code 3.9 to 3.10 -  y/n/q (y):", nullptr, false},
        {"bc same", Confirm<FIRMWARE_BOOT_CODE>, bc(6, 6, CAND_BC_INFO), false,
         "*** WARNING *** - Installed Boot Code is the same version as selected Boot Code.\n"
         "Update Boot Code 3.6 to 3.6 -  y/n/q (n):",
         nullptr, true},
        {"bc older", Confirm<FIRMWARE_BOOT_CODE>, bc(10, 9, CAND_BC_INFO), false,
         "*** WARNING *** - Installed Boot Code is more recent than selected Boot Code.\n"
         "Update Boot Code 3.10 to 3.9 -  y/n/q (n):",
         nullptr, true},
        {"bc unknown", Confirm<FIRMWARE_BOOT_CODE>, bc(6, 6, 0), false,
         "*** WARNING *** - Installed Boot Code is more recent than selected Boot Code.\nUpdate  -  y/n/q (n):",
         nullptr, true},
        {"pxe newer", Confirm<FIRMWARE_PXE>, pxe(4, 5), true, "Update PXE 8.3.4 to 8.3.5 -  y/n/q (y):", nullptr,
         false},
        {"pxe same", Confirm<FIRMWARE_PXE>, pxe(4, 4), false,
         "*** WARNING *** - Installed PXE is the same version as selected PXE.\n"
         "Update PXE 8.3.4 to 8.3.4 -  y/n/q (n):",
         nullptr, true},
        {"pxe older", Confirm<FIRMWARE_PXE>, pxe(5, 4), false,
         "*** WARNING *** - Installed PXE is more recent than selected PXE.\nUpdate PXE 8.3.5 to 8.3.4 -  y/n/q (n):",
         nullptr, true},
        {"ipmi newer", Confirm<FIRMWARE_IPMI>, ipmi(5, 10), true, "Update IPMI 6.5 to 6.10 -  y/n/q (y):", nullptr,
         false},
        {"ipmi same", Confirm<FIRMWARE_IPMI>, ipmi(5, 5), false,
         "*** WARNING *** - Installed IPMI is the same version as selected IPMI.\nUpdate IPMI 6.5 to 6.5 -  y/n/q (n):",
         nullptr, true},
        {"ipmi older", Confirm<FIRMWARE_IPMI>, ipmi(6, 5), false,
         "*** WARNING *** - Installed IPMI is more recent than selected IPMI.\nUpdate IPMI 6.6 to 6.5 -  y/n/q (n):",
         nullptr, true},
        {"ump newer", Confirm<FIRMWARE_UMP>, ump(2, 3), true, "Update UMP 6.2 to 6.3 -  y/n/q (y):", nullptr, false},
        // The UMP warning reaches the console only and never forces later runs.
        {"ump same", Confirm<FIRMWARE_UMP>, ump(2, 2), false,
         "*** WARNING *** - Installed UMP is the same version as selected UMP.\r\nUpdate UMP 6.2 to 6.2 -  y/n/q (n):",
         "Update UMP 6.2 to 6.2 -  y/n/q (n):", false},
        {"ump older", Confirm<FIRMWARE_UMP>, ump(3, 2), false,
         "*** WARNING *** - Installed UMP is more recent than selected UMP.\r\nUpdate UMP 6.3 to 6.2 -  y/n/q (n):",
         "Update UMP 6.3 to 6.2 -  y/n/q (n):", false},
        {"clp newer", Confirm<FIRMWARE_CLP>, clp(INV_CLP, 9, 10), true,
         "Update CLP 2.5.9 to 2.5.10 -  y/n/q (y):", nullptr, false},
        {"clp same", Confirm<FIRMWARE_CLP>, clp(INV_CLP, 9, 9), false,
         "*** WARNING *** - Installed CLP is the same version as selected CLP.\n"
         "Update CLP 2.5.9 to 2.5.9 -  y/n/q (n):",
         nullptr, true},
        // CLP is compared with CLP only: beside an iSCSI image or a PXE
        // agent it is added, whatever their versions; beside a PXE agent
        // forced, since the old directory format puts it in the agent's place.
        {"clp beside an older iscsi", Confirm<FIRMWARE_CLP>, clp(INV_ISCSI, 10, 9), true,
         "Update iSCSI 2.5.10 to CLP 2.5.9 -  y/n/q (y):", nullptr, false},
        {"clp over pxe", Confirm<FIRMWARE_CLP>, clp(INV_PXE, 0, 1), true,
         "Update PXE 8.3.4 to CLP 2.5.1 -  y/n/q (y):", nullptr, true},
        {"older clp with pxe", Confirm<FIRMWARE_CLP>, clp(INV_CLP | INV_PXE, 10, 9), false,
         "*** WARNING *** - Installed CLP is more recent than selected CLP.\n"
         "Update CLP 2.5.10 to 2.5.9 -  y/n/q (n):",
         nullptr, true},
        {"restore newer bc", ConfirmRestore, restore(7, 0, 0), true,
         "Restore Boot Code 3.6 to 3.7 and PXE 8.3.4 to 8.3.0 -  y/n/q (y):", nullptr, false},
        {"restore same bc newer pxe", ConfirmRestore, restore(6, 5, -1), true,
         "Restore Boot Code 3.6 to 3.6 and PXE 8.3.4 to 8.3.5 -  y/n/q (y):", nullptr, false},
        {"restore same bc newer ipmi", ConfirmRestore, restore(6, 3, 6), true,
         "Restore Boot Code 3.6 to 3.6 and PXE 8.3.4 to 8.3.3 -  y/n/q (y):", nullptr, false},
        {"restore same bc nothing else", ConfirmRestore, restore(6, -1, -1), false,
         "*** WARNING *** - Installed firmware is the same version as selected firmware.\n"
         "Restore Boot Code 3.6 to 3.6 -  y/n/q (n):",
         nullptr, false},
        {"restore same bc older pxe and ipmi", ConfirmRestore, restore(6, 3, 4), false,
         "*** WARNING *** - Installed firmware is more recent than selected firmware.\n"
         "Restore Boot Code 3.6 to 3.6 and PXE 8.3.4 to 8.3.3 -  y/n/q (n):",
         nullptr, false},
        {"restore older bc newer pxe", ConfirmRestore, restore(5, 9, -1), false,
         "*** WARNING *** - Installed firmware is more recent than selected firmware.\n"
         "Restore Boot Code 3.6 to 3.5 and PXE 8.3.4 to 8.3.9 -  y/n/q (n):",
         nullptr, false},
    };
}

TEST_F(CompareTest, ConfirmationsWarnAndChooseTheirDefaults) {
    // Each case is run once with the prompt answered, then once in each unattended mode, from the
    // same setup.
    for (const ConfirmCase& c : ConfirmCases()) {
        SCOPED_TRACE(c.name);
        // Asked, with an empty reply: the default decides.
        support::ResetRunState();
        support::UseTemporaryLog();
        inventory_ = {};
        candidate_ = {};
        c.setup(inventory_, candidate_);
        // A lone newline is an empty reply, so the prompt's default decides the answer.
        support::SetStandardInput("\n");
        int answer = -1;
        const std::string out = support::CaptureOutput([&] { answer = c.confirm(inventory_, candidate_); });
        EXPECT_EQ(answer, c.newer ? PROMPT_YES : PROMPT_NO);
        EXPECT_EQ(out, c.console);
        // The log line is the console text, or c.log when given, followed by one newline.
        EXPECT_EQ(support::TemporaryLogContent(), std::string(c.log ? c.log : c.console) + "\n");
        EXPECT_EQ((g_runFlags & RUN_OVERRIDE) != 0, c.sets_override);

        // Unasked: -s, -s -F and -y.
        const std::pair<RunFlags, int> modes[] = {{RUN_SILENT, c.newer ? 0 : 1},
                                                 {RUN_SILENT | RUN_FORCE, 0},
                                                 {RUN_ASSUME_DEFAULTS, c.newer ? 0 : 1}};
        // Unattended runs: -s answers 0 for newer and 1 otherwise, -s -F always answers 0, and -y
        // follows -s. RUN_OVERRIDE must come out as it does when asked, so the warning's effect on
        // the flags does not depend on prompting.
        for (const auto& mode : modes) {
            support::ResetRunState();
            // Assigned after the reset, so the mode's bits are the only run flags set.
            g_runFlags = mode.first;
            support::CaptureOutput([&] { EXPECT_EQ(c.confirm(inventory_, candidate_), mode.second) << mode.first; });
            EXPECT_EQ((g_runFlags & RUN_OVERRIDE) != 0, c.sets_override) << mode.first;
        }
    }
}

// An older image answered "n" sets RUN_OVERRIDE. A later newer image answered "y" leaves it set:
// nothing in the confirmation clears the flag within a run.
TEST_F(CompareTest, OverrideStaysSetOnceAnOlderImageWasOffered) {
    // Two replies, consumed in order by the two confirmations below.
    support::SetStandardInput("n\ny\n");
    inventory_.installed[FIRMWARE_BOOT_CODE].major = candidate_.offered[FIRMWARE_BOOT_CODE].major = 3;
    inventory_.installed[FIRMWARE_BOOT_CODE].minor = 7;
    candidate_.offered[FIRMWARE_BOOT_CODE].minor = 6;
    candidate_.flags = CAND_BC_INFO;
    support::CaptureOutput([&] { EXPECT_EQ(Confirm<FIRMWARE_BOOT_CODE>(inventory_, candidate_), PROMPT_NO); });
    EXPECT_TRUE(g_runFlags & RUN_OVERRIDE);
    candidate_.offered[FIRMWARE_BOOT_CODE].minor = 8;
    support::CaptureOutput([&] { EXPECT_EQ(Confirm<FIRMWARE_BOOT_CODE>(inventory_, candidate_), PROMPT_YES); });
    EXPECT_TRUE(g_runFlags & RUN_OVERRIDE);
}

}  // namespace

}  // namespace telvar::test::upgrade
