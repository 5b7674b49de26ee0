// telvar-nvram updates and the pending-update metric through the built
// binaries: what they list must be exactly what telvarnicfwupg -s then
// flashes, and listing it must leave no trace (no log, no flasher run).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/tools_nvram/json_reader.h"
#include "tests/upgrade/upgrade_machine.h"

namespace telvar::test::nvramlib_tool {
namespace {

using e2e::RunResult;
using upgrade::Kind;
using upgrade::MakeAdapter;
using upgrade::SimAdapter;

// (MAC, component, image)
using Flash = std::tuple<std::string, std::string, std::string>;

class UpdatesTest : public upgrade::UpgradeSandbox {
protected:
    // Ump (eth0): newer boot code and UMP, the same PXE. Old (eth1): older
    // boot code, newer PXE. A silent run flashes three images of the five.
    void SetUp() override {
        // The sandbox's own setup runs before any adapter or image is added to it.
        UpgradeSandbox::SetUp();
        AddAdapter(ump_);
        AddAdapter(old_);
        // Boot code 3.20 against the 3.18 that ump_ reports is newer, so it is offered. The PXE
        // image below carries 12.4.7, the version already installed, so it is not offered.
        AddBootCode(ump_, "ump.bin", 3, 20);
        AddPxe(ump_, "pxe_ump.bin", {12, 4, 7});
        AddUmp(ump_, "ump_ump.bin", "UMP 1.5");
        // The UMP for ump_ and the PXE 8.2.0 for old_ (installed 8.1.2) are the other two images
        // offered. Old boot code 2.4 is not offered.
        AddBootCode(old_, "old.bin", 2, 4);
        AddPxe(old_, "pxe_old.bin", {8, 2, 0});
        // From here on, FlasherRuns() returns each flasher invocation as a list of words instead
        // of anything being written.
        UseRecordingFlasher(0);
    }
    // telvar-nvram is the listing tool; Run() drives the upgrade program whose silent run is
    // compared against it.
    RunResult Tool(const std::vector<std::string>& args) {
        return RunProgram(e2e::BinDir() + "/telvar-nvram", args);
    }
    // A parse failure is recorded as a non-fatal failure with the error and the raw output, and
    // the Json is returned as the parser left it, so the test goes on.
    static Json Document(const RunResult& result) {
        Json json;
        std::string error;
        EXPECT_TRUE(ParseJson(result.out, &json, &error)) << error << "\n" << result.out;
        return json;
    }
    // What the flasher was asked to write, by the switch the stage uses.
    std::set<Flash> FlashedBySilentRun() {
        // This is the only step in the fixture that invokes the flasher. Tests call it last, after
        // checking that listing left no trace.
        const RunResult run = Run({"-s"});
        EXPECT_EQ(0, run.exit_code) << ::testing::PrintToString(run);
        std::set<Flash> flashed;
        // Lines that are too short or are not upgrade commands are skipped. Only upgrade commands
        // name an image.
        for (const std::vector<std::string>& words : FlasherRuns()) {
            // MAC upgrade [-F] SWITCH IMAGE BACKUP
            if (words.size() < 5 || words[1] != "upgrade") continue;
            // The switch is counted from the end because an optional -F shifts it. Without -F,
            // five words give index 2 = 5-3. With -F, six words give index 3 = 6-3.
            const std::string& flasher_switch = words[words.size() - 3];
            // The flasher switches map to the component names that `updates --json` uses. An
            // unknown switch is kept as it stands, so it shows up as a mismatch in the set
            // comparison instead of being dropped.
            const std::string component = flasher_switch == "-bc"    ? "boot_code"
                                          : flasher_switch == "-ump" ? "ump"
                                          : flasher_switch == "-mba" ? "pxe"
                                                                     : flasher_switch;
            // The image is the word before the backup path. Being a set, a repeated flash of the
            // same image counts once.
            flashed.insert({words[0], component, words[words.size() - 2]});
        }
        return flashed;
    }

    // Each test gets its own adapter values. The tests read their MAC and key when building
    // expected output.
    SimAdapter ump_ = MakeAdapter(Kind::Ump);
    SimAdapter old_ = MakeAdapter(Kind::Old);
};

TEST_F(UpdatesTest, ListsExactlyWhatASilentRunThenFlashesAndLeavesNoTrace) {
    // The listing runs before any silent run, so the no-trace checks below see only what `updates`
    // did.
    const RunResult result = Tool({"updates", "--json"});
    ASSERT_EQ(0, result.exit_code) << ::testing::PrintToString(result);
    const Json json = Document(result);
    std::set<Flash> listed;
    std::vector<std::string> versions;
    // Every adapter must have had its firmware read. Otherwise its empty update list would say
    // nothing about what is pending.
    for (const Json& adapter : json["adapters"].items) {
        EXPECT_TRUE(adapter["firmware_read"].boolean);
        for (const Json& update : adapter["updates"].items) {
            // The (MAC, component, image) triples use the same shape FlashedBySilentRun builds, so
            // the two sets compare directly.
            listed.insert({adapter["mac"].text, update["component"].text, update["image"].text});
            // The vector keeps order, so the check below also fixes it: ump_'s boot code, then its
            // UMP, then old_'s PXE.
            versions.push_back(update["component"].text + " " + update["installed"].text + " " +
                               update["available"].text + " " + update["description"].text);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"boot_code 3.18 3.20 Boot Code 3.18 to 3.20", "ump 1.4 1.5 UMP 1.4 to 1.5",
                                        "pxe 8.1.2 8.2.0 PXE 8.1.2 to 8.2.0"}),
              versions);
    // Nothing was flashed, logged or printed beside the document.
    EXPECT_TRUE(FlasherRuns().empty());
    // The log and flasher checks must come before FlashedBySilentRun, which creates both.
    EXPECT_FALSE(Exists(upgrade::kLogFile));
    EXPECT_EQ("", result.err);

    // Set equality ignores order but catches any image listed and not flashed, or flashed and not
    // listed.
    EXPECT_EQ(FlashedBySilentRun(), listed);
}

// A value as one text: members in their order, numbers as written.
std::string Canonical(const Json& value) {
    // Object keys are written unquoted and every item gets a trailing comma. For example,
    // {"a":[1,true]} becomes {a:[1,true,],}. This is enough for equality checks, though it is not
    // valid JSON.
    switch (value.type) {
        case Json::Type::Null:
            return "null";
        case Json::Type::Bool:
            return value.boolean ? "true" : "false";
        case Json::Type::Number:
            // The number's source text is used, so 1 and 1.0 compare unequal.
            return value.text;
        case Json::Type::String:
            return "\"" + value.text + "\"";
        case Json::Type::Array: {
            std::string text = "[";
            for (const Json& item : value.items) text += Canonical(item) + ",";
            return text + "]";
        }
        case Json::Type::Object:
            break;
    }
    // The Object case breaks out of the switch to here. Any type value outside the listed cases is
    // also formatted as an object.
    std::string text = "{";
    // Members are walked in stored order, so two objects with the same members in a different
    // order give different texts.
    for (const auto& member : value.members) text += member.first + ":" + Canonical(member.second) + ",";
    return text + "}";
}

// The library's NVRAM reads in a statistics file, and the file emptied.
std::string TakeNvramReads(const std::string& stats) {
    // The statistics file holds what the library recorded since it was last removed.
    const std::string text = e2e::ReadHostFile(stats);
    // Removing the file makes the next tool run's reads counted on their own.
    std::remove(stats.c_str());
    const size_t at = text.find("MivoReadFirmware ");
    // If no newline follows, find yields npos and the length wraps to a huge count, so substr
    // takes the rest of the text. A file without the entry gives "".
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

TEST_F(UpdatesTest, StatusIsTheReportWithEachAdaptersUpdatesFromOneReadOfEachNvram) {
    // The returned path is where the library writes its statistics for each tool run from now on.
    const std::string stats = EnableLibraryStats();
    const RunResult report = Tool({"report", "--json"});
    const std::string report_reads = TakeNvramReads(stats);
    const RunResult updates = Tool({"updates", "--json"});
    // The reads of the `updates` run are discarded, so status_reads holds only the status run's
    // reads.
    std::remove(stats.c_str());
    const RunResult status = Tool({"status", "--json"});
    const std::string status_reads = TakeNvramReads(stats);
    ASSERT_EQ(0, status.exit_code) << ::testing::PrintToString(status);
    ASSERT_EQ(0, report.exit_code);
    ASSERT_EQ(0, updates.exit_code);
    EXPECT_EQ("", status.err);
    // The report reads what the installed versions need, once; the status
    // reads no more: the selection reads image files only.
    EXPECT_NE("", report_reads);
    // Equal lines mean status read each NVRAM no more than the report alone does.
    EXPECT_EQ(report_reads, status_reads);

    const Json reported = Document(report), listed = Document(updates), both = Document(status);
    ASSERT_EQ(2u, both["adapters"].items.size());
    for (size_t i = 0; i < both["adapters"].items.size(); i++) {
        // This is a copy, so the pop_back below leaves `both` intact for later indices.
        Json adapter = both["adapters"].items[i];
        // The updates must be the last member. Removing it must leave exactly the report's adapter
        // object.
        ASSERT_EQ("updates", adapter.members.back().first);
        // Index i is matched across three separate runs, which relies on every command listing
        // adapters in the same order.
        EXPECT_EQ(Canonical(listed["adapters"].items[i]["updates"]), Canonical(adapter.members.back().second));
        adapter.members.pop_back();
        EXPECT_EQ(Canonical(reported["adapters"].items[i]), Canonical(adapter));
    }
    EXPECT_TRUE(FlasherRuns().empty());
    EXPECT_FALSE(Exists(upgrade::kLogFile));

    // The text: the -c report, then the updates table.
    const RunResult text = Tool({"status"});
    EXPECT_EQ(0, text.exit_code);
    // The text form must be byte for byte the report output followed by the updates table.
    EXPECT_EQ(Tool({"report"}).out + Tool({"updates"}).out, text.out);
}

TEST_F(UpdatesTest, TheTableAndOneAdapterByItsMac) {
    // A MAC argument narrows the table to that adapter. Only old_'s PXE is pending for it.
    const RunResult text = Tool({"updates", old_.mac});
    ASSERT_EQ(0, text.exit_code) << ::testing::PrintToString(text);
    EXPECT_EQ("MAC           INTERFACE   COMPONENT  INSTALLED   AVAILABLE   IMAGE\n" + old_.mac +
                  "  eth1        pxe        8.1.2       8.2.0       /opt/telvar/nic_fw/pxe/pxe_old.bin\n",
              text.out);

    // This MAC matches neither adapter in the sandbox.
    const RunResult unknown = Tool({"updates", "--json", "00:1b:2c:3d:4e:ff"});
    EXPECT_EQ(1, unknown.exit_code);
    EXPECT_EQ("", unknown.out);
    // The message shows the MAC uppercased without colons, not as it was typed.
    EXPECT_NE(std::string::npos, unknown.err.find("no supported adapter with MAC 001B2C3D4EFF")) << unknown.err;
    // An interface name is not accepted in place of a MAC. Exit code 2 differs from the 1 given
    // for an unknown MAC.
    EXPECT_EQ(2, Tool({"updates", "eth0"}).exit_code);
}

// A CLP image takes the place of an installed iSCSI image: that image is
// named as the installed one, as the question names it.
TEST_F(UpdatesTest, NamesTheImageACLPImageReplaces) {
    // The copy keeps ump_'s identity, so adding it again gives that adapter one iSCSI 2.3.4 ROM in
    // place of its earlier entries. ump_ itself keeps its old spec.
    SimAdapter iscsi = ump_;
    iscsi.spec.entries = {fixture::RomEntry(fixture::RomKind::Iscsi, {2, 3, 4})};
    AddAdapter(iscsi);
    AddClp(ump_, "clp.bin", "2.4.0");
    const RunResult text = Tool({"updates", ump_.mac});
    ASSERT_EQ(0, text.exit_code) << ::testing::PrintToString(text);
    // The INSTALLED column is wider than its label here because it holds "iSCSI 2.3.4", not a bare
    // version.
    EXPECT_NE(std::string::npos,
              text.out.find("\n" + ump_.mac + "  eth0        clp        iSCSI 2.3.4  2.4.0       "
                            "/opt/telvar/nic_fw/clp/clp.bin\n"))
        << text.out;
    const RunResult json = Tool({"updates", "--json", ump_.mac});
    ASSERT_EQ(0, json.exit_code) << ::testing::PrintToString(json);
    const Json document = Document(json);
    std::vector<std::string> clp;
    // at(0) fails loudly if the MAC filter returned no adapter.
    for (const Json& update : document["adapters"].items.at(0)["updates"].items) {
        if (update["component"].text == "clp") clp.push_back(update["installed"].text + " / " + update["description"].text);
    }
    EXPECT_EQ(std::vector<std::string>{"iSCSI 2.3.4 / iSCSI 2.3.4 to CLP 2.4.0"}, clp);
}

TEST_F(UpdatesTest, NothingPendingIsSaidAndTheMetricsHaveNoSeries) {
    // Only images that are not newer: a silent run without -F refuses them.
    e2e::RemoveTree(HostPath("/opt/telvar/nic_fw/bootcode"));
    e2e::RemoveTree(HostPath("/opt/telvar/nic_fw/ump"));
    // An empty index lists no PXE image, so the two images added in SetUp are no longer offered.
    WriteFile("/opt/telvar/nic_fw/pxe/pxe.info", "");
    // 3.18 equals the installed boot code, so it is not newer and is not pending.
    AddBootCode(ump_, "same.bin", 3, 18);
    const RunResult text = Tool({"updates"});
    EXPECT_EQ(0, text.exit_code) << ::testing::PrintToString(text);
    EXPECT_EQ("No update pending.\n", text.out);
    const RunResult metrics = Tool({"metrics"});
    EXPECT_EQ(0, metrics.exit_code);
    // The metric's TYPE header is still written when no series follows it.
    EXPECT_NE(std::string::npos, metrics.out.find("# TYPE telvar_nic_update_pending gauge\n"));
    EXPECT_EQ(std::string::npos, metrics.out.find("telvar_nic_update_pending{"));
}

TEST_F(UpdatesTest, TheMetricsHaveASeriesPerPendingComponent) {
    const RunResult metrics = Tool({"metrics"});
    ASSERT_EQ(0, metrics.exit_code) << ::testing::PrintToString(metrics);
    // Labels are matched as one text, so their order (mac, interface, pci_id) is part of what is
    // checked.
    const std::string labels_ump = "mac=\"" + ump_.mac + "\",interface=\"eth0\",pci_id=\"" + ump_.key + "\"";
    const std::string labels_old = "mac=\"" + old_.mac + "\",interface=\"eth1\",pci_id=\"" + old_.key + "\"";
    for (const std::string& series :
         {"telvar_nic_update_pending{" + labels_ump + ",component=\"boot_code\",installed=\"3.18\",available=\"3.20\"} 1\n",
          "telvar_nic_update_pending{" + labels_ump + ",component=\"ump\",installed=\"1.4\",available=\"1.5\"} 1\n",
          "telvar_nic_update_pending{" + labels_old + ",component=\"pxe\",installed=\"8.1.2\",available=\"8.2.0\"} 1\n"})
        EXPECT_NE(std::string::npos, metrics.out.find(series)) << series << metrics.out;
    size_t count = 0;
    // Each search resumes one past the previous hit, so every occurrence is counted once. Three
    // means one series per pending component and no extras.
    for (size_t at = metrics.out.find("telvar_nic_update_pending{"); at != std::string::npos;
         at = metrics.out.find("telvar_nic_update_pending{", at + 1))
        count++;
    EXPECT_EQ(3u, count);
    EXPECT_TRUE(FlasherRuns().empty());
    EXPECT_FALSE(Exists(upgrade::kLogFile));
}

// The real stand-in flasher this time: what updates lists must be what a
// silent run flashes, and the flasher must take every image of it.
class OffersTest : public upgrade::UpgradeSandbox {
protected:
    void SetUp() override {
        UpgradeSandbox::SetUp();
        // Without an executable dravel binary in the build directory, these tests are skipped
        // instead of failing.
        if (access((e2e::BinDir() + "/dravel").c_str(), X_OK) != 0) GTEST_SKIP() << "the stand-in flasher is not built";
        // Real flashing runs take longer than the fixture's default allows.
        SetTimeoutSeconds(60);
    }
    // The descriptions `updates --json` lists, in order.
    std::vector<std::string> Listed() {
        // The order is each adapter's updates in turn, the same order the silent run's log is
        // compared in.
        const RunResult result = RunProgram(e2e::BinDir() + "/telvar-nvram", {"updates", "--json"});
        EXPECT_EQ(0, result.exit_code) << ::testing::PrintToString(result);
        Json json;
        std::string error;
        EXPECT_TRUE(ParseJson(result.out, &json, &error)) << error << "\n" << result.out;
        std::vector<std::string> listed;
        for (const Json& adapter : json["adapters"].items)
            for (const Json& update : adapter["updates"].items) listed.push_back(update["description"].text);
        return listed;
    }
    // The "Upgrading" lines of the last run's log.
    std::vector<std::string> Upgraded(const std::string& log) {
        std::vector<std::string> lines;
        // The leading newline anchors the match to the start of a line, so "Upgrading " in the
        // middle of a line is not taken.
        const std::string marker = "\nUpgrading ";
        for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
            const size_t start = at + marker.size();
            // When the last line has no newline, find gives npos and the wrapped length makes
            // substr take the rest.
            std::string line = log.substr(start, log.find('\n', start) - start);
            // A trailing carriage return is dropped so CRLF logs compare equal to the expected
            // descriptions.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }
    void Put(const std::string& path, const fixture::Bytes& bytes) {
        WriteFile(path, std::string(bytes.begin(), bytes.end()));
    }
};

// The trailing slash lets a file name or index name be appended directly.
constexpr char kPxe[] = "/opt/telvar/nic_fw/pxe/";
constexpr char kIpmi[] = "/opt/telvar/nic_fw/ipmi/";
constexpr char kUmp[] = "/opt/telvar/nic_fw/ump/";
constexpr char kClp[] = "/opt/telvar/nic_fw/clp/";

struct OfferCase {
    const char* name;
    // These are the ROM and management entries the adapter's NVRAM holds before the silent run.
    std::vector<fixture::DirEntrySpec> installed;
    // Boot code 3.20 with these images, when given.
    std::optional<std::vector<fixture::DirEntrySpec>> boot_code;
    // File name -> content, in each folder, and the index lines (the key is put in front).
    std::vector<std::pair<std::string, fixture::Bytes>> files;
    // The index lines per folder. An empty list still writes an empty index file.
    std::vector<std::string> pxe_index, ipmi_index, ump_index, clp_index;
    // These are the descriptions `updates --json` must list, in order. The same lines must appear
    // as "Upgrading" lines in the log, and an empty list means the silent run finds nothing to do.
    std::vector<std::string> listed;
};

// The UMP-capable adapter (boot code 3.18, UMP 1.4) with the option ROMs
// and management firmware of each case installed; PXE 12.4.7, CLP 3.0.0
// and IPMI 6.05 unless a case says otherwise.
TEST_F(OffersTest, EachOfferIsOneTheFlasherTakesAtTheVersionListed) {
    using fixture::ManagementEntry;
    using fixture::ManagementFile;
    using fixture::PxeFile;
    using fixture::RomEntry;
    using fixture::RomImage;
    using fixture::RomKind;
    const auto pxe = RomEntry(RomKind::Pxe, {12, 4, 7});
    const auto clp = RomEntry(RomKind::Clp, {3, 0, 0});
    const auto ipmi = ManagementEntry("ASFIPMI 6.05");
    upgrade::SimAdapter a = upgrade::MakeAdapter(upgrade::Kind::Ump);
    a.spec.bc_major = 3;
    a.spec.bc_minor = 18;
    // The copy holds the adapter's own identity with only PXE 13.0.0, and is built into a whole
    // NVRAM image that cases drop in folders meant for single components.
    fixture::NvramSpec whole = a.spec;
    whole.entries = {RomEntry(RomKind::Pxe, {13, 0, 0})};
    const fixture::Bytes whole_image = fixture::BuildNvram(whole);
    const fixture::Bytes zeros(4096, 0);
    // Each case's fields run in this order: name, installed entries, optional boot code entries,
    // files, then pxe, ipmi, ump and clp index lines, then the expected list. For example, the
    // CLP-beside-PXE case installs only PXE and IPMI, indexes clp.bin 2.0.0, and expects "PXE
    // 12.4.7 to CLP 2.0.0".
    const OfferCase cases[] = {
        {"a file of zeros after a boot code image that carries PXE 13.0.0: its version is not the image's",
         {pxe, ipmi}, std::vector{RomEntry(RomKind::Pxe, {13, 0, 0})}, {{"zeros.bin", zeros}},
         {"zeros.bin"}, {}, {}, {}, {"Boot Code 3.18 to 3.20"}},
        {"whole NVRAM images under pxe/, ipmi/ and clp/ are of the wrong kind",
         {pxe, clp, ipmi}, {}, {{"whole.bin", whole_image}}, {"whole.bin"}, {"whole.bin"}, {}, {"whole.bin 13.0.0"}, {}},
        {"an option ROM named in ipmi.info leaves the PXE version selected alone",
         {pxe, ipmi}, {}, {{"pxe.bin", PxeFile({12, 5, 0})}, {"pxe13.bin", PxeFile({13, 0, 0})}},
         {"pxe.bin"}, {"pxe13.bin"}, {}, {}, {"PXE 12.4.7 to 12.5.0"}},
        {"a CLP option ROM in pxe/, a PXE agent in clp/",
         {pxe, clp, ipmi}, {}, {{"clp.bin", RomImage(RomKind::Clp, {13, 0, 0})}, {"pxe.bin", PxeFile({13, 0, 0})}},
         {"clp.bin"}, {}, {}, {"pxe.bin 13.0.0"}, {}},
        {"PXE is compared with the installed PXE, not with CLP's version",
         {pxe, RomEntry(RomKind::Clp, {1, 2, 3}), ipmi}, {}, {{"pxe.bin", PxeFile({12, 3, 0})}},
         {"pxe.bin"}, {}, {}, {}, {}},
        {"CLP is compared with the installed CLP, not forced over it",
         {pxe, clp, ipmi}, {}, {{"clp.bin", RomImage(RomKind::Clp, {2, 0, 0})}}, {}, {}, {}, {"clp.bin 2.0.0"}, {}},
        {"CLP beside a PXE agent without CLP is added",
         {pxe, ipmi}, {}, {{"clp.bin", RomImage(RomKind::Clp, {2, 0, 0})}}, {}, {}, {}, {"clp.bin 2.0.0"},
         {"PXE 12.4.7 to CLP 2.0.0"}},
        {"a PXE that the boot code image brings in newer",
         {pxe, ipmi}, std::vector{RomEntry(RomKind::Pxe, {13, 0, 0}), ipmi}, {{"pxe.bin", PxeFile({12, 5, 0})}},
         {"pxe.bin"}, {}, {}, {}, {"Boot Code 3.18 to 3.20"}},
        {"a CLP line naming a missing file, or a file of another version",
         {pxe, clp, ipmi}, {}, {{"clp.bin", RomImage(RomKind::Clp, {3, 1, 0})}}, {}, {}, {},
         {"missing.bin 9.0.0", "clp.bin 9.0.0"}, {}},
        {"IPMI files the flasher refuses: another name, no minor, a version past the text field",
         {pxe, ipmi}, {},
         {{"other.bin", ManagementFile("IPMI 7.10")}, {"major.bin", ManagementFile("ASFIPMI 7")},
          {"long.bin", ManagementFile("ASFIPMI firmware 9.99")}},
         {}, {"other.bin", "major.bin", "long.bin"}, {}, {}, {}},
        {"UMP files the adapter would not report: too short, a version past the text field",
         {pxe, ipmi}, {}, {{"short.bin", fixture::UmpFile("1.5")}, {"long.bin", fixture::UmpFile("UMP firmware ver1.5")}},
         {}, {}, {"short.bin", "long.bin"}, {}, {}},
        {"every kind at once, each taken",
         {pxe, clp, ipmi}, std::vector{RomEntry(RomKind::Pxe, {12, 4, 8}), clp, ipmi},
         {{"pxe.bin", PxeFile({12, 5, 0})}, {"ipmi.bin", ManagementFile("ASFIPMI 6.10")},
          {"ump.bin", fixture::UmpFile("UMP 1.5")}, {"clp.bin", RomImage(RomKind::Clp, {3, 1, 0})}},
         {"pxe.bin"}, {"ipmi.bin"}, {"ump.bin"}, {"clp.bin 3.1.0"},
         {"Boot Code 3.18 to 3.20", "PXE 12.4.7 to 12.5.0", "IPMI 6.5 to 6.10", "UMP 1.4 to 1.5",
          "CLP 3.0.0 to 3.1.0"}},
    };
    for (const OfferCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The firmware tree and log are cleared so no file, index or log line of an earlier case
        // is seen.
        e2e::RemoveTree(HostPath("/opt/telvar/nic_fw"));
        e2e::RemoveTree(HostPath(upgrade::kLogFile));
        a.spec.entries = c.installed;
        fixture::ConfSet(a.conf, "asf_version", "1.4 UMP");
        // The earlier case's silent run may have rewritten the simulated adapter. Its state is
        // removed so AddAdapter starts from c.installed.
        e2e::RemoveTree(SimDir() + "/" + a.name);
        AddAdapter(a);
        if (c.boot_code) AddBootCode(a, "bc.bin", 3, 20, *c.boot_code);
        // Every file goes into all four folders, so only the index lines decide which folder's
        // copy is named.
        for (const char* folder : {kPxe, kIpmi, kUmp, kClp})
            for (const auto& [file, bytes] : c.files) Put(std::string(folder) + file, bytes);
        const std::pair<const char*, const std::vector<std::string>*> indexes[] = {
            {"pxe.info", &c.pxe_index}, {"ipmi.info", &c.ipmi_index}, {"ump.info", &c.ump_index},
            {"clp.info", &c.clp_index}};
        const char* folders[] = {kPxe, kIpmi, kUmp, kClp};
        for (size_t i = 0; i < 4; i++) {
            std::string text;
            // The adapter key is put in front of each index line.
            for (const std::string& line : *indexes[i].second) text += a.key + " " + line + "\n";
            WriteFile(std::string(folders[i]) + indexes[i].first, text);
        }
        // The boot code folder exists even in cases without boot code. mkdir failing because it
        // already exists is ignored.
        mkdir(HostPath(upgrade::kBootCodeDir).c_str(), 0755);

        EXPECT_EQ(Listed(), c.listed);
        const RunResult run = Run({"-s"});
        // An empty list means the silent run must end with 2. Any pending image means 0.
        EXPECT_EQ(run.exit_code, c.listed.empty() ? 2 : 0) << ::testing::PrintToString(run);
        // The log may be absent when nothing was upgraded, and is then taken as empty.
        const std::string log = Exists(upgrade::kLogFile) ? ReadFile(upgrade::kLogFile) : std::string();
        // Every listed offer must have been flashed, in the listed order, and nothing else.
        EXPECT_EQ(Upgraded(log), c.listed) << log;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        // What was flashed reads back as listed: nothing is offered again.
        EXPECT_EQ(Listed(), std::vector<std::string>{});
    }
}

// A named pipe or a device as an index file is refused as an image file
// would be: updates, metrics and a silent run end, and offer the rest.
TEST_F(OffersTest, IndexFilesThatAreNoRegularFilesHoldNothingUp) {
    // A fresh adapter per test, with PXE 12.5.0 against its installed 12.4.7 as the one real
    // offer.
    upgrade::SimAdapter a = upgrade::MakeAdapter(upgrade::Kind::Ump);
    AddAdapter(a);
    AddPxe(a, "pxe.bin", {12, 5, 0});
    // WriteFile lays down the path first. The file is then removed so mkfifo can create the pipe
    // in its place.
    WriteFile("/opt/telvar/nic_fw/ump/ump.info", "");
    ASSERT_EQ(unlink(HostPath("/opt/telvar/nic_fw/ump/ump.info").c_str()), 0);
    // A pipe with no writer would block a plain read, so a tool reading it as a file would hang.
    ASSERT_EQ(mkfifo(HostPath("/opt/telvar/nic_fw/ump/ump.info").c_str(), 0644), 0);
    WriteFile("/opt/telvar/nic_fw/clp/clp.info", "");
    ASSERT_EQ(unlink(HostPath("/opt/telvar/nic_fw/clp/clp.info").c_str()), 0);
    // /dev/zero never ends, so a tool reading it as a file would not stop.
    ASSERT_EQ(symlink("/dev/zero", HostPath("/opt/telvar/nic_fw/clp/clp.info").c_str()), 0);
    // A hang in any of the runs below is cut off after 30 seconds instead of stalling the suite.
    SetTimeoutSeconds(30);
    // The refused index files drop only their own components. The PXE offer is still listed.
    EXPECT_EQ(Listed(), std::vector<std::string>{"PXE 12.4.7 to 12.5.0"});
    const RunResult metrics = RunProgram(e2e::BinDir() + "/telvar-nvram", {"metrics"});
    EXPECT_EQ(metrics.exit_code, 0) << ::testing::PrintToString(metrics);
    EXPECT_NE(metrics.out.find("component=\"pxe\""), std::string::npos) << metrics.out;
    const RunResult run = Run({"-s"});
    EXPECT_EQ(run.exit_code, 0) << ::testing::PrintToString(run);
    // The silent run flashes the PXE offer despite the pipe and the device.
    EXPECT_EQ(Upgraded(ReadFile(upgrade::kLogFile)), std::vector<std::string>{"PXE 12.4.7 to 12.5.0"});
}

}  // namespace
}  // namespace telvar::test::nvramlib_tool
