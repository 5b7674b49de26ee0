// telvar-nvram updates and the pending-update metric through the built
// binaries: what they list must be exactly what telvarnicfwupg -s then
// flashes, and listing it must leave no trace (no log, no flasher run).
#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/nvramlib_tool/json_reader.h"
#include "tests/upgrade/upgrade_machine.h"

namespace telvar::test::nvramlib_tool {
namespace {

using e2e::RunResult;
using upgrade::Kind;
using upgrade::MakeAdapter;
using upgrade::SimAdapter;

// (MAC, component, image)
using Flash = std::tuple<std::string, std::string, std::string>;

// Runs the built tools against two simulated adapters. Only eth0 has a UMP image, and each adapter
// has its own boot code and PXE images.
class UpdatesTest : public upgrade::UpgradeSandbox {
protected:
    // Ump (eth0): newer boot code and UMP, the same PXE. Old (eth1): older
    // boot code, newer PXE. A silent run flashes three images of the five.
    void SetUp() override {
        UpgradeSandbox::SetUp();
        AddAdapter(ump_);
        AddAdapter(old_);
        AddBootCode(ump_, "ump.bin", 3, 20);
        AddPxe(ump_, "pxe_ump.bin", {12, 4, 7});
        AddUmp(ump_, "ump_ump.bin", "UMP 1.5");
        AddBootCode(old_, "old.bin", 2, 4);
        AddPxe(old_, "pxe_old.bin", {8, 2, 0});
        // The recording flasher only records its arguments, so FlasherRuns() shows each upgrade a
        // run asked for.
        UseRecordingFlasher(0);
    }
    RunResult Tool(const std::vector<std::string>& args) {
        return RunProgram(e2e::BinDir() + "/telvar-nvram", args);
    }
    static Json Document(const RunResult& result) {
        Json json;
        std::string error;
        EXPECT_TRUE(ParseJson(result.out, &json, &error)) << error << "\n" << result.out;
        return json;
    }
    // What the flasher was asked to write, by the switch the stage uses.
    std::set<Flash> FlashedBySilentRun() {
        // A silent upgrade run is the path whose choices the updates listing must match.
        const RunResult run = Run({"-s"});
        EXPECT_EQ(0, run.exit_code) << ::testing::PrintToString(run);
        std::set<Flash> flashed;
        for (const std::vector<std::string>& words : FlasherRuns()) {
            // MAC upgrade [-F] SWITCH IMAGE BACKUP
            if (words.size() < 5 || words[1] != "upgrade") continue;
            // The switch is counted from the end because the optional -F shifts it. For example,
            // "MAC upgrade -F -bc IMG BAK" has 6 words, giving index 3, and without -F it has 5
            // words, giving index 2.
            const std::string& flasher_switch = words[words.size() - 3];
            // An unknown switch is kept as it is, so it shows up as a mismatch against the listed
            // components instead of being dropped.
            const std::string component = flasher_switch == "-bc"    ? "boot_code"
                                          : flasher_switch == "-ump" ? "ump"
                                          : flasher_switch == "-mba" ? "pxe"
                                                                     : flasher_switch;
            // A set makes the comparison ignore the order in which adapters and components were
            // flashed.
            flashed.insert({words[0], component, words[words.size() - 2]});
        }
        return flashed;
    }

    SimAdapter ump_ = MakeAdapter(Kind::Ump);
    SimAdapter old_ = MakeAdapter(Kind::Old);
};

TEST_F(UpdatesTest, ListsExactlyWhatASilentRunThenFlashesAndLeavesNoTrace) {
    const RunResult result = Tool({"updates", "--json"});
    ASSERT_EQ(0, result.exit_code) << ::testing::PrintToString(result);
    const Json json = Document(result);
    std::set<Flash> listed;
    std::vector<std::string> versions;
    // Each listed update becomes the same (MAC, component, image) triple that FlashedBySilentRun
    // builds from the flasher's arguments.
    for (const Json& adapter : json["adapters"].items) {
        EXPECT_TRUE(adapter["firmware_read"].boolean);
        for (const Json& update : adapter["updates"].items) {
            listed.insert({adapter["mac"].text, update["component"].text, update["image"].text});
            versions.push_back(update["component"].text + " " + update["installed"].text + " " +
                               update["available"].text + " " + update["description"].text);
        }
    }
    // The order here is adapter order, then update order within each adapter: eth0's boot code and
    // UMP, then eth1's PXE.
    EXPECT_EQ((std::vector<std::string>{"boot_code 3.18 3.20 Boot Code 3.18 to 3.20", "ump 1.4 1.5 UMP 1.4 to 1.5",
                                        "pxe 8.1.2 8.2.0 PXE 8.1.2 to 8.2.0"}),
              versions);
    // Nothing was flashed, logged or printed beside the document.
    EXPECT_TRUE(FlasherRuns().empty());
    EXPECT_FALSE(Exists(upgrade::kLogFile));
    EXPECT_EQ("", result.err);

    // This comes after the no-trace checks because the silent run itself flashes and may log.
    EXPECT_EQ(FlashedBySilentRun(), listed);
}

// A value as one text: members in their order, numbers as written.
std::string Canonical(const Json& value) {
    // Object is handled after the switch, so every other type returns from inside it. Strings are
    // not escaped and each item gets a trailing comma. The text is only good for comparing two
    // values, not as JSON.
    switch (value.type) {
        case Json::Type::Null:
            return "null";
        case Json::Type::Bool:
            return value.boolean ? "true" : "false";
        case Json::Type::Number:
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
    std::string text = "{";
    // Members are taken in stored order, so the same members in another order give a different
    // text.
    for (const auto& member : value.members) text += member.first + ":" + Canonical(member.second) + ",";
    return text + "}";
}

// The library's NVRAM reads in a statistics file, and the file emptied.
std::string TakeNvramReads(const std::string& stats) {
    const std::string text = e2e::ReadHostFile(stats);
    // Removing the file resets the counts, so the next tool run's reads are counted on their own.
    std::remove(stats.c_str());
    const size_t at = text.find("MivoReadFirmware ");
    // If the line has no newline, find returns npos and the length runs to the end of the text.
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

TEST_F(UpdatesTest, StatusIsTheReportWithEachAdaptersUpdatesFromOneReadOfEachNvram) {
    const std::string stats = EnableLibraryStats();
    const RunResult report = Tool({"report", "--json"});
    const std::string report_reads = TakeNvramReads(stats);
    const RunResult updates = Tool({"updates", "--json"});
    // The updates run's reads are discarded so they are not counted into the status run's reads.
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
    // Equal read lines show that the added update selection caused no extra NVRAM reads.
    EXPECT_EQ(report_reads, status_reads);

    const Json reported = Document(report), listed = Document(updates), both = Document(status);
    ASSERT_EQ(2u, both["adapters"].items.size());
    for (size_t i = 0; i < both["adapters"].items.size(); i++) {
        Json adapter = both["adapters"].items[i];
        // The updates must be the last member. Once they are popped, the remaining object must
        // match the report entry for the same adapter.
        ASSERT_EQ("updates", adapter.members.back().first);
        EXPECT_EQ(Canonical(listed["adapters"].items[i]["updates"]), Canonical(adapter.members.back().second));
        adapter.members.pop_back();
        EXPECT_EQ(Canonical(reported["adapters"].items[i]), Canonical(adapter));
    }
    EXPECT_TRUE(FlasherRuns().empty());
    EXPECT_FALSE(Exists(upgrade::kLogFile));

    // The text: the -c report, then the updates table.
    const RunResult text = Tool({"status"});
    EXPECT_EQ(0, text.exit_code);
    // The text form must be exactly the report text followed by the updates text.
    EXPECT_EQ(Tool({"report"}).out + Tool({"updates"}).out, text.out);
}

TEST_F(UpdatesTest, TheTableAndOneAdapterByItsMac) {
    const RunResult text = Tool({"updates", old_.mac});
    ASSERT_EQ(0, text.exit_code) << ::testing::PrintToString(text);
    // Naming one adapter's MAC limits the table to its single pending PXE update.
    EXPECT_EQ("MAC           INTERFACE   COMPONENT  INSTALLED   AVAILABLE   IMAGE\n" + old_.mac +
                  "  eth1        pxe        8.1.2       8.2.0       /opt/telvar/nic_fw/pxe/pxe_old.bin\n",
              text.out);

    const RunResult unknown = Tool({"updates", "--json", "00:1b:2c:3d:4e:ff"});
    EXPECT_EQ(1, unknown.exit_code);
    EXPECT_EQ("", unknown.out);
    // The error names the MAC in upper case without colons, whatever form it was given in.
    EXPECT_NE(std::string::npos, unknown.err.find("no supported adapter with MAC 001B2C3D4EFF")) << unknown.err;
    // An interface name instead of a MAC exits with 2, not the 1 given for a MAC that matches no
    // adapter.
    EXPECT_EQ(2, Tool({"updates", "eth0"}).exit_code);
}

TEST_F(UpdatesTest, NothingPendingIsSaidAndTheMetricsHaveNoSeries) {
    // Only images that are not newer: a silent run without -F refuses them.
    e2e::RemoveTree(HostPath("/opt/telvar/nic_fw/bootcode"));
    e2e::RemoveTree(HostPath("/opt/telvar/nic_fw/ump"));
    WriteFile("/opt/telvar/nic_fw/pxe/pxe.info", "");
    AddBootCode(ump_, "same.bin", 3, 18);
    const RunResult text = Tool({"updates"});
    EXPECT_EQ(0, text.exit_code) << ::testing::PrintToString(text);
    EXPECT_EQ("No update pending.\n", text.out);
    const RunResult metrics = Tool({"metrics"});
    EXPECT_EQ(0, metrics.exit_code);
    // The metric family is still declared when nothing is pending, but it has no series.
    EXPECT_NE(std::string::npos, metrics.out.find("# TYPE telvar_nic_update_pending gauge\n"));
    EXPECT_EQ(std::string::npos, metrics.out.find("telvar_nic_update_pending{"));
}

TEST_F(UpdatesTest, TheMetricsHaveASeriesPerPendingComponent) {
    const RunResult metrics = Tool({"metrics"});
    ASSERT_EQ(0, metrics.exit_code) << ::testing::PrintToString(metrics);
    const std::string labels_ump = "mac=\"" + ump_.mac + "\",interface=\"eth0\",pci_id=\"" + ump_.key + "\"";
    const std::string labels_old = "mac=\"" + old_.mac + "\",interface=\"eth1\",pci_id=\"" + old_.key + "\"";
    // Each pending component gives one series with value 1, labelled with its adapter and both
    // versions.
    for (const std::string& series :
         {"telvar_nic_update_pending{" + labels_ump + ",component=\"boot_code\",installed=\"3.18\",available=\"3.20\"} 1\n",
          "telvar_nic_update_pending{" + labels_ump + ",component=\"ump\",installed=\"1.4\",available=\"1.5\"} 1\n",
          "telvar_nic_update_pending{" + labels_old + ",component=\"pxe\",installed=\"8.1.2\",available=\"8.2.0\"} 1\n"})
        EXPECT_NE(std::string::npos, metrics.out.find(series)) << series << metrics.out;
    size_t count = 0;
    // The search restarts one past each hit, so every series line is counted once. Three means no
    // series beyond the three pending components.
    for (size_t at = metrics.out.find("telvar_nic_update_pending{"); at != std::string::npos;
         at = metrics.out.find("telvar_nic_update_pending{", at + 1))
        count++;
    EXPECT_EQ(3u, count);
    // Producing metrics, like listing, must not flash or log.
    EXPECT_TRUE(FlasherRuns().empty());
    EXPECT_FALSE(Exists(upgrade::kLogFile));
}

}  // namespace
}  // namespace telvar::test::nvramlib_tool
