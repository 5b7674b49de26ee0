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

// A file name inside its directory: not empty, no '/', not "." or "..".
bool PlainName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The line end a text uses: "\r\n" or "\n".
std::string LineEnd(const char* text) { return EndsWith(text, "\r\n") ? "\r\n" : "\n"; }

// A line's beginning or end.
bool LineBreak(const char* text) {
    return text != nullptr && (std::string(text) == "\n" || std::string(text) == "\r\n");
}

bool Flashes(const ComponentRow& row) { return row.selected_bit != 0; }

class ComponentRowTest : public ::testing::TestWithParam<FirmwareComponent> {
protected:
    const ComponentRow& row() const { return COMPONENTS[GetParam()]; }
};

TEST_P(ComponentRowTest, NamesAndInstalledVersion) {
    const ComponentRow& r = row();
    EXPECT_EQ(r.component, GetParam()) << "the row stands at its own index";
    ASSERT_NE(r.names.key, nullptr);
    ASSERT_NE(r.names.label, nullptr);
    ASSERT_NE(r.names.name, nullptr);
    // The key is a JSON member, a metrics label value and a history word.
    EXPECT_FALSE(std::string(r.names.key).empty());
    EXPECT_EQ(std::string(r.names.key).find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos)
        << r.names.key;
    // The report right-aligns the label in 10 columns.
    EXPECT_FALSE(std::string(r.names.label).empty());
    EXPECT_LE(std::strlen(r.names.label), 10u);
    EXPECT_FALSE(std::string(r.names.name).empty());
    EXPECT_TRUE(SingleBit(r.installed_bit)) << r.names.key;
    // Only the boot code is reported unread (as 0.0), and it is the first line.
    EXPECT_EQ(r.names.always_reported, GetParam() == FIRMWARE_BOOT_CODE) << r.names.key;
    for (const FirmwareComponent from : r.question.replaces) EXPECT_LE(from, FIRMWARE_COMPONENTS);
}

TEST_P(ComponentRowTest, WhatTheUpgradeNeedsIsThereWhereTheRowFlashes) {
    const ComponentRow& r = row();
    if (!Flashes(r)) {
        // Nothing of the upgrade is half there.
        EXPECT_EQ(r.info_bit, 0u);
        EXPECT_EQ(r.lines.end, nullptr);
        EXPECT_EQ(r.source.directory, nullptr);
        EXPECT_EQ(r.stage.notice, nullptr);
        EXPECT_EQ(r.question.warning_same, nullptr);
        EXPECT_EQ(r.stage.flasher_switch, nullptr);
        EXPECT_EQ(r.backup.tag, nullptr);
        return;
    }
    SCOPED_TRACE(r.names.key);
    EXPECT_TRUE(SingleBit(r.selected_bit));
    EXPECT_TRUE(SingleBit(r.info_bit));
    EXPECT_NE(r.selected_bit, r.info_bit);
    EXPECT_NE(r.source.examined_when, 0u);
    EXPECT_NE(r.source.examined_when & r.installed_bit, 0u) << "an installed image is always examined";

    // Images: a directory of the installation, and an index file directly in it.
    ASSERT_NE(r.source.directory, nullptr);
    const std::string directory = r.source.directory;
    EXPECT_EQ(directory.front(), '/');
    EXPECT_EQ(directory.back(), '/');
    EXPECT_EQ(directory.find("/../"), std::string::npos);
    if (r.source.index != nullptr) {
        const std::string index = r.source.index;
        ASSERT_EQ(index.compare(0, directory.size(), directory), 0) << index;
        EXPECT_TRUE(PlainName(index.substr(directory.size()))) << index;
    } else {
        // Found by content: the file is always read.
        EXPECT_FALSE(r.source.version_in_index);
    }
    // The lines: each begins and ends with a line break of its own; a row
    // without a "Found ... file" line takes its version from the index.
    EXPECT_TRUE(LineBreak(r.lines.end));
    EXPECT_TRUE(LineBreak(r.lines.adapter_lead));
    EXPECT_TRUE(LineBreak(r.lines.adapter_end));
    if (r.lines.found_end != nullptr) {
        EXPECT_TRUE(LineBreak(r.lines.found_end));
    } else {
        EXPECT_TRUE(r.source.version_in_index);
    }

    // The question's warnings: two different lines, ended as the row's
    // other lines are.
    ASSERT_NE(r.question.warning_same, nullptr);
    ASSERT_NE(r.question.warning_older, nullptr);
    EXPECT_STRNE(r.question.warning_same, r.question.warning_older);
    for (const char* warning : {r.question.warning_same, r.question.warning_older}) {
        EXPECT_EQ(std::string(warning).rfind("*** WARNING *** - Installed ", 0), 0u) << warning;
        EXPECT_NE(std::string(warning).find(r.names.name), std::string::npos) << warning;
    }

    // The stage.
    ASSERT_NE(r.stage.notice, nullptr);
    EXPECT_EQ(LineEnd(r.question.warning_same), r.lines.end);
    EXPECT_EQ(LineEnd(r.question.warning_older), r.lines.end);
    EXPECT_EQ(std::string(r.lines.adapter_end), r.lines.end);
    if (r.stage.flasher_switch != nullptr) {
        const std::string word = r.stage.flasher_switch;
        EXPECT_GE(word.size(), 2u);
        EXPECT_EQ(word[0], '-');
        EXPECT_EQ(word.find_first_of(" \t\n"), std::string::npos) << "one argument word";
        // A component that sets the override for later runs is itself
        // forced by it.
        EXPECT_EQ(r.stage.override_forces, r.question.sets_override);
    } else {
        // The management firmware command forces nothing.
        EXPECT_FALSE(r.stage.override_forces);
    }

    // The backup name's tail: the row's own tag, or the rows it names.
    if (r.backup.tail_from[0] == FIRMWARE_COMPONENTS) {
        ASSERT_NE(r.backup.tag, nullptr);
        EXPECT_TRUE(PlainName(std::string("x") + r.backup.tag));
        EXPECT_EQ(r.backup.tag[0], '.');
    } else {
        for (const FirmwareComponent from : r.backup.tail_from) {
            if (from == FIRMWARE_COMPONENTS) continue;
            EXPECT_NE(from, GetParam());
            EXPECT_NE(COMPONENTS[from].backup.tag, nullptr) << COMPONENTS[from].names.key;
            EXPECT_NE(COMPONENTS[from].info_bit, 0u) << COMPONENTS[from].names.key;
        }
    }
}

TEST_P(ComponentRowTest, ReplacedComponentsAreInstalledImagesOfOthers) {
    const ComponentRow& r = row();
    if (r.question.replaces[0] == FIRMWARE_COMPONENTS) {
        // Described by itself: it compares with what is installed of it.
        EXPECT_EQ(r.question.replaces_forced, 0u);
        return;
    }
    EXPECT_EQ(r.question.replaces[0], GetParam()) << "its own installed image comes first";
    uint32_t installed_bits = 0;
    for (const FirmwareComponent from : r.question.replaces)
        if (from != FIRMWARE_COMPONENTS) installed_bits |= COMPONENTS[from].installed_bit;
    EXPECT_EQ(r.question.replaces_forced & ~installed_bits, 0u);
    EXPECT_EQ(r.source.examined_when & ~installed_bits, 0u);
}

TEST_P(ComponentRowTest, FlashOrderHoldsTheRowOnceWhenItFlashes) {
    int seen = 0;
    for (const FirmwareComponent id : FLASH_ORDER) seen += id == GetParam();
    EXPECT_EQ(seen, Flashes(row()) ? 1 : 0) << row().names.key;
}

INSTANTIATE_TEST_SUITE_P(EveryRow, ComponentRowTest,
                         ::testing::Values(FIRMWARE_BOOT_CODE, FIRMWARE_PXE, FIRMWARE_CLP, FIRMWARE_ISCSI,
                                           FIRMWARE_IPMI, FIRMWARE_UMP),
                         [](const ::testing::TestParamInfo<FirmwareComponent>& info) {
                             return std::string(COMPONENTS[info.param].names.label);
                         });

TEST(ComponentTableTest, RowsShareNoNameNorBit) {
    std::set<std::string> keys, labels, names;
    std::set<uint32_t> installed_bits;
    uint32_t candidate_bits = 0;
    for (const ComponentRow& r : COMPONENTS) {
        EXPECT_TRUE(keys.insert(r.names.key).second) << r.names.key;
        EXPECT_TRUE(labels.insert(r.names.label).second) << r.names.label;
        EXPECT_TRUE(names.insert(r.names.name).second) << r.names.name;
        EXPECT_TRUE(installed_bits.insert(r.installed_bit).second) << r.names.key;
        if (!Flashes(r)) continue;
        EXPECT_EQ(candidate_bits & (r.selected_bit | r.info_bit), 0u) << r.names.key;
        candidate_bits |= r.selected_bit | r.info_bit;
        // The run's own bits are never a component's.
        EXPECT_EQ((r.selected_bit | r.info_bit) & CAND_RESTORE, 0u) << r.names.key;
        EXPECT_EQ(r.installed_bit & (INV_ANNOUNCED | INV_BC_FILE_FOUND | INV_BACKUP_SAVED), 0u) << r.names.key;
    }
    // The restore is named beside the components, with a bit of its own.
    EXPECT_EQ(keys.count(NVRAM_RESTORE.key), 0u);
    EXPECT_EQ(NVRAM_RESTORE.selected_bit, CAND_RESTORE);
}

TEST(ComponentTableTest, OneComponentIsFoundByListing) {
    // The selection ends at a quit there (SelectUpgradeImages): it must be
    // the first component asked about.
    int listed = 0;
    for (const ComponentRow& r : COMPONENTS) listed += Flashes(r) && r.source.index == nullptr;
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(COMPONENTS[FLASH_ORDER[0]].source.index, nullptr);
}

}  // namespace
}  // namespace telvar::test::run
