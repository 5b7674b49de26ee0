// The upgrade's plan: the verdict on each image, the images the run cannot
// offer, and what a silent run takes of the plan.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "adapters/discovery.h"
#include "run/state.h"
#include "tests/support/in_process.h"
#include "upgrade/plan.h"

namespace telvar::test::upgrade {
namespace {

// build defaults to 0, so V(3, 10) is version 3.10.0.
constexpr FirmwareVersion V(uint32_t major, uint32_t minor, uint32_t build = 0) { return {major, minor, build}; }

// Versions are filled in for all four components whatever the flags are, so the flags passed by
// each case alone decide which components count as installed. The fixed vendor and device ids give
// PciIdentityOf the same identity on every call.
AdapterInventory Inventory(uint32_t flags) {
    AdapterInventory inventory{};
    inventory.flags = flags;
    inventory.installed[FIRMWARE_BOOT_CODE] = V(3, 10);
    inventory.installed[FIRMWARE_PXE] = V(8, 3, 4);
    inventory.installed[FIRMWARE_CLP] = V(2, 5, 9);
    inventory.installed[FIRMWARE_ISCSI] = V(1, 0, 7);
    inventory.vendor_id = 0x14e4;
    inventory.device_id = 0x1659;
    return inventory;
}

TEST(PlanTest, VerdictsOnImages) {
    struct Case {
        const char* name;
        FirmwareComponent component;
        uint32_t installed;  // INV_* bits
        FirmwareVersion offered;
        Verdict verdict;
        bool adds, forces_override;
    };
    // Versions are compared as numbers, so 3.9 is older than 3.10 even though "3.9" sorts after
    // "3.10" as text. A newer build alone, 8.3.5 against 8.3.4, is newer. Offering CLP where only
    // PXE is installed adds the component and forces the override, while offering it beside iSCSI
    // adds it without forcing.
    const Case cases[] = {
        {"newer boot code, numbers compared", FIRMWARE_BOOT_CODE, INV_BOOTCODE, V(3, 11), Verdict::Newer, false, false},
        {"the same boot code", FIRMWARE_BOOT_CODE, INV_BOOTCODE, V(3, 10), Verdict::Same, false, false},
        {"older boot code", FIRMWARE_BOOT_CODE, INV_BOOTCODE, V(3, 9), Verdict::Older, false, false},
        {"newer build of PXE", FIRMWARE_PXE, INV_PXE, V(8, 3, 5), Verdict::Newer, false, false},
        {"older PXE", FIRMWARE_PXE, INV_PXE, V(8, 2, 9), Verdict::Older, false, false},
        {"the same CLP", FIRMWARE_CLP, INV_CLP | INV_PXE, V(2, 5, 9), Verdict::Same, false, false},
        {"CLP in the place of PXE", FIRMWARE_CLP, INV_PXE, V(1, 0, 0), Verdict::Newer, true, true},
        {"CLP beside iSCSI", FIRMWARE_CLP, INV_ISCSI, V(1, 0, 0), Verdict::Newer, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlannedImage planned;
        // why starts out non-empty, so the test shows that JudgeImage clears it for every verdict
        // given here.
        planned.why = "stale";
        JudgeImage(COMPONENTS[c.component], Inventory(c.installed), c.offered, &planned);
        EXPECT_EQ(planned.verdict, c.verdict);
        EXPECT_EQ(planned.adds, c.adds);
        EXPECT_EQ(planned.forces_override, c.forces_override);
        EXPECT_EQ(planned.why, "");
    }
}

TEST(PlanTest, IndexEntriesTheRunCannotOfferAreRefusedAndSaidLater) {
    // Run state is reset first because planning reads state shared across the run.
    support::ResetRunState();
    const AdapterInventory inventory = Inventory(INV_PXE | INV_BOOTCODE);
    const std::string key = PciIdentityText(PciIdentityOf(inventory));
    // The index holds two entries under this adapter's key, one whose path climbs out with ../ and
    // one naming a file that does not exist, plus one entry under a key of another adapter.
    // fmemopen reads straight from text, which stays alive until after fclose.
    std::string text = key + " ../../etc/shadow\n" + key + " missing.bin\nFFFF-FFFF-FFFF-FFFF other.bin\n";
    FILE* index = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(index, nullptr);
    const AdapterRecord record{};
    ComponentPlan plan;
    // Planning must print nothing. The read failure's console line is instead kept in the image's
    // held lines.
    const std::string printed = support::CaptureOutput([&] {
        plan = PlanComponent(COMPONENTS[FIRMWARE_PXE], record, inventory, {.indexed = FIRMWARE_PXE, .index = index});
    });
    std::fclose(index);
    EXPECT_EQ(printed, "") << "planning prints nothing";
    EXPECT_TRUE(plan.examined);
    EXPECT_TRUE(plan.read);
    // Another adapter's entry is no image of this one.
    ASSERT_EQ(plan.images.size(), 2u);
    EXPECT_EQ(plan.images[0].verdict, Verdict::Refused);
    EXPECT_NE(plan.images[0].why, "");
    // Names in the index are resolved under the PXE image directory.
    EXPECT_EQ(plan.images[1].image, "/opt/telvar/nic_fw/pxe/missing.bin");
    EXPECT_EQ(plan.images[1].verdict, Verdict::Refused);
    EXPECT_EQ(plan.images[1].why, "it cannot be read");
    // The file's console line is held for the question that meets it.
    std::string console;
    // Only lines held for the Output channel are joined, and lines on any other channel are left
    // out.
    for (const HeldLine& line : plan.images[1].lines)
        if (line.channel == HeldLine::Channel::Output) console += line.text;
    EXPECT_EQ(console, "Failed to read file (/opt/telvar/nic_fw/pxe/missing.bin) into memory!\n");
}

// SilentChoices gives each component the index of its first Newer image, or -1 when it has none.
// Same and Refused entries are passed over, and the first Newer one wins over the newest: index 2
// with 8.3.5, not index 3 with 8.4.0.
TEST(PlanTest, ASilentRunTakesTheFirstNewerImageOfEachComponent) {
    const AdapterInventory inventory = Inventory(INV_PXE | INV_BOOTCODE);
    UpgradePlan plan;
    auto image = [](const char* path, Verdict verdict, FirmwareVersion pxe) {
        PlannedImage planned;
        planned.image = path;
        planned.verdict = verdict;
        planned.identity.offered[FIRMWARE_PXE] = pxe;
        planned.identity.flags = CAND_PXE_INFO;
        return planned;
    };
    plan.components[FIRMWARE_BOOT_CODE].images.push_back(
        image("/opt/telvar/nic_fw/bootcode/old.bin", Verdict::Older, {}));
    auto& pxe = plan.components[FIRMWARE_PXE].images;
    pxe.push_back(image("/opt/telvar/nic_fw/pxe/same.bin", Verdict::Same, V(8, 3, 4)));
    pxe.push_back(image("/opt/telvar/nic_fw/pxe/bad.bin", Verdict::Refused, {}));
    pxe.push_back(image("/opt/telvar/nic_fw/pxe/new.bin", Verdict::Newer, V(8, 3, 5)));
    pxe.push_back(image("/opt/telvar/nic_fw/pxe/newest.bin", Verdict::Newer, V(8, 4, 0)));
    const auto choices = SilentChoices(plan);
    EXPECT_EQ(choices[FIRMWARE_BOOT_CODE], -1);
    EXPECT_EQ(choices[FIRMWARE_PXE], 2);
    // Boot code has no choice, so only PXE is pending. Its installed version comes from the
    // inventory and its available version from the chosen image's offered identity.
    const std::vector<PendingUpdate> pending = PendingUpdates(plan, inventory);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_STREQ(pending[0].component, "pxe");
    EXPECT_EQ(pending[0].installed, "8.3.4");
    EXPECT_EQ(pending[0].available, "8.3.5");
    EXPECT_EQ(pending[0].image, "/opt/telvar/nic_fw/pxe/new.bin");
    EXPECT_EQ(pending[0].description, "PXE 8.3.4 to 8.3.5");
}

}  // namespace
}  // namespace telvar::test::upgrade
