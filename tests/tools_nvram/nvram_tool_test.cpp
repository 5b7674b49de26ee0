// telvar-nvram through its built binary on simulated machines: inspecting
// files of every kind (and broken ones), the report in both forms, and the
// commands on one adapter, checked against the simulated NVRAM itself.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "images/nvram_layout.h"
#include "run/version.h"
#include "tests/e2e/e2e_harness.h"
#include "sim/tool/nvram_builder.h"
#include "sim/tool/sim_machine.h"
#include "tests/tools_nvram/json_reader.h"

namespace telvar::test::nvramlib_tool {
namespace {

using fixture::Bytes;
using e2e::RunResult;
using nvramlib_tool::Json;
using Versions = std::map<std::string, std::string>;

// The tool's exit statuses as the tests expect them: 0 for success, 1 for a failed operation, 2
// for a wrong command line.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// The MAC of Spec() in twelve upper-case hex digits, the form in which the tool prints it in its
// documents.
constexpr char kMac[] = "001B2C3D4E01";
// Directory name of the single simulated adapter; Nvram() reads this adapter unless told
// otherwise.
constexpr char kAdapter[] = "eth0";

// Boot code 3.1, PXE 12.3.7 and IPMI "ASFIPMI 6.05" in a typed directory.
fixture::NvramSpec Spec() {
    // IpmiText("6.05") is later reported as version "6.5": the tool drops the leading zero of the
    // minor number.
    fixture::NvramSpec spec;
    spec.mac = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x01};
    spec.bc_major = 3;
    spec.bc_minor = 1;
    spec.entries = {fixture::RomEntry(fixture::RomKind::Pxe, {12, 3, 7}),
                    fixture::ManagementEntry(fixture::IpmiText("6.05"))};
    return spec;
}

// Turns bytes into a std::string so they can be compared with ReadFile results or handed to
// WriteFile.
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Reads a big-endian word, so the patch bytes 12 34 56 78 read back as 0x12345678.
uint32_t WordAt(const Bytes& bytes, uint32_t offset) { return LoadBE32(bytes.data() + offset); }

class NvramToolTest : public e2e::E2eSandbox {
protected:
    // An adapter of chip and asic family 2 on unbuffered flash, writable.
    void AddAdapter(const std::string& name, const fixture::NvramSpec& spec, const fixture::Conf& extra = {}) {
        // Entries in `extra` are set after the identity and flash entries. The restore and
        // write-failure tests call this again under the same name to give the adapter new NVRAM or
        // failure settings.
        fixture::Conf conf = fixture::IdentityConf(spec);
        fixture::ConfSet(conf, "description", "Server Adapter");
        for (const fixture::ConfEntry& e : fixture::FlashConf(2, 2, fixture::FlashKind::Unbuffered))
            fixture::ConfSet(conf, e.key, e.value);
        for (const fixture::ConfEntry& e : extra) fixture::ConfSet(conf, e.key, e.value);
        fixture::WriteSimAdapter(SimDir(), name, conf, fixture::BuildNvram(spec));
    }
    RunResult Tool(const std::vector<std::string>& args) {
        // Every command runs the built binary through the sandbox, so paths in args are sandbox
        // paths.
        return RunProgram(e2e::BinDir() + "/telvar-nvram", args);
    }
    // Writes a file into the sandbox's /tmp and returns its path there.
    std::string Put(const std::string& name, const Bytes& content) {
        // InspectJson always uses the same name. Each call replaces the previous file, and the
        // text-form checks then reuse /tmp/inspected.bin.
        const std::string path = "/tmp/" + name;
        WriteFile(path, Text(content));
        return path;
    }
    Bytes Nvram(const std::string& name = kAdapter) const {
        // Reads the simulated NVRAM file directly rather than through the tool, so writes can be
        // checked independently of what the tool reports.
        return fixture::ReadBinaryFile(SimDir() + "/" + name + "/" + fixture::NVRAM_FILE);
    }
    // The document on standard output; a test failure when it is not JSON.
    static Json Document(const RunResult& result) {
        Json json;
        std::string error;
        // EXPECT rather than ASSERT: on bad JSON the test goes on with a null Json, whose lookups
        // all yield the shared null, so the following checks fail too instead of crashing.
        EXPECT_TRUE(nvramlib_tool::ParseJson(result.out, &json, &error)) << error << "\n" << result.out;
        return json;
    }
    // The document of `inspect FILE --json` for bytes put into the sandbox.
    Json InspectJson(const Bytes& content, int expected_exit = kOk) {
        const RunResult result = Tool({"inspect", Put("inspected.bin", content), "--json"});
        // The exit status is checked before parsing, so a wrong status and a broken document are
        // both reported.
        EXPECT_EQ(expected_exit, result.exit_code) << ::testing::PrintToString(result);
        return Document(result);
    }
};

// ---- command line -----------------------------------------------------------

// The release, the same for the programs an administrator may ask; the
// word is no option of anything else (dravel takes no other options there).
TEST_F(NvramToolTest, ToolsTellTheirRelease) {
    // Each literal is copied into a std::string so that `program + " "` concatenates strings.
    for (const std::string program : {"telvar-nvram", "dravel", "mivo-sim"}) {
        SCOPED_TRACE(program);
        const RunResult result = RunProgram(e2e::BinDir() + "/" + program, {"--version"});
        EXPECT_EQ(kOk, result.exit_code);
        EXPECT_EQ(program + " " + TELVAR_VERSION + "\n", result.out);
        EXPECT_EQ("", result.err);
    }
    // Anywhere but alone, dravel's word is a wrong command line.
    EXPECT_EQ(kUsage, RunProgram(e2e::BinDir() + "/dravel", {kMac, "--version"}).exit_code);
}

// A copy of the program with no management library where its run path
// points: the commands that read files run, the others say what is missing.
TEST_F(NvramToolTest, InspectAndHistoryNeedNoLibrary) {
    // The copy keeps mode 0755 so it can run, but it sits under /tmp/nolib, where its run path
    // finds no management library.
    WriteFile("/tmp/nolib/bin/telvar-nvram", e2e::ReadHostFile(e2e::BinDir() + "/telvar-nvram"), 0755);
    // The sandbox starts a program by its path on the host.
    const std::string copy = HostPath("/tmp/nolib/bin/telvar-nvram");
    const std::string image = Put("image.bin", fixture::BuildNvram(Spec()));

    const RunResult inspect = RunProgram(copy, {"inspect", image});
    EXPECT_EQ(kOk, inspect.exit_code) << ::testing::PrintToString(inspect);
    EXPECT_NE(std::string::npos, inspect.out.find("12.3.7")) << inspect.out;
    const RunResult history = RunProgram(copy, {"history"});
    EXPECT_EQ(kOk, history.exit_code) << ::testing::PrintToString(history);
    // The refusal names the last word of the command line, so {kMac, "info"} expects
    // "telvar-nvram: info needs …". rfind(…, 0) == 0 tests that the error starts with that text.
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"report"}, {"metrics"}, {kMac, "info"}}) {
        SCOPED_TRACE(words[0]);
        const RunResult refused = RunProgram(copy, words);
        EXPECT_EQ(kFailed, refused.exit_code);
        EXPECT_EQ("", refused.out);
        EXPECT_EQ(0u, refused.err.rfind("telvar-nvram: " + words.back() +
                                            " needs the management library libmivo_x64.so.6, which cannot be "
                                            "loaded (",
                                        0))
            << refused.err;
    }
}

// Each line must exit 2, put the prefixed message and the usage on standard error, and print
// nothing on standard output.
TEST_F(NvramToolTest, WrongCommandLinesExitTwoWithTheUsage) {
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"bogus"},
        {"--frob"},
        {"inspect"},
        {"inspect", "a", "b"},
        {"report", "extra"},
        {kMac},
        {"001B2C3D4E0", "info"},           // 11 digits
        {"001B2C3D4E0G", "info"},          // not hex
        {"00:1B:2C:3D:4E-01", "info"},     // wrong separator
        {kMac, "info", "--json"},          // --json is for inspect and report
        {kMac, "flash"},
        {kMac, "save"},
        {kMac, "dump", "0x10", "8"},       // FIRST behind LAST
        {kMac, "dump", "2", "8"},          // not a word address
        {kMac, "dump", "0", "0x100000000"},  // more than 32 bits
        {kMac, "dump", "0", "-4"},
        {kMac, "dump", "0", "0x"},
        {kMac, "dump", "0", "12abc"},
        {kMac, "program", "32", "f.bin"},  // types are 0..31
        {kMac, "set-config", "4", "0x3"},  // 4 does not fit two bits
        {kMac, "set-config", "1", "0"},    // no bit selected
    };
    // A dump range must be word-aligned addresses with FIRST not after LAST, so "2" fails for
    // alignment and "0x10" "8" for order; "0x" and "12abc" fail as numbers.
    for (const auto& line : lines) {
        const RunResult result = Tool(line);
        const std::string shown = ::testing::PrintToString(line);
        EXPECT_EQ(kUsage, result.exit_code) << shown << ::testing::PrintToString(result);
        EXPECT_EQ(0u, result.err.find("telvar-nvram: ")) << shown << result.err;
        EXPECT_NE(std::string::npos, result.err.find("usage: telvar-nvram")) << shown;
        EXPECT_EQ("", result.out) << shown;
    }
}

// Asked for, the usage goes to standard output with status 0, unlike the wrong lines above, which
// print it on standard error with status 2.
TEST_F(NvramToolTest, HelpPrintsTheUsageAndSucceeds) {
    for (const char* word : {"-h", "--help"}) {
        const RunResult result = Tool({word});
        EXPECT_EQ(kOk, result.exit_code) << word;
        EXPECT_EQ(0u, result.out.find("usage: telvar-nvram inspect FILE [--json]")) << result.out;
        EXPECT_EQ("", result.err);
    }
}

TEST_F(NvramToolTest, AnAdapterIsFoundByItsMacInAnyCaseOrFormAndAnUnknownOneFails) {
    AddAdapter(kAdapter, Spec());
    // Lower case and colon-separated forms of the same MAC all select the adapter.
    for (const char* mac : {"001b2c3d4e01", "00:1B:2c:3D:4e:01"}) {
        const RunResult found = Tool({mac, "info"});
        EXPECT_EQ(kOk, found.exit_code) << mac << ::testing::PrintToString(found);
    }
    // A well-formed MAC that matches no adapter is a failure (status 1), not a usage error.
    const RunResult unknown = Tool({"001B2C3D4E02", "info"});
    EXPECT_EQ(kFailed, unknown.exit_code);
    EXPECT_EQ("telvar-nvram: no supported adapter with MAC 001B2C3D4E02\n", unknown.err);
}

// ---- inspect ----------------------------------------------------------------

Bytes Cut(Bytes bytes, size_t length) {
    // Called only with a length below the size, so it keeps the first `length` bytes.
    bytes.resize(length);
    return bytes;
}

// Keeps the MAC and the rest of Spec() and replaces only the boot-code version and the directory.
// With boot code 2.5 the CLP entry is expected under the "pxe" key, and with 3.0 under "clp".
fixture::NvramSpec WithEntries(uint8_t bc_major, uint8_t bc_minor, std::vector<fixture::DirEntrySpec> entries) {
    fixture::NvramSpec spec = Spec();
    spec.bc_major = bc_major;
    spec.bc_minor = bc_minor;
    spec.entries = std::move(entries);
    return spec;
}

struct InspectCase {
    const char* name;
    Bytes content;
    int exit_code;
    const char* kind;
    Versions versions;
    // Matched as a substring of any entry in the document's problems list; when null, no problem
    // text is checked.
    const char* problem;  // a text among the problems, or null
};

// One table of files, each with the exit, kind, versions and a problem text that `inspect --json`
// must report, and the text form must agree on the exit.
TEST_F(NvramToolTest, InspectTellsEveryKindOfFileAndRefusesBrokenOnes) {
    using fixture::RomKind;
    const Bytes whole = fixture::BuildNvram(Spec());
    fixture::NvramSpec bad_crc = Spec();
    bad_crc.mfg_crc = fixture::CrcMode::Corrupt;
    fixture::NvramSpec hostile = Spec();
    fixture::DirEntrySpec wild;
    // An entry typed PXE with every length bit set, starting 16 bytes below the top of the 32-bit
    // range. Appended after the two regular entries, it is entry 2 and must be reported as running
    // past the file.
    wild.code_len = (IMAGE_TYPE_PXE << CODE_LEN_TYPE_SHIFT) | CODE_LEN_WORDS_MASK;
    wild.code_start = 0xFFFFFFF0;
    hostile.entries.push_back(wild);
    Bytes garbage(200);
    // A fixed byte pattern, the same on every run, that matches no kind of image file.
    for (size_t i = 0; i < garbage.size(); i++) garbage[i] = static_cast<uint8_t>(i * 37 + 11);

    // "Cut inside the PXE image" keeps 0x320 = 800 bytes. The bootstrap ends at 512 and the boot
    // code runs 256 bytes after it, ending at 768, so boot code 3.1 is still read while the PXE
    // entry behind it is not.
    const std::vector<InspectCase> cases = {
        {"whole image", whole, kOk, "full_nvram_image", {{"boot_code", "3.1"}, {"pxe", "12.3.7"}, {"ipmi", "6.5"}},
         nullptr},
        {"old directory format", fixture::BuildNvram(WithEntries(2, 5, {fixture::RomEntry(RomKind::Clp, {1, 2, 3})})),
         kOk, "full_nvram_image", {{"boot_code", "2.5"}, {"pxe", "1.2.3"}}, nullptr},
        {"CLP and iSCSI", fixture::BuildNvram(WithEntries(3, 0, {fixture::RomEntry(RomKind::Clp, {1, 2, 3}),
                                                                  fixture::RomEntry(RomKind::Iscsi, {2, 0, 1})})),
         kOk, "full_nvram_image", {{"boot_code", "3.0"}, {"clp", "1.2.3"}, {"iscsi", "2.0.1"}}, nullptr},
        {"option ROM", fixture::PxeFile({12, 4, 0}), kOk, "option_rom", {{"pxe", "12.4.0"}}, nullptr},
        {"CLP option ROM", fixture::RomImage(RomKind::Clp, {1, 2, 4}), kOk, "option_rom", {{"clp", "1.2.4"}},
         nullptr},
        {"management file", fixture::ManagementFile("ASFIPMI 6.10"), kOk, "management_firmware", {{"ipmi", "6.10"}},
         nullptr},
        {"UMP file", fixture::UmpFile("UMP 5.03"), kOk, "ump_firmware", {{"ump", "5.3"}}, nullptr},
        {"segmented image", fixture::SegmentedImageFile(0x10000, {{0x10000, Bytes(64, 0x11)}, {}, {0x10100, Bytes(16, 0x22)}}),
         kOk, "segmented_image", {}, nullptr},
        {"bad manufacturing CRC", fixture::BuildNvram(bad_crc), kFailed, "full_nvram_image",
         {{"boot_code", "3.1"}, {"pxe", "12.3.7"}, {"ipmi", "6.5"}}, "bootstrap area: bad manufacturing CRC"},
        {"cut inside the bootstrap area", Cut(whole, 300), kFailed, "full_nvram_image", {},
         "the file ends inside the 512-byte bootstrap area"},
        {"cut before the fixed fields", Cut(whole, 100), kFailed, "full_nvram_image", {},
         "the file ends inside the bootstrap area's fixed fields"},
        {"cut inside the PXE image", Cut(whole, 0x320), kFailed, "full_nvram_image", {{"boot_code", "3.1"}},
         "directory entry 0 (PXE) runs past the end of the file"},
        {"entry far outside", fixture::BuildNvram(hostile), kFailed, "full_nvram_image",
         {{"boot_code", "3.1"}, {"pxe", "12.3.7"}, {"ipmi", "6.5"}}, "directory entry 2 (PXE) runs past"},
        {"option ROM cut before its version", fixture::PxeFile({12, 4, 0}, 0x40, 40), kFailed, "option_rom", {},
         "the version record lies outside the file"},
        {"segmented image cut", Cut(fixture::SegmentedImageFile(0x10000, {{0x10000, Bytes(64, 0x11)}}), 100), kFailed,
         "segmented_image", {}, "Text segment runs past the end of the file"},
        {"garbage", garbage, kFailed, "unknown", {}, "not a kind of image file"},
        {"empty file", Bytes(), kFailed, "unknown", {}, "not a kind of image file"},
    };
    for (const InspectCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Json json = InspectJson(c.content, c.exit_code);
        EXPECT_EQ(c.kind, json["kind"].text);
        // Numbers are kept as written, so the size is compared as decimal text.
        EXPECT_EQ(std::to_string(c.content.size()), json["size"].text);
        // "sound" must be true exactly when the tool exits 0.
        EXPECT_EQ(c.exit_code == kOk, json["sound"].boolean);
        EXPECT_EQ(c.versions, json["versions"].StringMembers());
        if (c.problem != nullptr) {
            bool named = false;
            for (const Json& problem : json["problems"].items)
                named = named || problem.text.find(c.problem) != std::string::npos;
            EXPECT_TRUE(named) << "no problem '" << c.problem << "'";
        }
        // The text form agrees on the outcome and names the kind.
        const RunResult text = Tool({"inspect", "/tmp/inspected.bin"});
        EXPECT_EQ(c.exit_code, text.exit_code) << ::testing::PrintToString(text);
        EXPECT_NE(std::string::npos, text.out.find("Kind:            ")) << text.out;
        if (c.exit_code != kOk) {
            EXPECT_EQ(0u, text.err.find("telvar-nvram: /tmp/inspected.bin: ")) << text.err;
        }
    }
}

TEST_F(NvramToolTest, InspectShowsTheBootstrapAreaAndTheDirectory) {
    fixture::NvramSpec spec = Spec();
    spec.boot.version_header = true;
    spec.boot.version_text = "BC v3.01";
    // The bytes 12 34 56 78 at MFG_CONFIG1 must come back as config_words.first "0x12345678".
    spec.patches.push_back({MFG_CONFIG1, {0x12, 0x34, 0x56, 0x78}});
    const Json json = InspectJson(fixture::BuildNvram(spec));
    EXPECT_TRUE(json["bootstrap"]["valid"].boolean);
    EXPECT_TRUE(json["bootstrap"]["manufacturing_crc_ok"].boolean);
    EXPECT_EQ(kMac, json["mac"].text);
    EXPECT_EQ("1E7A-16A0-1E7A-0001", json["pci_id"].text);
    EXPECT_EQ("BC v3.01", json["boot_code"]["version_text"].text);
    EXPECT_EQ("512", json["boot_code"]["offset"].text);
    EXPECT_EQ("256", json["boot_code"]["length"].text);
    EXPECT_EQ("0x12345678", json["config_words"]["first"].text);
    EXPECT_EQ("typed", json["directory_format"].text);
    const std::vector<Json>& entries = json["directory"].items;
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("PXE", entries[0]["type_name"].text);
    EXPECT_EQ("pxe", entries[0]["tag"].text);
    EXPECT_EQ("12.3.7", entries[0]["version"].text);
    EXPECT_EQ("Advanced Fw CPUB", entries[1]["type_name"].text);
    EXPECT_EQ("ASFIPMI 6.05", entries[1]["version_text"].text);
    const Bytes nvram = fixture::BuildNvram(spec);
    // A second build from the same spec gives the offset of the management entry's code, so the
    // builder must produce the same bytes each time.
    EXPECT_EQ(std::to_string(DirCodeStart(nvram.data(), 1)), entries[1]["offset"].text);
}

TEST_F(NvramToolTest, InspectJsonEscapesEveryByteOfAHostileVersionText) {
    std::string text = "ASFIPMI 6.05";
    // Six bytes are appended: quote, backslash, newline, 0x01, 0x7f and 0xff. The explicit length
    // keeps the string constructor from stopping early.
    text += std::string("\"\\\n\x01\x7f\xff", 6);
    const Json json = InspectJson(fixture::ManagementFile(text));
    // Equality after parsing shows that each of these bytes was escaped and decoded back to
    // itself, 0xff included.
    EXPECT_EQ(text, json["version_text"].text);
    const RunResult result = Tool({"inspect", "/tmp/inspected.bin", "--json"});
    // char is compared as signed here, so a raw 0xff would be negative and fail. Only printable
    // ASCII and line ends may appear in the document.
    for (char c : result.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << static_cast<int>(c);
}

// ---- report, save and the round trip ------------------------------------------

TEST_F(NvramToolTest, ReportJsonIsOneDocumentAndTheTextIsTheUtilitysReport) {
    AddAdapter(kAdapter, Spec());
    fixture::NvramSpec broken = Spec();
    broken.mac = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x02};
    // The second adapter differs in its last MAC byte and has a corrupt bootstrap CRC, so its
    // NVRAM is read as invalid.
    broken.bootstrap_crc = fixture::CrcMode::Corrupt;
    AddAdapter("eth1", broken);

    const RunResult result = Tool({"report", "--json"});
    ASSERT_EQ(kOk, result.exit_code) << ::testing::PrintToString(result);
    const Json json = Document(result);
    const std::vector<Json>& adapters = json["adapters"].items;
    // Adapters appear in the order eth0, eth1, so index 0 is the good one.
    ASSERT_EQ(2u, adapters.size());
    EXPECT_EQ(kMac, adapters[0]["mac"].text);
    EXPECT_EQ("1E7A-16A0-1E7A-0001", adapters[0]["pci_id"].text);
    EXPECT_EQ("Server Adapter", adapters[0]["description"].text);
    EXPECT_TRUE(adapters[0]["firmware_read"].boolean);
    EXPECT_EQ((Versions{{"boot_code", "3.1"}, {"pxe", "12.3.7"}, {"ipmi", "6.5"}}),
              adapters[0]["versions"].StringMembers());
    // The adapter whose NVRAM is not valid is listed without versions; what
    // the core says about it goes to standard error, not into the document.
    EXPECT_EQ("001B2C3D4E02", adapters[1]["mac"].text);
    EXPECT_FALSE(adapters[1]["firmware_read"].boolean);
    EXPECT_TRUE(adapters[1]["versions"].members.empty());
    EXPECT_NE(std::string::npos, result.err.find("Failed to get NVRAM information!")) << result.err;

    const RunResult text = Tool({"report"});
    EXPECT_EQ(kOk, text.exit_code);
    // The text report must be byte for byte the output of the sandbox's Run with -c.
    EXPECT_EQ(Run({"-c"}).out, text.out);
}

TEST_F(NvramToolTest, ReportWithoutAdaptersFailsWithNothingOnStandardOutput) {
    for (const std::vector<std::string>& line : {std::vector<std::string>{"report"}, {"report", "--json"}}) {
        const RunResult result = Tool(line);
        EXPECT_EQ(kFailed, result.exit_code);
        EXPECT_EQ("", result.out);
        // "telvar-nvram: " is 14 characters and "no supported adapter found" is 26, so the first
        // 40 characters hold the whole message and anything after it is ignored.
        EXPECT_EQ("telvar-nvram: no supported adapter found", result.err.substr(0, 40)) << result.err;
    }
}

TEST_F(NvramToolTest, ReportJsonOnATooOldLibraryFailsWithTheRefusalOnStandardError) {
    AddAdapter(kAdapter, Spec());
    // A library reporting 3.0.1, below the 3.0.2 named in the refusal; with --json nothing at all
    // may reach standard output.
    fixture::WriteLibraryConf(SimDir(), {{"version", "3.0.1"}});
    const RunResult result = Tool({"report", "--json"});
    EXPECT_EQ(kFailed, result.exit_code);
    EXPECT_EQ("", result.out);
    EXPECT_EQ("Unsupported MIVO version 3.0.1.\nExpect MIVO version 3.0.2 or later.\n"
              "telvar-nvram: the management library is not usable\n",
              result.err);
}

struct RoundTripCase {
    const char* name;
    fixture::NvramSpec spec;
    Versions versions;
};

TEST_F(NvramToolTest, SaveWritesExactlyTheNvramAndInspectReadsTheReportedVersions) {
    using fixture::RomKind;
    const std::vector<RoundTripCase> cases = {
        {"PXE and IPMI",
         WithEntries(3, 2, {fixture::RomEntry(RomKind::Pxe, {12, 3, 7}), fixture::ManagementEntry(fixture::IpmiText("7.12"))}),
         {{"boot_code", "3.2"}, {"pxe", "12.3.7"}, {"ipmi", "7.12"}}},
        {"iSCSI", WithEntries(2, 6, {fixture::RomEntry(RomKind::Iscsi, {4, 5, 6})}),
         {{"boot_code", "2.6"}, {"iscsi", "4.5.6"}}},
        {"old format", WithEntries(2, 1, {fixture::RomEntry(RomKind::Pxe, {9, 8, 7})}),
         {{"boot_code", "2.1"}, {"pxe", "9.8.7"}}},
    };
    // Each case rewrites the same adapter and saves to /tmp/backup-P.bin, /tmp/backup-i.bin or
    // /tmp/backup-o.bin, using the first letter of its name.
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.name);
        AddAdapter(kAdapter, c.spec);
        const std::string path = std::string("/tmp/backup-") + c.name[0] + ".bin";
        const RunResult save = Tool({kMac, "save", path});
        ASSERT_EQ(kOk, save.exit_code) << ::testing::PrintToString(save);
        // 0x00020000 is 131072 bytes, the 128 KiB NVRAM.
        EXPECT_EQ("Save complete! size=0x00020000\r\n", save.out);
        EXPECT_EQ(Text(Nvram()), ReadFile(path));
        struct stat status {};
        ASSERT_EQ(0, stat(HostPath(path).c_str(), &status));
        // A newly made backup must be readable by its owner only.
        EXPECT_EQ(0600u, status.st_mode & 0777);

        const RunResult inspect = Tool({"inspect", path, "--json"});
        ASSERT_EQ(kOk, inspect.exit_code) << ::testing::PrintToString(inspect);
        const RunResult report = Tool({"report", "--json"});
        ASSERT_EQ(kOk, report.exit_code);
        // The report's versions for the live adapter must equal what inspect reads from the saved
        // file, and both must equal the expected table.
        const Versions reported = Document(report)["adapters"].items.at(0)["versions"].StringMembers();
        EXPECT_EQ(reported, Document(inspect)["versions"].StringMembers());
        EXPECT_EQ(c.versions, reported);
    }
}

TEST_F(NvramToolTest, SaveOverALongerFileLeavesNoStaleBytes) {
    AddAdapter(kAdapter, Spec());
    // 200000 bytes is more than the 131072 saved, so any bytes left over from the old file would
    // show in the comparison.
    WriteFile("/tmp/backup.bin", std::string(200000, 'x'), 0600);
    const RunResult save = Tool({kMac, "save", "/tmp/backup.bin"});
    ASSERT_EQ(kOk, save.exit_code) << ::testing::PrintToString(save);
    EXPECT_EQ(Text(Nvram()), ReadFile("/tmp/backup.bin"));
}

// A file that cannot be made: the library's line, then the tool's, which
// says why as the system does.
TEST_F(NvramToolTest, ASaveThatCannotMakeItsFileSaysWhy) {
    AddAdapter(kAdapter, Spec());
    // Writing a file inside /tmp/folder makes it a directory, and its content must survive the
    // failed save.
    WriteFile("/tmp/folder/kept", "x");
    struct Case {
        const char* path;
        const char* reason;
    };
    // Both paths give library status 10; the tool adds the system's reason after the path.
    const Case cases[] = {
        {"/tmp/missing/backup.bin", "save failed (status 10): /tmp/missing/backup.bin: No such file or directory\n"},
        {"/tmp/folder", "save failed (status 10): /tmp/folder: Is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const RunResult save = Tool({kMac, "save", c.path});
        EXPECT_EQ(kFailed, save.exit_code);
        EXPECT_NE(std::string::npos, save.out.find(std::string("Failed to create file ") + c.path + "!")) << save.out;
        EXPECT_EQ(std::string("telvar-nvram: ") + c.reason, save.err);
    }
    EXPECT_EQ("x", ReadFile("/tmp/folder/kept"));
}

// A save onto a full disk, or that cannot read the NVRAM to its end, fails
// with one line and leaves neither a partial file nor a changed one: the
// file is written beside FILE and renamed over it only once whole. The full
// disk is a small tmpfs mounted inside the sandbox's own mount namespace.
TEST_F(NvramToolTest, ASaveThatFailsPartWayLeavesAnExistingFileAsItWasAndNoPartialFile) {
    // 128 KiB of NVRAM, more than the 96 KiB tmpfs used for the full-disk cases.
    AddAdapter(kAdapter, Spec());  // 128 KiB
    Keep(e2e::BinDir());
    const std::string tool = e2e::BinDir() + "/telvar-nvram";
    struct Case {
        const char* name;
        bool existing;
        const char* fault;  // MIVO_SIM_FAIL, or "" for the full disk
    };
    const Case cases[] = {
        {"full disk, no file before", false, ""},
        {"full disk over an existing file", true, ""},
        {"a read fails part-way over an existing file", true, "MivoReadFirmware@20=5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a fault set, the 1 MiB disk has room and only the failing read stops the save; with
        // an empty fault, the 96 KiB disk fills up first.
        const std::string size = *c.fault ? "1m" : "96k";
        // A failed mount exits 99, which the status check below catches. After the tool, the
        // script prints its status, lists the disk and prints the saved file's content followed by
        // a line end.
        const std::string script =
            "mkdir -p /tmp/disk && mount -t tmpfs -o size=" + size + " tvdisk /tmp/disk || exit 99\n" +
            (c.existing ? "printf earlier > /tmp/disk/saved.bin\n" : "") +
            "MIVO_SIM_FAIL='" + c.fault + "' '" + tool + "' " + kMac + " save /tmp/disk/saved.bin\n" +
            "echo \"exit $?\"\nls -A /tmp/disk\ncat /tmp/disk/saved.bin 2>/dev/null; echo\n";
        const RunResult run = RunProgram("/bin/sh", {"-c", script});
        ASSERT_EQ(kOk, run.exit_code) << ::testing::PrintToString(run);
        EXPECT_NE(std::string::npos, run.out.find("exit 1\n")) << run.out;
        const std::string listing = run.out.substr(run.out.find("exit 1\n") + 7);
        // With an existing file the listing is "saved.bin\n", then "earlier" and echo's "\n".
        // Without one, ls prints nothing and cat's error goes to /dev/null, leaving only "\n".
        EXPECT_EQ(c.existing ? "saved.bin\nearlier\n" : "\n", listing) << "no partial or temporary file";
        // One line of telvar-nvram on standard error.
        EXPECT_EQ(0u, run.err.find("telvar-nvram: save failed")) << run.err;
        // The first line end is the last character, so standard error holds exactly one line;
        // cat's error cannot add one because it goes to /dev/null.
        EXPECT_EQ(run.err.size() - 1, run.err.find('\n')) << run.err;
    }
}

// A link at FILE is replaced by the saved file, never followed, and a file
// saved over takes mode 0600.
TEST_F(NvramToolTest, SaveReplacesALinkAndMakesAnExistingFilePrivate) {
    AddAdapter(kAdapter, Spec());
    WriteFile("/tmp/other.bin", "not to be touched", 0644);
    // The link points at /tmp/other.bin by its host path, so following it would change that file.
    ASSERT_EQ(0, symlink(HostPath("/tmp/other.bin").c_str(), HostPath("/tmp/link.bin").c_str()));
    WriteFile("/tmp/open.bin", "readable by all", 0644);
    for (const char* path : {"/tmp/link.bin", "/tmp/open.bin"}) {
        SCOPED_TRACE(path);
        const RunResult save = Tool({kMac, "save", path});
        ASSERT_EQ(kOk, save.exit_code) << ::testing::PrintToString(save);
        struct stat status {};
        // lstat looks at the name itself, so a surviving link would show as a link, not as the
        // file it points to.
        ASSERT_EQ(0, lstat(HostPath(path).c_str(), &status));
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(0600u, status.st_mode & 0777);
        EXPECT_EQ(Text(Nvram()), ReadFile(path));
    }
    EXPECT_EQ("not to be touched", ReadFile("/tmp/other.bin"));
}

// inspect on what it cannot read says why on standard error and, with
// --json, in a document.
TEST_F(NvramToolTest, InspectOfAFileItCannotReadSaysWhyAlsoInJson) {
    // One byte over the 1 MiB limit named in the expected message.
    WriteFile("/tmp/large.bin", std::string(1024 * 1024 + 1, 'x'));
    ASSERT_EQ(0, mkfifo(HostPath("/tmp/pipe").c_str(), 0600));
    WriteFile("/tmp/dir/file", "x");
    struct Case {
        const char* path;
        const char* why;
    };
    const Case cases[] = {
        {"/tmp/large.bin", "larger than 1048576 bytes"},
        {"/tmp/pipe", "not a regular file"},
        {"/tmp/dir", "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {"/tmp/none.bin", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const RunResult text = Tool({"inspect", c.path});
        EXPECT_EQ(kFailed, text.exit_code);
        EXPECT_EQ("", text.out);
        EXPECT_EQ(std::string("telvar-nvram: cannot read ") + c.path + ": " + c.why + "\n", text.err);
        const RunResult json = Tool({"inspect", c.path, "--json"});
        EXPECT_EQ(kFailed, json.exit_code);
        const Json document = Document(json);
        // The type is checked as well, because a missing member would also read as a false
        // boolean.
        EXPECT_EQ(Json::Type::Bool, document["readable"].type);
        EXPECT_FALSE(document["readable"].boolean);
        EXPECT_FALSE(document["sound"].boolean);
        EXPECT_EQ(c.why, document["error"].text);
        EXPECT_EQ(text.err, json.err);
    }
}

// ---- program, set-config, dump, info ---------------------------------------------

TEST_F(NvramToolTest, ProgramReplacesThePxeImageWithTheLaidOutSegmentedFile) {
    AddAdapter(kAdapter, Spec());
    const Bytes before = Nvram();
    // A PXE 14.1.2 option ROM as the text segment, with 0x20 bytes of 0x5A as the data segment
    // 0x100 above it.
    const Bytes text = fixture::RomImage(fixture::RomKind::Pxe, {14, 1, 2}, fixture::DEFAULT_ROM_POINTER, 0x80);
    const Bytes data(0x20, 0x5A);
    const std::string file = Put("pxe.seg", fixture::SegmentedImageFile(0x10000, {{0x10000, text}, {}, {0x10100, data}}));

    const RunResult program = Tool({kMac, "program", "0", file});
    ASSERT_EQ(kOk, program.exit_code) << ::testing::PrintToString(program);

    const Json report = Document(Tool({"report", "--json"}));
    EXPECT_EQ("14.1.2", report["adapters"].items.at(0)["versions"]["pxe"].text);

    // The image: the text, filler up to the data, the data and the CRC.
    const Bytes nvram = Nvram();
    const Json inspect = InspectJson(nvram);
    const Json& entry = inspect["directory"].items.at(0);
    EXPECT_EQ("0", entry["type"].text);
    EXPECT_EQ("14.1.2", entry["version"].text);
    // 0x100 of text and filler, 0x20 of data and a 4-byte CRC: 0x124 = 292 bytes.
    EXPECT_EQ(std::to_string(0x100 + 0x20 + 4), entry["length"].text);
    const uint32_t offset = DirCodeStart(nvram.data(), 0);
    Bytes expected = text;
    // Filler bytes alternate 0xAA at even and 0x55 at odd offsets, counted from the image start,
    // up to the data at 0x100.
    for (size_t i = expected.size(); i < 0x100; i++) expected.push_back(i % 2 == 0 ? 0xAA : 0x55);
    expected.insert(expected.end(), data.begin(), data.end());
    uint8_t crc[4];
    // The CRC covers text, filler and data and is stored little-endian after them.
    StoreLE32(crc, NvramCrc32(expected.data(), static_cast<uint32_t>(expected.size())));
    expected.insert(expected.end(), crc, crc + 4);
    EXPECT_EQ(expected, Bytes(nvram.begin() + offset, nvram.begin() + offset + expected.size()));
    // The management image was left where it was.
    EXPECT_EQ(DirCodeStart(before.data(), 1), DirCodeStart(nvram.data(), 1));
}

TEST_F(NvramToolTest, ProgramRefusesAFileThatIsNoSegmentedImageAndWritesNothing) {
    AddAdapter(kAdapter, Spec());
    const Bytes before = Nvram();
    // A plain option ROM file rather than a segmented one: status 26, and the NVRAM must stay
    // unchanged.
    const RunResult program = Tool({kMac, "program", "0", Put("pxe.bin", fixture::PxeFile({14, 1, 2}))});
    EXPECT_EQ(kFailed, program.exit_code);
    EXPECT_NE(std::string::npos, program.out.find("invalid file format!")) << program.out;
    EXPECT_NE(std::string::npos, program.err.find("program failed (status 26)")) << program.err;
    EXPECT_EQ(before, Nvram());
}

TEST_F(NvramToolTest, AFailedNvramWriteFailsTheCommand) {
    const Bytes segmented = fixture::SegmentedImageFile(0x10000, {{0x10000, Bytes(0x40, 0x11)}});
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"program", {kMac, "program", "7", "/tmp/user.seg"}},
        {"set-config", {kMac, "set-config", "1", "0x1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Every MivoWriteFirmware call of this adapter fails with 5, which the tool reports as
        // status 18; the adapter is rebuilt for each case.
        AddAdapter(kAdapter, Spec(), {{"fail.MivoWriteFirmware", "5"}});
        Put("user.seg", segmented);
        const Bytes before = Nvram();
        const RunResult result = Tool(c.second);
        EXPECT_EQ(kFailed, result.exit_code) << ::testing::PrintToString(result);
        EXPECT_NE(std::string::npos, result.out.find("Failed to write NVRAM!\r\n")) << result.out;
        EXPECT_NE(std::string::npos, result.err.find("failed (status 18)")) << result.err;
        EXPECT_EQ(before, Nvram());
    }
}

// restore: one backup written back as the utility's restore writes it, read
// back, told in one document and in the history; a backup of another
// adapter or a failing flasher leave their marks too.
struct RestoreCase {
    const char* name;
    fixture::Conf extra;      // of the adapter restored
    // The backup is saved from an adapter with MAC ending 02, then the adapter is rebuilt with
    // kMac.
    bool other_adapter;       // the backup was saved from another MAC
    int exit_code;
    // Whether the NVRAM must end equal to the backup.
    bool back;
};

TEST_F(NvramToolTest, RestoreWritesTheBackupBackAndRecordsItAsARestoreRun) {
    const std::vector<RestoreCase> cases = {
        {"restored", {}, false, 0, true},
        {"another adapter's backup", {}, true, 2, false},
        {"the flasher fails", {{"fail.MivoWriteFirmware", "5"}}, false, 3, false},
    };
    for (const RestoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::NvramSpec saved = Spec();
        if (c.other_adapter) saved.mac[5] = 0x02;
        AddAdapter(kAdapter, saved);
        // The save is made by the MAC the adapter had at that moment.
        ASSERT_EQ(kOk, Tool({c.other_adapter ? "001B2C3D4E02" : kMac, "save", "/tmp/backup.bin"}).exit_code);
        // The adapter now carries newer boot code and no PXE.
        fixture::NvramSpec now = Spec();
        now.bc_minor = 4;
        now.entries = {fixture::ManagementEntry(fixture::IpmiText("6.05"))};
        AddAdapter(kAdapter, now, c.extra);
        // Emptying the history means the checks below see only this run's events.
        WriteFile("/var/opt/telvar/nicfwupg.history", "");
        const Bytes before = Nvram();

        const RunResult result = Tool({kMac, "restore", "/tmp/backup.bin", "--json"});
        EXPECT_EQ(c.exit_code, result.exit_code) << ::testing::PrintToString(result);
        const Json doc = Document(result);
        EXPECT_EQ(std::to_string(c.exit_code), doc["exit_code"].text);
        EXPECT_EQ(c.back, doc["back"].boolean);
        // A restored NVRAM equals the backup file; in every other case it must not have changed.
        EXPECT_EQ(c.back ? ReadFile("/tmp/backup.bin") : Text(before), Text(Nvram()));
        const std::string history = ReadFile("/var/opt/telvar/nicfwupg.history");
        EXPECT_NE(std::string::npos, history.find("\"event\":\"start\",\"mode\":\"restore\",\"command_line\":"
                                                  "\"telvar-nvram 001B2C3D4E01 restore /tmp/backup.bin --json\""))
            << history;
        EXPECT_NE(std::string::npos,
                  history.find("\"event\":\"end\",\"mode\":\"restore\",\"exit_code\":" + std::to_string(c.exit_code)))
            << history;
        if (c.other_adapter) {
            EXPECT_NE(std::string::npos, result.err.find("not saved from this adapter")) << result.err;
            // A backup of another adapter is refused before any flash event is written; the
            // version checks below do not apply to it.
            EXPECT_EQ(std::string::npos, history.find("\"event\":\"flash\"")) << history;
            continue;
        }
        EXPECT_EQ("boot_code 3.1, pxe 12.3.7, ipmi 6.5", doc["image_holds"].text);
        // The backup brings boot code 3.4 back to 3.1, restores the missing PXE 12.3.7 and keeps
        // IPMI 6.5.
        EXPECT_EQ("boot_code 3.4 to 3.1; brings back pxe 12.3.7; ipmi 6.5 to 6.5", doc["changes"].text);
        EXPECT_NE(std::string::npos, history.find("\"changes\":\"" + doc["changes"].text + "\"")) << history;
        EXPECT_NE(std::string::npos, ReadFile("/var/opt/telvar/nicfwupg.log").find("Restoring Boot Code 3.4 to 3.1"));
    }
}

struct ConfigCase {
    const char* feature_bits;
    const char* value;
    const char* mask;
    uint32_t word_offset;  // the word in use
    // Every case starts from 0x12345678 in both configuration words.
    uint32_t expected;     // its value afterwards, from 0x12345678
};

TEST_F(NvramToolTest, SetConfigChangesTheFieldAndKeepsTheManufacturingCrcValid) {
    // The value lands at the mask's lowest set bit: 0xA under 0x0F00 turns 0x56 into 0x5A, giving
    // 0x12345A78. Feature bits 0x4 move the change to MFG_CONFIG2.
    const std::vector<ConfigCase> cases = {
        {"0", "0xA", "0x0F00", MFG_CONFIG1, 0x12345A78},
        {"0", "1", "0x80000000", MFG_CONFIG1, 0x92345678},
        {"0", "0", "0x00000030", MFG_CONFIG1, 0x12345648},
        {"0x4", "0x3", "0x3", MFG_CONFIG2, 0x1234567B},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(std::string(c.value) + "/" + c.mask + " features " + c.feature_bits);
        fixture::NvramSpec spec = Spec();
        spec.patches.push_back({MFG_CONFIG1, {0x12, 0x34, 0x56, 0x78}});
        spec.patches.push_back({MFG_CONFIG2, {0x12, 0x34, 0x56, 0x78}});
        AddAdapter(kAdapter, spec, {{"feature_bits", c.feature_bits}});
        const Bytes before = Nvram();

        const RunResult result = Tool({kMac, "set-config", c.value, c.mask});
        ASSERT_EQ(kOk, result.exit_code) << ::testing::PrintToString(result);
        const Bytes after = Nvram();
        EXPECT_EQ(c.expected, WordAt(after, c.word_offset));
        const uint32_t other = c.word_offset == MFG_CONFIG1 ? MFG_CONFIG2 : MFG_CONFIG1;
        EXPECT_EQ(0x12345678u, WordAt(after, other));
        // Only the configuration word and the manufacturing CRC changed.
        for (uint32_t i = 0; i < after.size(); i++) {
            // Only the four bytes of the word in use and the four of MFG_CRC may differ.
            const bool may_change = (i >= c.word_offset && i < c.word_offset + 4) || (i >= MFG_CRC && i < MFG_CRC + 4);
            if (!may_change) {
                ASSERT_EQ(before[i], after[i]) << "byte " << i;
            }
        }
        const Json inspect = InspectJson(after);
        // A valid bootstrap shows that the manufacturing CRC was recomputed for the new word.
        EXPECT_TRUE(inspect["bootstrap"]["valid"].boolean);
        EXPECT_EQ(kOk, Tool({"report"}).exit_code);
    }
}

TEST_F(NvramToolTest, SetConfigThatChangesNothingWritesNothing) {
    fixture::NvramSpec spec = Spec();
    spec.patches.push_back({MFG_CONFIG1, {0x12, 0x34, 0x56, 0x78}});
    AddAdapter(kAdapter, spec);
    const Bytes before = Nvram();
    const std::string stats = EnableLibraryStats();
    // 0x12345678 & 0xF0 is 0x70, which already holds 7 at bit 4, so the word needs no change.
    const RunResult result = Tool({kMac, "set-config", "0x7", "0xF0"});
    ASSERT_EQ(kOk, result.exit_code) << ::testing::PrintToString(result);
    EXPECT_EQ(std::string::npos, result.out.find("Updating NVRAM")) << result.out;
    EXPECT_EQ(before, Nvram());
    // The library statistics must record no write call at all.
    EXPECT_EQ(std::string::npos, e2e::ReadHostFile(stats).find("MivoWriteFirmware"));
}

TEST_F(NvramToolTest, DumpPrintsTheWordsInTheLibrarysFormat) {
    AddAdapter(kAdapter, Spec());
    const Bytes nvram = Nvram();
    auto word = [&](uint32_t address) {
        char text[16];
        // Each word is a space and eight upper-case hex digits, nine characters in all.
        std::snprintf(text, sizeof text, " %08X", WordAt(nvram, address));
        return std::string(text);
    };
    // From 8 to 0x3C: two fillers, six words, then a whole second line.
    std::string expected = "000000:" + std::string(18, ' ');
    for (uint32_t a = 8; a < 0x20; a += 4) expected += word(a);
    expected += "\r\n000020:";
    for (uint32_t a = 0x20; a <= 0x3C; a += 4) expected += word(a);
    expected += "\r\n";
    const RunResult two_lines = Tool({kMac, "dump", "8", "0x3C"});
    EXPECT_EQ(kOk, two_lines.exit_code);
    EXPECT_EQ(expected, two_lines.out);

    const RunResult short_line = Tool({kMac, "dump", "8", "0x10"});
    // A range that fits in one line starts its label at FIRST itself, with no fillers.
    EXPECT_EQ("000008:" + word(8) + word(0xC) + word(0x10) + "\r\n", short_line.out);

    // 0x1FFFC is the last word of the 0x20000-byte NVRAM; the label is six lower-case hex digits.
    const RunResult last_word = Tool({kMac, "dump", "0x1FFFC", "0x1FFFC"});
    EXPECT_EQ(kOk, last_word.exit_code);
    EXPECT_EQ("01fffc:" + word(0x1FFFC) + "\r\n", last_word.out);

    // 0x20000 is one byte past the end, so the dump fails before printing anything.
    const RunResult beyond = Tool({kMac, "dump", "0x1FFFC", "0x20000"});
    EXPECT_EQ(kFailed, beyond.exit_code);
    EXPECT_EQ("", beyond.out);
    EXPECT_EQ("telvar-nvram: LAST 0x20000 lies beyond the NVRAM's 131072 bytes\n", beyond.err);
}

TEST_F(NvramToolTest, InfoDescribesTheNvramAndTheFlashDevice) {
    AddAdapter(kAdapter, Spec());
    const RunResult info = Tool({kMac, "info"});
    ASSERT_EQ(kOk, info.exit_code) << ::testing::PrintToString(info);
    // The flash is the unbuffered device of FlashConf, and 1 Mbit matches the 131072 bytes
    // reported.
    EXPECT_EQ("NVRAM size: 131072 bytes\n"
              "Current mode: New NVRAM Access, Auto\r\n"
              "device: Flash - SST (no buffer) - 1Mbit\r\n",
              info.out);
}

}  // namespace

}  // namespace telvar::test::nvramlib_tool
