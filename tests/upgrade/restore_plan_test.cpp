// The restore's question tells the truth: after an upgrade whose boot code
// images carry boot code only, every backup the upgrade left is restored on
// its own, and the -c report after it is what the report before it and the
// question's lines said: the description, the components changed, removed
// and brought back, and the UMP firmware that stays. Nothing unsaid may
// change. The history's record of the restore says the same.

#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/upgrade/upgrade_machine.h"

namespace telvar::test::upgrade {

using namespace e2e;

namespace {

using Versions = std::map<std::string, std::string>;  // report label -> version

// The report's label of a component as the question names it.
std::string Label(const std::string& name) { return name == "Boot Code" ? "BC" : name; }

// What one question said, read from the lines in front of its prompt.
struct Said {
    std::string block;  // the lines and the prompt, for messages
    Versions before;    // versions the question says are installed
    Versions after;     // and what the restore leaves, for those it names
    std::vector<std::string> removed;
};

// Takes "NAME A to B" at the start of `text`; false when it is not there.
bool TakeChange(const std::string& text, Said& said) {
    const std::string::size_type to = text.find(" to ");
    if (to == std::string::npos) return false;
    const std::string left = text.substr(0, to);
    const std::string::size_type space = left.rfind(' ');
    if (space == std::string::npos) return false;
    const std::string label = Label(left.substr(0, space));
    std::string right = text.substr(to + 4);
    right = right.substr(0, right.find(' '));
    if (!right.empty() && right.back() == '.') right.pop_back();
    said.before[label] = left.substr(space + 1);
    said.after[label] = right;
    return true;
}

// "NAME V" up to `end`.
std::pair<std::string, std::string> NameAndVersion(const std::string& text) {
    const std::string::size_type space = text.rfind(' ');
    return {Label(text.substr(0, space)), text.substr(space + 1)};
}

Said ReadQuestion(const std::string& out, const std::string& backup) {
    Said said;
    const std::string::size_type start = out.find("Backup " + backup + ", saved ");
    if (start == std::string::npos) return said;
    const std::string::size_type prompt = out.find(" y/n/q (", start);
    const std::string::size_type end = out.find("):", prompt);
    said.block = out.substr(start, end + 2 - start);
    size_t at = 0;
    while (at < said.block.size()) {
        std::string::size_type eol = said.block.find('\n', at);
        if (eol == std::string::npos) eol = said.block.size();
        const std::string line = said.block.substr(at, eol - at);
        at = eol + 1;
        const std::string also = "The restore also changes ";
        const std::string removes = "*** WARNING *** - The restore removes ";
        const std::string brings = "The restore brings back ";
        const std::string ump = "UMP firmware is not kept in the NVRAM and cannot be restored: ";
        if (line.rfind("Restore ", 0) == 0) {
            // "Restore Boot Code A to B[ and NAME C to D] -  y/n/q (x):"
            const std::string description = line.substr(8, line.find(" -  y/n/q") - 8);
            const std::string::size_type and_at = description.find(" and ");
            EXPECT_TRUE(TakeChange(description.substr(0, and_at), said)) << line;
            if (and_at != std::string::npos) {
                EXPECT_TRUE(TakeChange(description.substr(and_at + 5), said)) << line;
            }
        } else if (line.rfind(also, 0) == 0) {
            EXPECT_TRUE(TakeChange(line.substr(also.size()), said)) << line;
        } else if (line.rfind(removes, 0) == 0) {
            const auto [label, version] = NameAndVersion(line.substr(removes.size(), line.find(", which") - removes.size()));
            said.before[label] = version;
            said.removed.push_back(label);
        } else if (line.rfind(brings, 0) == 0) {
            const auto [label, version] = NameAndVersion(line.substr(brings.size(), line.find(", which") - brings.size()));
            said.after[label] = version;
        } else if (line.rfind(ump, 0) == 0) {
            const auto [label, version] = NameAndVersion(line.substr(ump.size(), line.find(" stays.") - ump.size()));
            said.before[label] = version;
            said.after[label] = version;
        }
    }
    return said;
}

class RestorePlanTest : public UpgradeSandbox {
protected:
    void SetUp() override {
        UpgradeSandbox::SetUp();
        if (access((BinDir() + "/dravel").c_str(), X_OK) != 0) GTEST_SKIP() << "the stand-in flasher is not built";
    }

    // The adapter's versions in a -c report.
    Versions Report(const SimAdapter& a) {
        const RunResult report = Run({"-c"});
        EXPECT_EQ(report.exit_code, 0) << report.err;
        Versions versions;
        const std::string::size_type head = report.out.find(a.mac + " ");
        if (head == std::string::npos) return versions;
        const std::string rule(70, '-');
        std::string::size_type at = report.out.find(rule, head) + rule.size() + 1;
        const std::string::size_type end = report.out.find("\n\n", at);
        while (at < end) {
            const std::string::size_type eol = report.out.find('\n', at);
            const std::string line = report.out.substr(at, eol - at);
            at = eol + 1;
            const std::string::size_type label = line.find_first_not_of(' ');
            const std::string::size_type gap = line.find(' ', label);
            versions[line.substr(label, gap - label)] = line.substr(line.find_first_not_of(' ', gap));
        }
        return versions;
    }

    // The backups of `a`, in the order the restore offers them.
    std::vector<std::string> Backups(const SimAdapter& a) {
        const RunResult listing = RunProgram("/bin/ls", {kBackupDir});
        std::vector<std::string> names;
        std::string::size_type at = 0;
        while (at < listing.out.size()) {
            const std::string::size_type eol = listing.out.find('\n', at);
            const std::string name = listing.out.substr(at, eol - at);
            at = eol + 1;
            if (name.rfind(a.mac, 0) == 0) names.push_back(kBackupDir + name);
        }
        return names;
    }

    // Upgrades `a` with -y, then restores each backup on its own from the
    // NVRAM the upgrade left, and checks the report against the question.
    void RestoreEachBackup(const SimAdapter& a, const std::string& extra_backup_name = "") {
        ASSERT_EQ(Run({"-y"}).exit_code, 0);
        const std::string nvram_path = SimDir() + "/" + a.name + "/" + fixture::NVRAM_FILE;
        const fixture::Bytes upgraded = fixture::ReadBinaryFile(nvram_path);
        std::vector<std::string> backups = Backups(a);
        ASSERT_GE(backups.size(), 2u);
        if (!extra_backup_name.empty()) {
            // A name that says other versions than the content holds.
            WriteFile(kBackupDir + extra_backup_name, ReadFile(backups[0]), 0600);
            backups = Backups(a);
        }
        for (size_t i = 0; i < backups.size(); i++) {
            SCOPED_TRACE(backups[i]);
            fixture::WriteBinaryFile(nvram_path, upgraded);
            const Versions before = Report(a);
            std::string answers;
            for (size_t n = 0; n < i; n++) answers += "n\n";
            const RunResult restore = RunWithInput({"-p"}, answers + "y\n");
            ASSERT_EQ(restore.exit_code, 0) << restore.out << restore.err;
            const Said said = ReadQuestion(restore.out, backups[i]);
            ASSERT_FALSE(said.block.empty()) << restore.out;
            // What the question says is installed is installed.
            for (const auto& [label, version] : said.before) {
                EXPECT_EQ(before.count(label) ? before.at(label) : "(none)", version) << label << "\n" << said.block;
            }
            Versions expected = before;
            for (const std::string& label : said.removed) expected.erase(label);
            for (const auto& [label, version] : said.after) expected[label] = version;
            EXPECT_EQ(expected, Report(a)) << said.block;
            // The history's record of this restore names the backup and what it did.
            const std::string history = ReadFile("/var/opt/telvar/nicfwupg.history");
            const std::string::size_type record = history.rfind("\"component\":\"nvram\"");
            ASSERT_NE(record, std::string::npos) << history;
            const std::string line = history.substr(record, history.find('\n', record) - record);
            EXPECT_NE(line.find("\"image\":\"" + backups[i] + "\""), std::string::npos) << line;
            EXPECT_NE(line.find("\"image_saved\":\"20"), std::string::npos) << line;
            EXPECT_NE(line.find("\"image_holds\":\"boot_code "), std::string::npos) << line;
            EXPECT_NE(line.find("\"changes\":\"boot_code "), std::string::npos) << line;
        }
    }
};

// Boot code, PXE and IPMI: the second backup, taken between the boot code
// and PXE stages, holds the new boot code alone and removes PXE and IPMI;
// the first brings back the IPMI the upgrade had changed. A copy of the
// first under a name that says other versions is described by its content.
TEST_F(RestorePlanTest, PxeAndIpmiAdapterEachBackupDoesWhatItsQuestionSays) {
    SimAdapter jumper = MakeAdapter(Kind::Jumper);
    fixture::ConfSet(jumper.conf, "write_protect", "0");
    AddAdapter(jumper);
    AddBootCode(jumper, "jumper.bin", 3, 14);
    AddPxe(jumper, "pxe_jumper.bin", {12, 5, 0});
    AddIpmi(jumper, "ipmi_jumper.bin", "6.10");
    RestoreEachBackup(jumper, jumper.mac + ".bc9.9.p1.2.3.bin");
}

// iSCSI, called iSCSI, and UMP firmware, which no restore reaches.
TEST_F(RestorePlanTest, IscsiAndUmpAdapterEachBackupDoesWhatItsQuestionSays) {
    SimAdapter ump = MakeAdapter(Kind::Ump);
    ump.spec.entries = {fixture::RomEntry(fixture::RomKind::Iscsi, {2, 3, 4})};
    AddAdapter(ump);
    AddBootCode(ump, "ump.bin", 3, 20, {fixture::RomEntry(fixture::RomKind::Iscsi, {2, 3, 5})});
    AddUmp(ump, "ump_ump.bin", "UMP 1.5");
    RestoreEachBackup(ump);
    // After the last backup (the new boot code and iSCSI image), the first
    // is offered with its iSCSI image by name.
    const RunResult declined = RunWithInput({"-p"}, "n\nn\n");
    EXPECT_NE(declined.out.find("Restore Boot Code 3.20 to 3.18 and iSCSI 2.3.5 to 2.3.4 -  y/n/q (n):"),
              std::string::npos)
        << declined.out;
    EXPECT_NE(declined.out.find("UMP firmware is not kept in the NVRAM and cannot be restored: UMP 1.5 stays.\n"),
              std::string::npos)
        << declined.out;
    EXPECT_EQ(declined.out.find("PXE"), std::string::npos) << declined.out;
}

struct BackupCase {
    const char* name;
    std::vector<fixture::DirEntrySpec> installed;
    std::vector<fixture::DirEntrySpec> backup;
};

// A backup restored onto the adapter with the write-protect jumper, which is
// verified afterwards: the restore succeeds, verification finds what the
// backup holds, and the report shows what the question said, whatever
// option ROMs the backup holds beside each other and whatever its
// management text spells.
TEST_F(RestorePlanTest, WhatTheQuestionSaysIsWhatVerificationAndTheReportFind) {
    SimAdapter a = MakeAdapter(Kind::Jumper);
    fixture::ConfSet(a.conf, "write_protect", "0");
    using fixture::ManagementEntry;
    using fixture::RomEntry;
    using fixture::RomKind;
    const auto pxe = RomEntry(RomKind::Pxe, {12, 4, 7});
    const auto clp = RomEntry(RomKind::Clp, {1, 2, 3});
    const auto ipmi = ManagementEntry("ASFIPMI 6.05");
    const BackupCase cases[] = {
        {"byte for byte, PXE and CLP", {pxe, clp, ipmi}, {pxe, clp, ipmi}},
        {"PXE and CLP, older PXE", {pxe, clp, ipmi}, {RomEntry(RomKind::Pxe, {12, 3, 0}), clp, ipmi}},
        {"CLP before PXE", {pxe, ipmi}, {clp, RomEntry(RomKind::Pxe, {12, 3, 0}), ipmi}},
        {"PXE, iSCSI and CLP", {pxe, ipmi}, {pxe, RomEntry(RomKind::Iscsi, {2, 0, 0}), clp, ipmi}},
        {"IPMI text without a minor version", {pxe, ipmi}, {pxe, ManagementEntry("ASFIPMI 7")}},
        {"IPMI text without a version", {pxe, ipmi}, {pxe, ManagementEntry("ASFIPMI")}},
        {"IPMI version past the text field", {pxe, ipmi}, {pxe, ManagementEntry("ASFIPMI firmwar 9.99")}},
    };
    for (const BackupCase& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::RemoveTree(HostPath(kBackupDir));
        a.spec.entries = c.installed;
        AddAdapter(a);
        fixture::NvramSpec saved = a.spec;
        saved.entries = c.backup;
        const fixture::Bytes backup = fixture::BuildNvram(saved);
        const std::string path = std::string(kBackupDir) + a.mac + ".bc3.12.bin";
        WriteFile(path, std::string(backup.begin(), backup.end()), 0600);
        DateBackup(HostPath(path));
        const Versions before = Report(a);

        const RunResult restore = RunWithInput({"-p"}, "y\n");
        EXPECT_EQ(restore.exit_code, 0) << restore.out << restore.err;
        EXPECT_EQ(restore.out.find("failed"), std::string::npos) << restore.out;
        EXPECT_EQ(Nvram(a), backup);
        const Said said = ReadQuestion(restore.out, path);
        ASSERT_FALSE(said.block.empty()) << restore.out;
        Versions expected = before;
        for (const std::string& label : said.removed) expected.erase(label);
        for (const auto& [label, version] : said.after) expected[label] = version;
        EXPECT_EQ(expected, Report(a)) << said.block;
    }
}

}  // namespace
}  // namespace telvar::test::upgrade
