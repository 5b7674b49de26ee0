// Writes the seed corpora of the fuzz targets, composed with the fixture
// builder: make_seeds <corpus-dir> fills <corpus-dir>/<target>/. The
// committed corpora were made with it; rerun it after a layout change.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "images/nvram_layout.h"
#include "sim/tool/nvram_builder.h"
#include "sim/tool/sim_machine.h"
#include "tests/fuzz/fuzz_support.h"
#include "upgrade/history_format.h"

namespace telvar::test::fuzz {
namespace {

using fixture::Bytes;

// The corpus root from argv[1]; main sets it before any seed function runs.
std::string g_root;

void Seed(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::string dir = g_root + "/" + target;
    std::filesystem::create_directories(dir);
    fixture::WriteBinaryFile(dir + "/" + name, bytes);
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The prefix bytes become the selector bytes a target reads first; for example, Prefixed({3 | 4},
// text) begins with the byte 7.
Bytes Prefixed(std::initializer_list<uint8_t> prefix, const Bytes& rest) {
    Bytes bytes(prefix);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

// NVRAM contents that reach the different parts of the scan.
std::vector<std::pair<std::string, fixture::NvramSpec>> NvramSpecs() {
    std::vector<std::pair<std::string, fixture::NvramSpec>> specs;
    fixture::NvramSpec plain = fuzz::SeedSpec();
    specs.emplace_back("plain", plain);

    fixture::NvramSpec full = fuzz::SeedSpec();
    full.boot.version_header = true;
    full.entries = {fixture::RomEntry(fixture::RomKind::Pxe, {8, 1, 4}),
                    fixture::ManagementEntry(fixture::IpmiText("6.05")),
                    fixture::RomEntry(fixture::RomKind::Clp, {2, 3, 1})};
    specs.emplace_back("pxe-ipmi-clp", full);

    fixture::NvramSpec iscsi = fuzz::SeedSpec();
    iscsi.entries = {fixture::RomEntry(fixture::RomKind::Iscsi, {1, 2, 3}), fixture::RawEntry(IMAGE_TYPE_FW_CFG, Bytes(64, 0x11))};
    iscsi.boot.extension_bytes = 16;
    specs.emplace_back("iscsi-extension", iscsi);

    // bad_crc, bad_mfg and paged are copies of full, so each differs from the pxe-ipmi-clp NVRAM
    // in one setting only.
    fixture::NvramSpec bad_crc = full;
    bad_crc.bootstrap_crc = fixture::CrcMode::Corrupt;
    specs.emplace_back("bad-bootstrap-crc", bad_crc);

    fixture::NvramSpec bad_mfg = full;
    bad_mfg.mfg_crc = fixture::CrcMode::BigEndian;
    specs.emplace_back("big-endian-mfg-crc", bad_mfg);

    fixture::NvramSpec paged = full;
    paged.boot.physical_offset = true;
    specs.emplace_back("page-address", paged);
    return specs;
}

void FileInfoSeeds() {
    // Only the plain and pxe-ipmi-clp NVRAMs become whole-file seeds here.
    for (const auto& [name, spec] : NvramSpecs())
        if (name == "plain" || name == "pxe-ipmi-clp") Seed("file_info", "full-" + name, fixture::BuildNvram(spec));
    Seed("file_info", "pxe", fixture::PxeFile({8, 1, 4}));
    Seed("file_info", "pxe-truncated", fixture::PxeFile({8, 1, 4}, fixture::DEFAULT_ROM_POINTER, 40));
    Seed("file_info", "ipmi", fixture::ManagementFile(fixture::IpmiText("6.05")));
    Seed("file_info", "ump", fixture::UmpFile("UMP 1.04"));
    Seed("file_info", "junk", Text("not a firmware file\n"));
}

void NvramReportSeeds() {
    const auto specs = NvramSpecs();
    // Every spec on the first adapter kinds, the full one on every kind.
    for (size_t preset = 0; preset < fuzz::ADAPTER_PRESET_COUNT; preset++) {
        for (const auto& [name, spec] : specs) {
            // Presets 0 to 2 get every spec, preset 0 without page-address, and the later presets
            // get only pxe-ipmi-clp: 5 + 6 + 6 + 5 × 1 = 22 seeds.
            if (preset > 2 && name != "pxe-ipmi-clp") continue;
            if (preset == 0 && name == "page-address") continue;
            // The first byte is the preset index itself; the target takes it modulo
            // ADAPTER_PRESET_COUNT, so every index maps to its own preset.
            Seed("nvram_report", std::string(fuzz::ADAPTER_PRESETS[preset].name) + "-" + name,
                 Prefixed({static_cast<uint8_t>(preset)}, fixture::BuildNvram(spec)));
        }
    }
}

// Whole NVRAMs for the read-back check: a plain and a full NVRAM on every
// adapter kind, at the part's size (a small EEPROM's content alone).
void ReadBackSeeds() {
    for (size_t preset = 0; preset < fuzz::ADAPTER_PRESET_COUNT; preset++) {
        const bool eeprom = fuzz::ADAPTER_PRESETS[preset].flash == fixture::FlashKind::Eeprom;
        // spec is taken by value, so the size set for EEPROM presets never changes the shared
        // list.
        for (auto [name, spec] : NvramSpecs()) {
            // Presets above 2 keep only pxe-ipmi-clp, and presets 0 to 2 keep plain and
            // page-address: 3 × 2 + 5 = 11 seeds.
            if (preset > 2 ? name != "pxe-ipmi-clp" : name != "plain" && name != "page-address") continue;
            // The read_back target aliases content shorter than ALIASED_EEPROM_SPAN, so the 8 KiB
            // plain seed gets aliased and the full-span seed is written as it stands.
            if (eeprom) spec.size = name == "plain" ? 8 * 1024 : fixture::ALIASED_EEPROM_SPAN;
            Seed("read_back", std::string(fuzz::ADAPTER_PRESETS[preset].name) + "-" + name,
                 Prefixed({static_cast<uint8_t>(preset)}, fixture::BuildNvram(spec)));
        }
    }
}

std::string AdapterKey(bool lower) {
    const fixture::NvramSpec spec = fuzz::SeedSpec();
    char key[32];
    // Four dash-joined fields of at least four hex digits, upper or lower case; the 32-byte buffer
    // holds the 19 characters of four-digit fields plus the terminator.
    std::snprintf(key, sizeof key, lower ? "%04x-%04x-%04x-%04x" : "%04X-%04X-%04X-%04X", spec.vendor_id,
                  spec.device_id, spec.subsys_vendor_id, spec.subsys_device_id);
    return key;
}

void IndexSeeds() {
    const std::string key = AdapterKey(false);
    const char* names[] = {"pxe", "ipmi", "ump", "clp"};
    // kind matches the target's INDEXED order through data[0] & 3, and its upper bits are zero, so
    // these seeds run in MODES[0], silent.
    for (uint8_t kind = 0; kind < 4; kind++) {
        // One line keyed to another adapter, one keyed in upper case, and one in lower case that
        // names a path leading out of the directory.
        std::string text = "1E7A-1111-1E7A-0001 other.bin\n" + key + " " + names[kind] + "-new.bin\n" +
                           AdapterKey(true) + " ../outside.bin\n";
        // The CLP index carries a version after each name, including a four-part version and a
        // non-numeric one.
        if (kind == 3)
            text = "1E7A-1111-1E7A-0001 other.lom 1.0.0\n" + key + " clp-new.lom 2.10.7\n" + AdapterKey(true) +
                   " clp-old.lom 0.9.1.5\n" + key + " clp-bad.lom 2.x.1\n";
        Seed("index", std::string(names[kind]) + ".info", Prefixed({kind}, Text(text)));
    }
    // The byte 7 gives 7 & 3 = 3, which is CLP, and (7 >> 2) & 3 = 1, which is MODES[1], silent
    // with force.
    Seed("index", "clp-forced.info", Prefixed({3 | 4}, Text(key + " a/b/clp.lom 9.9.9\n" + key + " c.lom 1.0.0\n")));
}

void ListingSeeds() {
    Seed("listing", "bootcode", Prefixed({0}, Text("bc-3.10.bin\nfull image.bin\nREADME\n")));
    Seed("listing", "restore", Prefixed({1}, Text("020000000001-3.0-8.1.4.bin\n")));
    // The first byte 2 selects boot code with debug. The 304-character name is at least
    // IMAGE_PATH_SIZE, going by the listing target's own check, and the second line holds only
    // whitespace and x.
    Seed("listing", "long-name", Prefixed({2}, Text(std::string(300, 'n') + ".bin\n\t  x\n")));
}

void SegmentedSeeds() {
    // The text segment opens with a version header pointing at its text.
    Bytes text(0x80, 0x7E);
    const uint8_t head[8] = {0x0C, 0, 0, 0, 0, 0, 0, 0};
    std::copy(head, head + 8, text.begin());
    // The word at offset 8 of the text segment is stored big-endian.
    StoreBE32(text.data() + 8, 0x10020);
    const std::string version = "FW v1.2";
    std::copy(version.begin(), version.end(), text.begin() + 0x20);
    // The version text is nul-terminated at 0x20; the rest of the 0x80 bytes stays 0x7E.
    text[0x20 + version.size()] = 0;
    const Bytes data(0x40, 0xDA);
    // The second byte picks the type with its low two bits, TARGET_SELECTOR_1 with 4 and the mark
    // with 8: {1, 0 | 4 | 8} gives preset 1, IMAGE_TYPE_FW_CPUA, selector 1 and mark 1.
    Seed("segmented", "text-data-eeprom",
         Prefixed({1, 0 | 4 | 8}, fixture::SegmentedImageFile(0x10000, {{0x10000, text}, {}, {0x10100, data}})));
    // {2, 1} gives the buffered preset, IMAGE_TYPE_FW_CPUB, target 2 and mark 0.
    Seed("segmented", "text-only-buffered", Prefixed({2, 1}, fixture::SegmentedImageFile(0x10000, {{0x10000, text}})));
    Seed("segmented", "three-segments-45",
         Prefixed({3, 2 | 8}, fixture::SegmentedImageFile(0x8000, {{0x8000, text}, {0x8100, data}, {0x8200, data}})));
}

void SimConfSeeds() {
    const std::string dir = fuzz::ScratchDir() + "/seed-conf";
    // Preset 4 carries a UMP version, so its conf includes asf_version.
    fixture::Conf conf = fuzz::PresetConf(fuzz::ADAPTER_PRESETS[4], false);
    // A value holding # and keys with dots and @ give the conf reader more than plain key=value
    // lines.
    fixture::ConfSet(conf, "description", "Gigabit # dual port");
    fixture::ConfSet(conf, "if_name", "eth0");
    fixture::ConfSet(conf, "fail.MivoReadFirmware@3", "0x21");
    fixture::WriteSimAdapter(dir, "eth0", conf, fixture::BuildNvram(fuzz::SeedSpec()));
    fixture::WriteLibraryConf(dir, {{"version", "3.0.2"}, {"fail.MivoGetNumPhyNic", "0"}});
    // The first byte 0 selects adapter.conf and 1 selects library.conf, as data[0] & 1 reads it.
    Seed("sim_conf", "adapter", Prefixed({0}, fixture::ReadBinaryFile(dir + "/eth0/" + fixture::ADAPTER_CONF_FILE)));
    Seed("sim_conf", "library", Prefixed({1}, fixture::ReadBinaryFile(dir + "/" + fixture::LIBRARY_CONF_FILE)));
    // Written by hand with a comment, a blank line, and spaces around one = but not the other.
    Seed("sim_conf", "comments", Prefixed({0}, Text("# a comment\n\n  mac = 020000000001\nvendor_id=0x1E7A\n")));
}

// A sound history written by the history's own writer (a run with a flash
// and texts of every kind of byte), and lines the reader passes over.
void HistorySeeds() {
    HistoryRecord start;
    start.time = "2026-12-13T20:02:11Z";
    start.run = "20261213T200211Z-4711";
    start.event = HISTORY_START;
    start.mode = "upgrade";
    // Bytes above 0x7F and embedded double quotes put escaping into the seed.
    start.command_line = "telvarnicfwupg -s \xC3\xB3 \xFF \"q\"";
    HistoryRecord flash = start;
    flash.event = HISTORY_FLASH;
    flash.mac = "001B2C3D4E01";
    flash.component = "pxe";
    flash.installed = "12.4.7";
    // A newline and a 0x01 control byte inside the path make the writer escape them, which the
    // history target checks by round trip.
    flash.image = std::string("/opt/telvar/nic_fw/pxe/\xF0\x9F\x98\x80\n\x01.bin");
    flash.status = 2;
    HistoryRecord end = start;
    end.event = HISTORY_END;
    end.exit_code = 3;
    // Each HistoryLine ends in one terminator character, which the history target strips before
    // reparsing, so the three records join as three lines.
    Seed("history", "run", Text(HistoryLine(start) + HistoryLine(flash) + HistoryLine(end)));
    // Lines of varied shape: a quoted exit_code ending in CRLF, an unknown event, a negative exit
    // code with an extra array member, and a surrogate pair followed by an unpaired low surrogate
    // on a last line with no newline.
    Seed("history", "damaged",
         Text(R"({"time":"t","run":"r","event":"end","mode":"upgrade","exit_code":"3"})" "\r\n"
              R"({"time":"t","run":"r","event":"later","mode":"upgrade"})" "\n"
              R"({"time":"t","run":"r","event":"end","mode":"upgrade","exit_code":-1,"x":[1]})" "\n"
              R"({"time":"t\ud83d\ude00\udcff","run":"r","event":"end","mode":"upgrade","exit_code":0})"));
}

}  // namespace
}  // namespace telvar::test::fuzz

using namespace telvar::test::fuzz;

int main(int argc, char** argv) {
    // Exactly one argument, the corpus root; any other count prints the usage and returns 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <corpus-dir>\n");
        return 2;
    }
    g_root = argv[1];
    FileInfoSeeds();
    NvramReportSeeds();
    ReadBackSeeds();
    IndexSeeds();
    ListingSeeds();
    SegmentedSeeds();
    // This seed writes its conf machine inside ScratchDir, which is removed when the process
    // exits.
    SimConfSeeds();
    HistorySeeds();
    return 0;
}
