// The table of firmware components: each row on its own, then what the
// rows must not share. A row that breaks one of these would print a wrong
// line, name a wrong file or flash with a wrong switch somewhere far from
// the table.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <set>
#include <string>

#include "run/components.h"

namespace telvar::test::run {
namespace {

bool SingleBit(uint32_t bits) { return std::popcount(bits) == 1; }

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The conversions of a printf format, "%%" left out: "%s %-12s" gives "s-12s".
std::string Conversions(const char* format) {
    std::string found;
    for (const char* at = format; *at != '\0'; at++) {
        if (*at != '%') continue;
        if (at[1] == '%') {
            at++;
            continue;
        }
        while (*++at != '\0') {
            found += *at;
            if (std::strchr("sdux", *at) != nullptr) break;
        }
        if (*at == '\0') break;
    }
    return found;
}

// A file name inside its directory: not empty, no '/', not "." or "..".
bool PlainName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The line end a row's lines use: "\r\n" or "\n".
std::string LineEnd(const char* text) { return EndsWith(text, "\r\n") ? "\r\n" : "\n"; }

bool Flashes(const ComponentRow& row) { return row.selected_bit != 0; }

class ComponentRowTest : public ::testing::TestWithParam<FirmwareComponent> {
protected:
    const ComponentRow& row() const { return COMPONENTS[GetParam()]; }
};

TEST_P(ComponentRowTest, NamesAndInstalledVersion) {
    const ComponentRow& r = row();
    EXPECT_EQ(r.component, GetParam()) << "the row stands at its own index";
    ASSERT_NE(r.key, nullptr);
    ASSERT_NE(r.label, nullptr);
    ASSERT_NE(r.name, nullptr);
    // The key is a JSON member, a metrics label value and a history word.
    EXPECT_FALSE(std::string(r.key).empty());
    EXPECT_EQ(std::string(r.key).find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << r.key;
    // The report right-aligns the label in 10 columns.
    EXPECT_FALSE(std::string(r.label).empty());
    EXPECT_LE(std::strlen(r.label), 10u);
    EXPECT_FALSE(std::string(r.name).empty());
    EXPECT_TRUE(SingleBit(r.installed_bit)) << r.key;
    EXPECT_NE(r.installed, nullptr);
    // Only the boot code is reported unread (as 0.0), and it is the first line.
    EXPECT_EQ(r.always_reported, GetParam() == FIRMWARE_BOOT_CODE) << r.key;
    for (const FirmwareComponent from : r.replaces) EXPECT_LE(from, FIRMWARE_COMPONENTS);
}

TEST_P(ComponentRowTest, WhatTheUpgradeNeedsIsThereWhereTheRowFlashes) {
    const ComponentRow& r = row();
    if (!Flashes(r)) {
        // Nothing of the upgrade is half there.
        EXPECT_EQ(r.info_bit, 0u);
        EXPECT_EQ(r.path, nullptr);
        EXPECT_EQ(r.offered, nullptr);
        EXPECT_EQ(r.directory, nullptr);
        EXPECT_EQ(r.notice, nullptr);
        EXPECT_EQ(r.warning_same, nullptr);
        EXPECT_EQ(r.flasher_switch, nullptr);
        EXPECT_EQ(r.backup_tag, nullptr);
        return;
    }
    SCOPED_TRACE(r.key);
    EXPECT_TRUE(SingleBit(r.selected_bit));
    EXPECT_TRUE(SingleBit(r.info_bit));
    EXPECT_NE(r.selected_bit, r.info_bit);
    EXPECT_NE(r.offered, nullptr);
    EXPECT_NE(r.path, nullptr);
    EXPECT_NE(r.examined_when, 0u);
    EXPECT_NE(r.examined_when & r.installed_bit, 0u) << "an installed image is always examined";

    // Images: a directory of the installation, and an index file directly in it.
    ASSERT_NE(r.directory, nullptr);
    const std::string directory = r.directory;
    EXPECT_EQ(directory.front(), '/');
    EXPECT_EQ(directory.back(), '/');
    EXPECT_EQ(directory.find("/../"), std::string::npos);
    if (r.index != nullptr) {
        const std::string index = r.index;
        ASSERT_EQ(index.compare(0, directory.size(), directory), 0) << index;
        EXPECT_TRUE(PlainName(index.substr(directory.size()))) << index;
        ASSERT_NE(r.examining, nullptr);
        ASSERT_NE(r.open_failure, nullptr);
        EXPECT_EQ(Conversions(r.examining), "s-12s");
        EXPECT_EQ(Conversions(r.open_failure), "slu");
    } else {
        // Found by content: the file is always read.
        EXPECT_FALSE(r.version_in_index);
    }
    // Every file is read, also where its index carries the version.
    ASSERT_NE(r.read_failure, nullptr);
    EXPECT_EQ(Conversions(r.read_failure), "s");
    if (r.found != nullptr) {
        EXPECT_EQ(Conversions(r.found), "s");
    }
    if (!r.version_in_index) {
        EXPECT_NE(r.found, nullptr);
    }
    ASSERT_NE(r.announcement, nullptr);
    EXPECT_EQ(Conversions(r.announcement), "s-12s");

    // The question's warnings: two different lines, ended as the row's
    // other lines are.
    ASSERT_NE(r.warning_same, nullptr);
    ASSERT_NE(r.warning_older, nullptr);
    EXPECT_STRNE(r.warning_same, r.warning_older);
    for (const char* warning : {r.warning_same, r.warning_older}) {
        EXPECT_EQ(std::string(warning).rfind("*** WARNING *** - Installed ", 0), 0u) << warning;
        EXPECT_EQ(Conversions(warning), "") << "printed as text, never as a format";
        EXPECT_NE(std::string(warning).find(r.name), std::string::npos) << warning;
    }

    // The stage.
    ASSERT_NE(r.notice, nullptr);
    ASSERT_NE(r.selecting, nullptr);
    ASSERT_NE(r.upgrading, nullptr);
    EXPECT_EQ(Conversions(r.notice), "");
    EXPECT_EQ(Conversions(r.selecting), "s-12s");
    EXPECT_EQ(Conversions(r.upgrading), "s");
    EXPECT_EQ(LineEnd(r.warning_same), LineEnd(r.upgrading));
    EXPECT_EQ(LineEnd(r.warning_older), LineEnd(r.upgrading));
    EXPECT_EQ(LineEnd(r.selecting), LineEnd(r.upgrading));
    if (r.flasher_switch != nullptr) {
        const std::string word = r.flasher_switch;
        EXPECT_GE(word.size(), 2u);
        EXPECT_EQ(word[0], '-');
        EXPECT_EQ(word.find_first_of(" \t\n"), std::string::npos) << "one argument word";
        // A component that sets the override for later runs is itself
        // forced by it.
        EXPECT_EQ(r.override_forces, r.sets_override);
    } else {
        // The management firmware command forces nothing.
        EXPECT_FALSE(r.override_forces);
    }

    // The backup name's tail: the row's own tag, or the rows it names.
    if (r.backup_tail_from[0] == FIRMWARE_COMPONENTS) {
        ASSERT_NE(r.backup_tag, nullptr);
        EXPECT_TRUE(PlainName(std::string("x") + r.backup_tag));
        EXPECT_EQ(r.backup_tag[0], '.');
    } else {
        for (const FirmwareComponent from : r.backup_tail_from) {
            if (from == FIRMWARE_COMPONENTS) continue;
            EXPECT_NE(from, GetParam());
            EXPECT_NE(COMPONENTS[from].backup_tag, nullptr) << COMPONENTS[from].key;
            EXPECT_NE(COMPONENTS[from].info_bit, 0u) << COMPONENTS[from].key;
        }
    }
}

TEST_P(ComponentRowTest, ReplacedComponentsAreInstalledImagesOfOthers) {
    const ComponentRow& r = row();
    if (r.replaces[0] == FIRMWARE_COMPONENTS) {
        // Described by itself: it compares with what is installed of it.
        EXPECT_EQ(r.replaces_forced, 0u);
        return;
    }
    EXPECT_EQ(r.replaces[0], GetParam()) << "its own installed image comes first";
    uint32_t installed_bits = 0;
    for (const FirmwareComponent from : r.replaces)
        if (from != FIRMWARE_COMPONENTS) installed_bits |= COMPONENTS[from].installed_bit;
    EXPECT_EQ(r.replaces_forced & ~installed_bits, 0u);
    EXPECT_EQ(r.examined_when & ~installed_bits, 0u);
}

TEST_P(ComponentRowTest, FlashOrderHoldsTheRowOnceWhenItFlashes) {
    int seen = 0;
    for (const FirmwareComponent id : FLASH_ORDER) seen += id == GetParam();
    EXPECT_EQ(seen, Flashes(row()) ? 1 : 0) << row().key;
    if (Flashes(row())) {
        EXPECT_EQ(ComponentOfStage(row().selected_bit), &row());
    }
}

INSTANTIATE_TEST_SUITE_P(EveryRow, ComponentRowTest,
                         ::testing::Values(FIRMWARE_BOOT_CODE, FIRMWARE_PXE, FIRMWARE_CLP, FIRMWARE_ISCSI, FIRMWARE_IPMI,
                                           FIRMWARE_UMP),
                         [](const ::testing::TestParamInfo<FirmwareComponent>& info) {
                             return std::string(COMPONENTS[info.param].label);
                         });

TEST(ComponentTableTest, RowsShareNoNameNorBit) {
    std::set<std::string> keys, labels, names;
    std::set<uint32_t> installed_bits;
    uint32_t candidate_bits = 0;
    for (const ComponentRow& r : COMPONENTS) {
        EXPECT_TRUE(keys.insert(r.key).second) << r.key;
        EXPECT_TRUE(labels.insert(r.label).second) << r.label;
        EXPECT_TRUE(names.insert(r.name).second) << r.name;
        EXPECT_TRUE(installed_bits.insert(r.installed_bit).second) << r.key;
        if (!Flashes(r)) continue;
        EXPECT_EQ(candidate_bits & (r.selected_bit | r.info_bit), 0u) << r.key;
        candidate_bits |= r.selected_bit | r.info_bit;
        // The run's own bits are never a component's.
        EXPECT_EQ((r.selected_bit | r.info_bit) & CAND_RESTORE, 0u) << r.key;
        EXPECT_EQ(r.installed_bit & (INV_ANNOUNCED | INV_BC_FILE_FOUND | INV_BACKUP_SAVED), 0u) << r.key;
    }
    EXPECT_EQ(ComponentOfStage(CAND_RESTORE), nullptr);
    EXPECT_EQ(ComponentOfStage(0), nullptr);
}

TEST(ComponentTableTest, OneComponentIsFoundByListing) {
    // The selection ends at a quit there (SelectUpgradeImages): it must be
    // the first component asked about.
    int listed = 0;
    for (const ComponentRow& r : COMPONENTS) listed += Flashes(r) && r.index == nullptr;
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(COMPONENTS[FLASH_ORDER[0]].index, nullptr);
}

}  // namespace
}  // namespace telvar::test::run
