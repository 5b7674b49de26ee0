// telvar-nvram metrics and history on simulated machines, read by the
// distribution's own Prometheus programs: promtool lints the exposition, a
// real node exporter serves it from its textfile directory and must agree
// with telvarnicfwupg -c, and never fails a scrape while the file is being
// rewritten. systemd-analyze verifies the units that run it.
#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/upgrade/upgrade_machine.h"

namespace telvar::test::metrics {

using namespace e2e;
using namespace upgrade;

namespace {

constexpr char kPromtool[] = "/usr/bin/promtool";
constexpr char kNodeExporter[] = "/usr/bin/prometheus-node-exporter";
constexpr char kSystemdAnalyze[] = "/usr/bin/systemd-analyze";
constexpr char kHistoryFile[] = "/var/opt/telvar/nicfwupg.history";
constexpr char kTextfileDir[] = "/tmp/textfile";

// A run that failed one PXE flash and ended at 2026-12-13T20:02:11Z, after a
// line that is no record.
const char kHistory[] =
    R"({"time":"2026-12-13T20:01:50Z","run":"20261213T200150Z-77","event":"start","mode":"upgrade","command_line":"telvarnicfwupg -y"})"
    "\n"
    R"({"time":"2026-12-13T20:01:58Z","run":"20261213T200150Z-77","event":"flash","mode":"upgrade","mac":"001B2C3D4E01","component":"boot_code","installed":"3.18","image_version":"3.20","image":"/opt/telvar/nic_fw/bootcode/ump.bin","sha256":"7f2c","backup":"/var/opt/telvar/nicfw_backup/001B2C3D4E01.bc3.18.bin","forced":false,"status":0})"
    "\n"
    "not a record\n"
    R"({"time":"2026-12-13T20:02:05Z","run":"20261213T200150Z-77","event":"flash","mode":"upgrade","mac":"001B2C3D4E02","component":"pxe","installed":"8.1.2","image_version":"8.2.0","image":"/opt/telvar/nic_fw/pxe/p.bin","sha256":"","backup":"","forced":true,"status":2})"
    "\n"
    R"({"time":"2026-12-13T20:02:11Z","run":"20261213T200150Z-77","event":"end","mode":"upgrade","exit_code":3})"
    "\n";
constexpr char kHistoryEndSeconds[] = "1797192131";

bool Installed(const char* program) { return access(program, X_OK) == 0; }

// Runs a program on the host, without a shell, to its end: its exit status,
// with its standard output and then its standard error in *output;
// `input`, when given, is its standard input.
int HostProgram(const std::vector<std::string>& argv, std::string* output, const std::string* input = nullptr) {
    support::Program program;
    program.argv = argv;
    program.input = input;
    program.timeout_seconds = 120;
    const support::ProgramResult result = support::RunProgramToEnd(program);
    *output += result.out + result.err;
    return result.exit_code;
}

// The names in a host directory, "." and ".." left out, sorted, one a line.
std::string HostListing(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (const struct dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    std::string listing;
    for (const std::string& name : names) listing += name + "\n";
    return listing;
}

// The value of `label` in a sample line such as name{a="x",b="y"} 1.
std::string Label(const std::string& line, const std::string& label) {
    const std::string key = label + "=\"";
    size_t at = line.find("{");
    while (at != std::string::npos) {
        at = line.find(key, at);
        if (at == std::string::npos) return "<none>";
        if (line[at - 1] == '{' || line[at - 1] == ',') break;
        at += key.size();
    }
    if (at == std::string::npos) return "<none>";
    const size_t start = at + key.size();
    return line.substr(start, line.find('"', start) - start);
}

std::vector<std::string> SamplesOf(const std::string& exposition, const std::string& name) {
    std::vector<std::string> samples;
    std::istringstream lines(exposition);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, name.size(), name) == 0 && (line[name.size()] == '{' || line[name.size()] == ' '))
            samples.push_back(line);
    }
    return samples;
}

// What -c lists, as "MAC PCI-ID component version" per installed image.
std::set<std::string> ReportedImages(const std::string& report, int* unread) {
    static const std::map<std::string, std::string> kComponents = {
        {"BC", "boot_code"}, {"PXE", "pxe"}, {"CLP", "clp"}, {"iSCSI", "iscsi"}, {"IPMI", "ipmi"}, {"UMP", "ump"}};
    static const std::regex kIdentity(R"(([0-9A-F ]{12}) ([0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}) .*)");
    static const std::regex kVersion(R"( +(BC|PXE|CLP|iSCSI|IPMI|UMP) +([0-9.]+))");
    std::set<std::string> images;
    std::string adapter;
    std::istringstream lines(report);
    std::string line;
    *unread = 0;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, kIdentity)) {
            // An adapter whose NVRAM could not be read has an empty record.
            const bool blank = match[1] == std::string(12, ' ');
            *unread += blank;
            adapter = blank ? "" : match[1].str() + " " + match[2].str();
        } else if (std::regex_match(line, match, kVersion) && !adapter.empty()) {
            images.insert(adapter + " " + kComponents.at(match[1]) + " " + match[2].str());
        }
    }
    return images;
}

// One HTTP/1.0 GET on the loopback address; the body, or empty.
std::string HttpGet(int port, const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string();
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[65536];
            ssize_t got;
            while ((got = read(fd, buffer, sizeof buffer)) > 0) response.append(buffer, static_cast<size_t>(got));
        }
    }
    close(fd);
    const size_t body = response.find("\r\n\r\n");
    if (response.compare(0, 12, "HTTP/1.0 200") != 0 && response.compare(0, 12, "HTTP/1.1 200") != 0) return "";
    return body == std::string::npos ? std::string() : response.substr(body + 4);
}

// A port on the loopback address that nothing listens on just now.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// prometheus-node-exporter with its textfile collector alone, on a loopback
// port, for as long as the object lives.
class NodeExporter {
public:
    explicit NodeExporter(const std::string& textfile_dir, const std::string& log) {
        // The port may be taken between the look and the start: try again.
        for (int attempt = 0; attempt < 5 && port_ < 0; attempt++) Start(textfile_dir, log, FreePort());
    }
    ~NodeExporter() { Stop(); }
    NodeExporter(const NodeExporter&) = delete;
    NodeExporter& operator=(const NodeExporter&) = delete;
    int port() const { return port_; }
    std::string Scrape() const { return HttpGet(port_, "/metrics"); }

private:
    void Start(const std::string& dir, const std::string& log, int port) {
        const std::string words[] = {kNodeExporter, "--collector.disable-defaults", "--collector.textfile",
                                     "--collector.textfile.directory=" + dir,
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port)};
        support::Program exporter;
        exporter.argv.assign(std::begin(words), std::end(words));
        pid_ = support::StartProgram(exporter, log);
        if (pid_ < 0) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            if (!HttpGet(port, "/metrics").empty()) {
                port_ = port;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Stop();
    }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int port_ = -1;
};

// An adapter of `kind` under another name and MAC with other images.
SimAdapter Variant(Kind kind, const std::string& name, uint8_t mac_last, std::vector<fixture::DirEntrySpec> entries,
                   const fixture::Conf& extra = {}) {
    SimAdapter a = MakeAdapter(kind);
    a.name = name;
    a.spec.mac[5] = mac_last;
    a.spec.entries = std::move(entries);
    a.mac = fixture::MacText(a.spec.mac);
    for (const fixture::ConfEntry& e : fixture::IdentityConf(a.spec)) fixture::ConfSet(a.conf, e.key, e.value);
    for (const fixture::ConfEntry& e : extra) fixture::ConfSet(a.conf, e.key, e.value);
    return a;
}

class Metrics : public UpgradeSandbox {
public:
    // Every kind of adapter: UMP-capable, old directory format, jumper with
    // IPMI, CLP, iSCSI, and one whose NVRAM cannot be read.
    void EveryKind() {
        for (Kind kind : {Kind::Ump, Kind::Old, Kind::Jumper}) AddAdapter(MakeAdapter(kind));
        AddAdapter(Variant(Kind::Jumper, "eth3", 0x04,
                           {fixture::RomEntry(fixture::RomKind::Clp, {1, 2, 3}),
                            fixture::ManagementEntry(fixture::IpmiText("6.05"))}));
        AddAdapter(Variant(Kind::Old, "eth4", 0x05, {fixture::RomEntry(fixture::RomKind::Iscsi, {2, 3, 4})}));
        AddAdapter(Variant(Kind::Ump, "eth5", 0x06, {}, {{"fail.MivoReadFirmware", "5"}}));
    }

protected:
    RunResult Tool(const std::vector<std::string>& args) { return RunProgram(BinDir() + "/telvar-nvram", args); }
    // The metrics written into the textfile directory, as the host sees it.
    std::string HostTextfileDir() { return HostPath(kTextfileDir); }
    void MakeTextfileDir() { WriteFile(std::string(kTextfileDir) + "/.keep", ""); }
    // promtool check metrics passes the exposition without a word.
    void ExpectPromtoolAccepts(const std::string& exposition) {
        std::string lint;
        EXPECT_EQ(HostProgram({kPromtool, "check", "metrics"}, &lint, &exposition), 0) << lint;
        EXPECT_EQ(lint, "");
    }
};

struct Machine {
    const char* name;
    void (*setup)(Metrics&);
    const char* adapters;    // the telvar_nic_adapters sample
    const char* library_up;  // the telvar_nic_management_library_up sample
};

void PrintTo(const Machine& machine, std::ostream* os) { *os << machine.name; }

const Machine kMachines[] = {
    {"EveryAdapterKind", [](Metrics& m) { m.EveryKind(); }, "6", "1"},
    {"NoAdapter", [](Metrics&) {}, "0", "1"},
    {"LibraryRefusesToStart",
     [](Metrics& m) {
         m.EveryKind();
         fixture::WriteLibraryConf(m.SimDir(), {{"fail.MivoInitializeEx", "5"}});
     },
     "0", "0"},
};

class PromtoolCheck : public Metrics, public ::testing::WithParamInterface<Machine> {};

TEST_P(PromtoolCheck, AcceptsTheMetrics) {
    if (!Installed(kPromtool)) GTEST_SKIP() << kPromtool << " is not installed (package prometheus)";
    GetParam().setup(*this);
    WriteFile(kHistoryFile, kHistory, 0600);
    const RunResult result = Tool({"metrics"});
    ASSERT_EQ(result.exit_code, 0) << result.err;

    ExpectPromtoolAccepts(result.out);
    EXPECT_EQ(SamplesOf(result.out, "telvar_nic_adapters"),
              std::vector<std::string>{std::string("telvar_nic_adapters ") + GetParam().adapters});
    EXPECT_EQ(SamplesOf(result.out, "telvar_nic_management_library_up"),
              std::vector<std::string>{std::string("telvar_nic_management_library_up ") + GetParam().library_up});
    // The history's last run and its flasher runs, the line that is no record passed over.
    EXPECT_EQ(SamplesOf(result.out, "telvar_nic_last_run_end_timestamp_seconds"),
              std::vector<std::string>{std::string("telvar_nic_last_run_end_timestamp_seconds ") + kHistoryEndSeconds});
    EXPECT_EQ(SamplesOf(result.out, "telvar_nic_last_run_exit_code"),
              std::vector<std::string>{"telvar_nic_last_run_exit_code 3"});
    const std::vector<std::string> flashes = SamplesOf(result.out, "telvar_nic_flashes_total");
    EXPECT_EQ(flashes.size(), 12u);  // six components, two results
    for (const std::string& sample : flashes) {
        const bool one = sample == R"(telvar_nic_flashes_total{component="boot_code",result="success"} 1)" ||
                         sample == R"(telvar_nic_flashes_total{component="pxe",result="failure"} 1)";
        EXPECT_EQ(sample.substr(sample.size() - 2), one ? " 1" : " 0") << sample;
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, PromtoolCheck, ::testing::ValuesIn(kMachines),
                         [](const ::testing::TestParamInfo<Machine>& info) { return std::string(info.param.name); });

TEST_F(Metrics, NodeExporterServesWhatTheReportShows) {
    if (!Installed(kNodeExporter)) GTEST_SKIP() << kNodeExporter << " is not installed (package prometheus-node-exporter)";
    EveryKind();
    MakeTextfileDir();
    const RunResult written = Tool({"metrics", "--textfile", kTextfileDir});
    ASSERT_EQ(written.exit_code, 0) << written.err;
    EXPECT_EQ(written.out, "");
    // Readable by the exporter's own user; nothing but the file is left.
    EXPECT_EQ(ReadHostFile(HostTextfileDir() + "/telvar_nic_firmware.prom").empty(), false);
    EXPECT_EQ(HostListing(HostTextfileDir()), ".keep\ntelvar_nic_firmware.prom\n");
    struct stat written_status = {};
    ASSERT_EQ(stat((HostTextfileDir() + "/telvar_nic_firmware.prom").c_str(), &written_status), 0);
    EXPECT_EQ(written_status.st_mode & 07777, 0644u);

    NodeExporter exporter(HostTextfileDir(), Root() + "/harness/node-exporter.log");
    ASSERT_GT(exporter.port(), 0) << ReadHostFile(Root() + "/harness/node-exporter.log");
    const std::string scraped = exporter.Scrape();
    ASSERT_EQ(SamplesOf(scraped, "node_textfile_scrape_error"), std::vector<std::string>{"node_textfile_scrape_error 0"})
        << scraped;

    const RunResult report = Run({"-c"});
    ASSERT_EQ(report.exit_code, 0) << report.err;
    int unread = 0;
    const std::set<std::string> reported = ReportedImages(report.out, &unread);
    EXPECT_EQ(reported.size(), 13u) << report.out;  // every image but the unread adapter's
    std::set<std::string> served;
    for (const std::string& sample : SamplesOf(scraped, "telvar_nic_firmware_info")) {
        EXPECT_EQ(sample.substr(sample.size() - 2), " 1") << sample;
        served.insert(Label(sample, "mac") + " " + Label(sample, "pci_id") + " " + Label(sample, "component") + " " +
                      Label(sample, "version"));
    }
    EXPECT_EQ(served, reported);
    EXPECT_EQ(unread, 1);
    int served_unread = 0;
    for (const std::string& sample : SamplesOf(scraped, "telvar_nic_firmware_read"))
        served_unread += sample.substr(sample.size() - 2) == " 0";
    EXPECT_EQ(served_unread, unread);
    EXPECT_EQ(SamplesOf(scraped, "telvar_nic_adapters"), std::vector<std::string>{"telvar_nic_adapters 6"});
}

TEST_F(Metrics, AScrapeDuringRewritesNeverFails) {
    if (!Installed(kNodeExporter)) GTEST_SKIP() << kNodeExporter << " is not installed (package prometheus-node-exporter)";
    EveryKind();
    WriteFile(kHistoryFile, kHistory, 0600);
    MakeTextfileDir();
    ASSERT_EQ(Tool({"metrics", "--textfile", kTextfileDir}).exit_code, 0);
    NodeExporter exporter(HostTextfileDir(), Root() + "/harness/node-exporter.log");
    ASSERT_GT(exporter.port(), 0) << ReadHostFile(Root() + "/harness/node-exporter.log");

    std::atomic<bool> writing{true};
    std::thread writer([this, &writing] {
        for (int i = 0; i < 25; i++) EXPECT_EQ(Tool({"metrics", "--textfile", kTextfileDir}).exit_code, 0);
        writing = false;
    });
    int scrapes = 0;
    while (writing) {
        const std::string scraped = exporter.Scrape();
        scrapes++;
        EXPECT_EQ(SamplesOf(scraped, "node_textfile_scrape_error"),
                  std::vector<std::string>{"node_textfile_scrape_error 0"});
        EXPECT_EQ(SamplesOf(scraped, "telvar_nic_adapters"), std::vector<std::string>{"telvar_nic_adapters 6"});
        EXPECT_EQ(SamplesOf(scraped, "telvar_nic_firmware_info").size(), 13u);
    }
    writer.join();
    EXPECT_GT(scrapes, 25);
    EXPECT_EQ(HostListing(HostTextfileDir()), ".keep\ntelvar_nic_firmware.prom\n");  // no temporary file left behind
}

TEST_F(Metrics, ATextfileDirectoryThatCannotBeWrittenFails) {
    const RunResult result = Tool({"metrics", "--textfile", "/tmp/missing"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("telvar-nvram: cannot create a file in /tmp/missing"), std::string::npos) << result.err;
}

TEST_F(Metrics, HistoryAsATableAsJsonAndForOneAdapter) {
    WriteFile(kHistoryFile, kHistory, 0600);
    const std::string warning =
        "telvar-nvram: warning: 1 line of /var/opt/telvar/nicfwupg.history is not a record and passed over\n";

    const RunResult table = Tool({"history"});
    EXPECT_EQ(table.exit_code, 0);
    EXPECT_EQ(table.err, warning);
    EXPECT_EQ(table.out,
              "TIME                  MODE     MAC           COMPONENT  INSTALLED   IMAGE       STATUS  IMAGE FILE\n"
              "2026-12-13T20:01:50Z  upgrade  run 20261213T200150Z-77 started: telvarnicfwupg -y\n"
              "2026-12-13T20:01:58Z  upgrade  001B2C3D4E01  boot_code  3.18        3.20             0  "
              "/opt/telvar/nic_fw/bootcode/ump.bin\n"
              "2026-12-13T20:02:05Z  upgrade  001B2C3D4E02  pxe        8.1.2       8.2.0            2  "
              "/opt/telvar/nic_fw/pxe/p.bin (forced)\n"
              "2026-12-13T20:02:11Z  upgrade  run 20261213T200150Z-77 ended: exit code 3\n");

    const RunResult one = Tool({"history", "--json", "00:1b:2c:3d:4e:02"});
    EXPECT_EQ(one.exit_code, 0);
    EXPECT_EQ(one.out,
              "{\n  \"records\": [\n    {\n      \"time\": \"2026-12-13T20:02:05Z\",\n"
              "      \"run\": \"20261213T200150Z-77\",\n      \"event\": \"flash\",\n      \"mode\": \"upgrade\",\n"
              "      \"mac\": \"001B2C3D4E02\",\n      \"component\": \"pxe\",\n      \"installed\": \"8.1.2\",\n"
              "      \"image_version\": \"8.2.0\",\n      \"image\": \"/opt/telvar/nic_fw/pxe/p.bin\",\n"
              "      \"sha256\": \"\",\n      \"backup\": \"\",\n      \"forced\": true,\n      \"status\": 2\n"
              "    }\n  ],\n  \"interrupted\": []\n}\n");

    const RunResult all = Tool({"history", "--json"});
    EXPECT_EQ(all.exit_code, 0);
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '{'), 5) << all.out;
    EXPECT_NE(all.out.find("\"command_line\": \"telvarnicfwupg -y\""), std::string::npos);
    EXPECT_NE(all.out.find("\"exit_code\": 3"), std::string::npos);

    const RunResult none = Tool({"history", "001B2C3D4E09"});
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out.find('\n'), none.out.size() - 1) << "the header alone: " << none.out;
}

// A restore's record tells the backup and what the restore changed, in
// both forms; a record without those members shows none.
TEST_F(Metrics, HistoryOfARestoreTellsWhatItChanged) {
    WriteFile(kHistoryFile,
              R"({"time":"2026-12-13T21:00:00Z","run":"r-1","event":"flash","mode":"restore","mac":"001B2C3D4E01",)"
              R"("component":"nvram","installed":"3.20","image_version":"3.18","image":"/var/b.bin","sha256":"",)"
              R"("backup":"","forced":false,"status":0,"image_saved":"2026-12-13T20:01:58Z",)"
              R"("image_holds":"boot_code 3.18, iscsi 2.3.4","changes":"boot_code 3.20 to 3.18; brings back iscsi )"
              R"(2.3.4; ump 1.5 stays"})"
              "\n"
              R"({"time":"2026-12-13T21:00:01Z","run":"r-1","event":"end","mode":"restore","exit_code":0})"
              "\n",
              0600);
    const RunResult table = Tool({"history"});
    EXPECT_EQ(table.exit_code, 0);
    EXPECT_EQ(table.out,
              "TIME                  MODE     MAC           COMPONENT  INSTALLED   IMAGE       STATUS  IMAGE FILE\n"
              "2026-12-13T21:00:00Z  restore  001B2C3D4E01  nvram      3.20        3.18             0  /var/b.bin\n"
              "                               saved 2026-12-13T20:01:58Z, holds boot_code 3.18, iscsi 2.3.4; "
              "boot_code 3.20 to 3.18; brings back iscsi 2.3.4; ump 1.5 stays\n"
              "2026-12-13T21:00:01Z  restore  run r-1 ended: exit code 0\n");
    const RunResult json = Tool({"history", "--json"});
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_NE(json.out.find("\"status\": 0,\n      \"image_saved\": \"2026-12-13T20:01:58Z\",\n"
                            "      \"image_holds\": \"boot_code 3.18, iscsi 2.3.4\",\n"
                            "      \"changes\": \"boot_code 3.20 to 3.18; brings back iscsi 2.3.4; ump 1.5 stays\"\n"),
              std::string::npos)
        << json.out;
}

// A run cut inside a PXE flash, and after it one whose process holds the
// run lock (this test): only the first is interrupted, in the table, the
// JSON document, one adapter's history and the metrics; once the lock is
// free, the second is too.
TEST_F(Metrics, AnInterruptedRunAndNotTheOneGoingOn) {
    const std::string going_on = "20261213T210000Z-" + std::to_string(getpid());
    WriteFile(kHistoryFile,
              std::string(kHistory) +
                  R"({"time":"2026-12-13T20:10:00Z","run":"20261213T201000Z-78","event":"start","mode":"upgrade","command_line":"telvarnicfwupg -s"})"
                  "\n"
                  R"({"time":"2026-12-13T20:10:04Z","run":"20261213T201000Z-78","event":"flash_start","mode":"upgrade","mac":"001B2C3D4E02","component":"pxe","image":"/opt/telvar/nic_fw/pxe/p.bin","backup":"/var/opt/telvar/nicfw_backup/001B2C3D4E02.bc2.6.p8.1.2.bin"})"
                  "\n"
                  R"({"time":"2026-12-13T21:00:00Z","run":")" + going_on +
                  R"(","event":"start","mode":"restore","command_line":"telvarnicfwupg -p"})"
                  "\n",
              0600);
    WriteFile("/run/telvar/telvarnicfwupg.lock", std::to_string(getpid()) + "\n", 0600);
    const int lock = open(HostPath("/run/telvar/telvarnicfwupg.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);

    const std::string row =
        "2026-12-13T20:10:04Z  upgrade  run 20261213T201000Z-78 interrupted: the flasher run for pxe on MAC "
        "001B2C3D4E02 with /opt/telvar/nic_fw/pxe/p.bin had started, backup "
        "/var/opt/telvar/nicfw_backup/001B2C3D4E02.bc2.6.p8.1.2.bin\n";
    const RunResult table = Tool({"history"});
    EXPECT_EQ(table.exit_code, 0);
    EXPECT_EQ(table.out.substr(table.out.size() - row.size()), row) << table.out;
    EXPECT_EQ(table.out.find("interrupted"), table.out.find(row) + row.find("interrupted")) << table.out;
    EXPECT_EQ(table.out.find("flash_start"), std::string::npos) << table.out;
    EXPECT_NE(Tool({"history", "001B2C3D4E02"}).out.find(row), std::string::npos);
    EXPECT_EQ(Tool({"history", "001B2C3D4E01"}).out.find("interrupted"), std::string::npos);

    const RunResult json = Tool({"history", "--json"});
    const size_t interrupted = json.out.find("\"interrupted\": [");
    ASSERT_NE(interrupted, std::string::npos) << json.out;
    const std::string tail = json.out.substr(interrupted);
    EXPECT_NE(tail.find("\"run\": \"20261213T201000Z-78\",\n      \"mode\": \"upgrade\",\n"
                        "      \"first_time\": \"2026-12-13T20:10:00Z\",\n      \"last_time\": \"2026-12-13T20:10:04Z\",\n"
                        "      \"flash\": {"),
              std::string::npos)
        << tail;
    EXPECT_NE(tail.find("\"component\": \"pxe\""), std::string::npos) << tail;
    EXPECT_EQ(tail.find(going_on), std::string::npos) << tail;

    const RunResult metrics = Tool({"metrics"});
    EXPECT_EQ(SamplesOf(metrics.out, "telvar_nic_interrupted_runs"),
              std::vector<std::string>{"telvar_nic_interrupted_runs 1"});
    EXPECT_EQ(SamplesOf(metrics.out, "telvar_nic_interrupted_flash"),
              std::vector<std::string>{
                  R"(telvar_nic_interrupted_flash{run="20261213T201000Z-78",mac="001B2C3D4E02",component="pxe"} 1)"});

    // The process that held the lock is gone: its run was cut short too.
    close(lock);
    EXPECT_EQ(SamplesOf(Tool({"metrics"}).out, "telvar_nic_interrupted_runs"),
              std::vector<std::string>{"telvar_nic_interrupted_runs 2"});
    const RunResult after = Tool({"history"});
    EXPECT_NE(after.out.find("run " + going_on + " interrupted: no flasher run was in progress\n"), std::string::npos)
        << after.out;
}

TEST_F(Metrics, HistoryCommandLines) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    const Case cases[] = {
        {{"history", "nomac"}, 2},
        {{"history", "001B2C3D4E01", "001B2C3D4E02"}, 2},
        {{"metrics", "--json"}, 2},
        {{"metrics", "extra"}, 2},
        {{"metrics", "--textfile"}, 2},
        {{"report", "--textfile", "/tmp"}, 2},
        {{"history"}, 0},  // no history yet: the header alone
    };
    for (const Case& c : cases) EXPECT_EQ(Tool(c.args).exit_code, c.exit_code) << c.args.back();
}

// A run that flashed the boot code and ended with exit code 3; the damaged
// line comes after it.
const char kGoodRun[] =
    R"({"time":"2026-12-13T20:01:50Z","run":"R","event":"start","mode":"upgrade","command_line":"telvarnicfwupg -y"})"
    "\n"
    R"({"time":"2026-12-13T20:01:58Z","run":"R","event":"flash","mode":"upgrade","mac":"001B2C3D4E01","component":"boot_code","installed":"3.18","image_version":"3.20","image":"/b.bin","sha256":"","backup":"","forced":false,"status":0})"
    "\n"
    R"({"time":"2026-12-13T20:02:11Z","run":"R","event":"end","mode":"upgrade","exit_code":3})"
    "\n";
const char kFlashHead[] =
    R"({"time":"2026-12-13T20:03:00Z","run":"S","event":"flash","mode":"upgrade","mac":"001B2C3D4E02",)";
const char kEndHead[] = R"({"time":"2026-12-13T20:03:10Z","run":"S","event":"end","mode":"upgrade",)";

struct DamagedLine {
    const char* name;
    std::string line;     // with its line end, if any
    const char* warning;  // what the warning says of the line; null: it is a record
    const char* sample;   // a sample the metrics hold (or lack, with a leading '!')
};

void PrintTo(const DamagedLine& c, std::ostream* os) { *os << c.name; }

const char kNotARecord[] = "is not a record";
const char kLastExit3[] = "telvar_nic_last_run_exit_code 3";
const char kNoPxeFailure[] = R"(telvar_nic_flashes_total{component="pxe",result="failure"} 0)";
const std::string kPxe = R"("component":"pxe","installed":"1","image_version":"2","image":"/p.bin","sha256":"","backup":"",)";

const DamagedLine kDamagedLines[] = {
    {"StatusTrue", kFlashHead + kPxe + R"("forced":false,"status":true})" "\n", kNotARecord,
     R"(telvar_nic_flashes_total{component="pxe",result="success"} 0)"},
    {"StatusText", kFlashHead + kPxe + R"("forced":false,"status":"2"})" "\n", kNotARecord, kNoPxeFailure},
    {"ForcedNumber", kFlashHead + kPxe + R"("forced":1,"status":2})" "\n", kNotARecord, kNoPxeFailure},
    {"StatusMissing", kFlashHead + kPxe + R"("forced":false})" "\n", kNotARecord,
     R"(telvar_nic_flashes_total{component="pxe",result="success"} 0)"},
    {"StatusTwice", kFlashHead + kPxe + R"("forced":false,"status":0,"status":2})" "\n", kNotARecord, kNoPxeFailure},
    {"ExitCodeText", kEndHead + std::string(R"("exit_code":"0"})") + "\n", kNotARecord, kLastExit3},
    {"ExitCodeNull", kEndHead + std::string(R"("exit_code":null})") + "\n", kNotARecord, kLastExit3},
    {"ExitCodeNested", kEndHead + std::string(R"("exit_code":{"code":0}})") + "\n", kNotARecord, kLastExit3},
    {"CutOff", kEndHead + std::string(R"("exit_code":0)"), kNotARecord, kLastExit3},
    {"TwoRecordsOnOneLine", kEndHead + std::string(R"("exit_code":0})") + kEndHead + R"("exit_code":0})" "\n",
     kNotARecord, kLastExit3},
    {"NulBytes", std::string(kEndHead) + std::string("\"exit_code\":0\0\0}", 17) + "\n", kNotARecord, kLastExit3},
    {"ComponentWithBackslash",
     kFlashHead + std::string(R"("component":"pxe\\x","installed":"1","image_version":"2","image":"/p.bin",)") +
         R"("sha256":"","backup":"","forced":false,"status":2})" "\n",
     kNotARecord, "!component=\"pxe\\\\x\""},
    {"ComponentInUtf8",
     kFlashHead + std::string("\"component\":\"b\xC3\xB3ot\",\"installed\":\"1\",\"image_version\":\"2\",") +
         R"("image":"/p.bin","sha256":"","backup":"","forced":false,"status":2})" "\n",
     kNotARecord, "!b\xC3\xB3ot"},
    {"LongerThanTheBound", kEndHead + std::string(R"("exit_code":0,"pad":")") + std::string(70000, 'x') + "\"}\n",
     "is longer than 65536 bytes", kLastExit3},
    {"ZerosOfASparseTail", std::string(200000, '\0'), "is longer than 65536 bytes", kLastExit3},
    {"UnknownKind", R"({"time":"2026-12-13T20:03:10Z","run":"S","event":"reboot","mode":"upgrade"})" "\n",
     "is a record of a kind this version does not know", kLastExit3},
    // Records, read as they are.
    {"CrLf", kEndHead + std::string(R"("exit_code":2})") + "\r\n", nullptr, "telvar_nic_last_run_exit_code 2"},
    {"NegativeStatus", kFlashHead + kPxe + R"("forced":false,"status":-1})" "\n", nullptr,
     R"(telvar_nic_flashes_total{component="pxe",result="failure"} 1)"},
    {"NegativeExitCode", kEndHead + std::string(R"("exit_code":-1})") + "\n", nullptr,
     "telvar_nic_last_run_exit_code -1"},
};

class DamagedHistory : public Metrics, public ::testing::WithParamInterface<DamagedLine> {};

// Each damaged line is passed over whole, or read whole, alike in history,
// history --json and metrics, with the same warning; the exposition stays
// valid.
TEST_P(DamagedHistory, IsReadAlikeByEveryOutput) {
    const DamagedLine& c = GetParam();
    WriteFile(kHistoryFile, kGoodRun + c.line, 0600);
    const std::string warning = c.warning == nullptr ? std::string()
                                                     : std::string("telvar-nvram: warning: 1 line of ") + kHistoryFile +
                                                           " " + c.warning + " and passed over\n";
    const size_t records = c.warning == nullptr ? 4 : 3;

    const RunResult table = Tool({"history"});
    EXPECT_EQ(table.exit_code, 0);
    EXPECT_EQ(table.err, warning);
    // A record's row each, under the heading; a flash of run S without its
    // run's end also makes an interrupted run's row, which is not a record.
    const size_t interrupted_rows = table.out.find(" interrupted: ") == std::string::npos ? 0 : 1;
    EXPECT_EQ(static_cast<size_t>(std::count(table.out.begin(), table.out.end(), '\n')),
              records + 1 + interrupted_rows)
        << table.out;

    const RunResult json = Tool({"history", "--json"});
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_EQ(json.err, warning);
    size_t events = 0;
    for (size_t at = json.out.find("\"event\""); at != std::string::npos; at = json.out.find("\"event\"", at + 1))
        events++;
    EXPECT_EQ(events, records) << json.out;

    const RunResult metrics = Tool({"metrics"});
    EXPECT_EQ(metrics.exit_code, 0);
    EXPECT_EQ(metrics.err, warning);
    const std::string sample = c.sample;
    if (sample[0] == '!') {
        EXPECT_EQ(metrics.out.find(sample.substr(1)), std::string::npos) << metrics.out;
    } else {
        EXPECT_NE(metrics.out.find(sample + "\n"), std::string::npos) << metrics.out;
    }
    if (c.warning == nullptr && c.line.find(":-1}") != std::string::npos) {
        // A negative number is itself in every output.
        EXPECT_NE(table.out.find(c.line.find("status") != std::string::npos ? "    -1  /p.bin" : "exit code -1"),
                  std::string::npos)
            << table.out;
        EXPECT_NE(json.out.find(": -1\n"), std::string::npos) << json.out;
    }
    if (Installed(kPromtool)) ExpectPromtoolAccepts(metrics.out);
}

INSTANTIATE_TEST_SUITE_P(Lines, DamagedHistory, ::testing::ValuesIn(kDamagedLines),
                         [](const ::testing::TestParamInfo<DamagedLine>& info) { return std::string(info.param.name); });

// Texts of the history come out as they went in: UTF-8 as it is, escapes of
// characters beyond U+FFFF read as UTF-8, a byte of no UTF-8 sequence kept
// as \udcXX. The table shows well-formed UTF-8 as it is where the locale's
// character set is UTF-8, and escapes as \xNN a backslash, control
// characters (U+0080 to U+009F among them) and bytes of no UTF-8 sequence;
// in any other locale, every byte that is not printable ASCII.
TEST_F(Metrics, HistoryTextsComeOutAsTheyWentIn) {
    WriteFile(kHistoryFile,
              kFlashHead + kPxe.substr(0, kPxe.find("\"image\"")) +
                  "\"image\":\"/opt/b\xC3\xB3ot/\\ud83d\\ude00 \\\"q\\\" \\\\ \\udcff\\u0007\\u009b.bin\",\"sha256\":\"\","
                  "\"backup\":\"\",\"forced\":false,\"status\":0}\n",
              0600);
    const RunResult json = Tool({"history", "--json"});
    EXPECT_EQ(json.err, "");
    EXPECT_NE(json.out.find("\"image\": \"/opt/b\xC3\xB3ot/\xF0\x9F\x98\x80 \\\"q\\\" \\\\ \\udcff\\u0007\xC2\x9B.bin\""),
              std::string::npos)
        << json.out;
    const struct {
        const char* locale;
        const char* shown;
    } kLocales[] = {
        {"C", "/opt/b\\xC3\\xB3ot/\\xF0\\x9F\\x98\\x80 \"q\" \\x5C \\xFF\\x07\\xC2\\x9B.bin"},
        {"C.UTF-8", "/opt/b\xC3\xB3ot/\xF0\x9F\x98\x80 \"q\" \\x5C \\xFF\\x07\\xC2\\x9B.bin"},
    };
    for (const auto& c : kLocales) {
        SetEnv("LC_ALL", c.locale);
        const RunResult table = Tool({"history"});
        EXPECT_NE(table.out.find(c.shown), std::string::npos) << c.locale << ": " << table.out;
        // The JSON document is UTF-8 in every locale.
        EXPECT_EQ(Tool({"history", "--json"}).out, json.out) << c.locale;
    }
}

// history --file reads another history, a fleet record's copy or a
// sandbox's, exactly as it reads its own.
TEST_F(Metrics, HistoryOfAnotherFile) {
    const std::string copy = "/tmp/fleet/host1.history";
    WriteFile(copy, kHistory, 0644);
    const RunResult own_missing = Tool({"history"});
    EXPECT_EQ(own_missing.out.find('\n'), own_missing.out.size() - 1) << "the header alone: " << own_missing.out;
    WriteFile(kHistoryFile, kHistory, 0600);
    for (const char* json : {"", "--json"}) {
        std::vector<std::string> own = {"history"}, other = {"history", "--file", copy};
        if (*json != '\0') {
            own.push_back(json);
            other.insert(other.begin() + 1, json);
        }
        const RunResult expected = Tool(own);
        const RunResult read = Tool(other);
        EXPECT_EQ(read.exit_code, 0);
        EXPECT_EQ(read.out, expected.out);
        EXPECT_EQ(read.err, "telvar-nvram: warning: 1 line of " + copy + " is not a record and passed over\n");
    }
    const RunResult one = Tool({"history", "--file", copy, "001B2C3D4E02"});
    EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 2) << one.out;

    // A missing file is an empty history; what is no regular file fails
    // with nothing on standard output.
    const RunResult missing = Tool({"history", "--json", "--file", "/tmp/fleet/none"});
    EXPECT_EQ(missing.exit_code, 0);
    EXPECT_EQ(missing.out, "{\n  \"records\": [],\n  \"interrupted\": []\n}\n");
    for (const std::vector<std::string>& words : {std::vector<std::string>{"history", "--file", "/tmp/fleet"},
                                                  std::vector<std::string>{"history", "--json", "--file", "/tmp/fleet"}}) {
        const RunResult directory = Tool(words);
        EXPECT_EQ(directory.exit_code, 1);
        EXPECT_EQ(directory.out, "");
        EXPECT_EQ(directory.err, "telvar-nvram: /tmp/fleet cannot be read: Invalid argument\n");
    }
    EXPECT_EQ(Tool({"metrics", "--file", copy}).exit_code, 2);
}

// The history read from a pipe, from standard input and from a compressed
// copy is the history read from the file itself.
TEST_F(Metrics, HistoryFromAPipeStandardInputAndACompressedCopy) {
    const std::string copy = "/tmp/fleet/host1.history";
    WriteFile(copy, kHistory, 0644);
    support::Program gzip;
    gzip.argv = {"/bin/gzip", "-c", HostPath(copy)};
    gzip.timeout_seconds = 60;
    const support::ProgramResult compressed = support::RunProgramToEnd(gzip);
    ASSERT_EQ(compressed.exit_code, 0) << compressed.err;
    WriteHostFile(HostPath(copy) + ".gz", compressed.out);
    const std::string tool = BinDir() + "/telvar-nvram";
    for (const char* json : {"", " --json"}) {
        const RunResult plain = Tool(*json ? std::vector<std::string>{"history", "--json", "--file", copy}
                                           : std::vector<std::string>{"history", "--file", copy});
        ASSERT_EQ(plain.exit_code, 0) << plain.err;
        const std::string input = kHistory;
        struct Way {
            const char* name;
            RunResult result;
        };
        const Way ways[] = {
            {"standard input", RunProgram(tool, {"history", "--file", "-"}, &input)},
            {"a pipe", RunProgram("/bin/bash", {"-c", tool + " history" + json + " --file <(cat " + copy + ")"})},
            {"a compressed copy", RunProgram(tool, {"history", "--file", copy + ".gz"})},
        };
        for (const Way& way : ways) {
            if (*json && std::string(way.name) != "a pipe") continue;
            EXPECT_EQ(way.result.exit_code, 0) << way.name << ": " << way.result.err;
            EXPECT_EQ(way.result.out, plain.out) << way.name;
            EXPECT_NE(way.result.err.find("1 line of "), std::string::npos) << way.name << ": " << way.result.err;
        }
    }
}

// The shipped logrotate rule, run by logrotate itself (-f, with a state
// file of its own) over the history real runs wrote: the table, the JSON
// document and the metrics read the same after each of two rotations, the
// older part compressed; the first record of the file a run makes after a
// rotation carries the flasher runs before it, so that the counters stand
// even once the rotation drops the oldest file.
TEST_F(Metrics, HistorySurvivesTheShippedRotation) {
    if (!Installed("/usr/sbin/logrotate")) GTEST_SKIP() << "/usr/sbin/logrotate is not installed (package logrotate)";
    const SimAdapter a = MakeAdapter(Kind::Ump);
    AddAdapter(a);
    AddBootCode(a, "ump.bin", 3, 20);
    // An earlier run, a line that is no record and a run cut inside a flash.
    WriteFile(kHistoryFile,
              std::string(kHistory) +
                  R"({"time":"2026-12-13T20:10:00Z","run":"20261213T201000Z-78","event":"start","mode":"upgrade","command_line":"telvarnicfwupg -s"})"
                  "\n"
                  R"({"time":"2026-12-13T20:10:04Z","run":"20261213T201000Z-78","event":"flash_start","mode":"upgrade","mac":"001B2C3D4E02","component":"pxe","image":"/p.bin","backup":"/b.bin"})"
                  "\n",
              0600);
    ASSERT_EQ(Run({"-s"}).exit_code, 0);

    const std::string directory = HostPath("/var/opt/telvar");
    const std::string conf = Root() + "/harness/logrotate.conf";
    // The shipped rule, its paths moved into the sandbox.
    std::string rule = ReadHostFile(TELVAR_LOGROTATE_RULE);
    ASSERT_FALSE(rule.empty());
    for (size_t at = rule.find("/var/opt/telvar/"); at != std::string::npos; at = rule.find("/var/opt/telvar/", at)) {
        rule.replace(at, std::strlen("/var/opt/telvar/"), directory + "/");
        at += directory.size() + 1;
    }
    WriteHostFile(conf, rule);
    const auto rotate = [&]() {
        std::string said;
        EXPECT_EQ(HostProgram({"/usr/sbin/logrotate", "-f", "-s", Root() + "/harness/logrotate.state", conf}, &said), 0)
            << said;
    };
    struct Outputs {
        std::string table, json, metrics;
    };
    const auto read = [&]() {
        Outputs o{Tool({"history"}).out, Tool({"history", "--json"}).out, Tool({"metrics"}).out};
        EXPECT_NE(o.metrics.find("telvar_nic_history_readable 1\n"), std::string::npos) << o.metrics;
        return o;
    };
    const auto expect_same = [](const Outputs& before, const Outputs& after, const char* when) {
        EXPECT_EQ(after.table, before.table) << when;
        EXPECT_EQ(after.json, before.json) << when;
        EXPECT_EQ(after.metrics, before.metrics) << when;
    };
    const auto mode_and_group = [&](const std::string& name) {
        struct stat st {};
        EXPECT_EQ(stat((directory + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
        if (const struct group* adm = getgrnam("adm")) {
            EXPECT_EQ(st.st_gid, adm->gr_gid) << name;
        }
    };

    const Outputs first = read();
    EXPECT_NE(first.table.find(" interrupted: "), std::string::npos) << first.table;
    rotate();
    EXPECT_FALSE(Exists(kHistoryFile));
    expect_same(first, read(), "after the first rotation");

    // The next run makes a new file; its first record counts what came before.
    ASSERT_EQ(Run({"-s", "-F"}).exit_code, 0);
    const std::string fresh = ReadFile(kHistoryFile);
    EXPECT_NE(fresh.substr(0, fresh.find('\n')).find(R"("flashes_before":"boot_code 2 0, pxe 0 1"})"),
              std::string::npos)
        << fresh;
    const Outputs second = read();
    rotate();
    for (const char* name : {"nicfwupg.history.1", "nicfwupg.history.2.gz"}) mode_and_group(name);
    expect_same(second, read(), "after the second rotation");

    // The oldest file gone, as the rotation drops it in the end: its
    // records are no longer shown, but no counter falls.
    ASSERT_EQ(unlink((directory + "/nicfwupg.history.2.gz").c_str()), 0);
    const Outputs dropped = read();
    EXPECT_EQ(dropped.table.find("20261213T200150Z-77"), std::string::npos) << dropped.table;
    EXPECT_EQ(SamplesOf(dropped.metrics, "telvar_nic_flashes_total"), SamplesOf(second.metrics, "telvar_nic_flashes_total"));
    EXPECT_NE(dropped.metrics.find(R"(telvar_nic_flashes_total{component="boot_code",result="success"} 3)"),
              std::string::npos)
        << dropped.metrics;
}

// The history is root's and the group adm's (0640): a member of adm reads
// it, rotated parts included; anyone else is told why not.
TEST_F(Metrics, HistoryForTheGroupAdmOnly) {
    const struct group* adm = getgrnam("adm");
    if (geteuid() != 0 || adm == nullptr || !Installed("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root, the group adm and setpriv (util-linux)";
    const std::string adm_gid = std::to_string(adm->gr_gid);
    AddAdapter(MakeAdapter(Kind::Ump));
    WriteFile(kHistoryFile + std::string(".1"), kHistory, 0640);
    ASSERT_EQ(Run({"-s"}).exit_code, 2);  // makes the history: nothing to flash
    ASSERT_EQ(chown(HostPath(kHistoryFile + std::string(".1")).c_str(), 0, adm->gr_gid), 0);
    // A copy of the program that any user reaches, wherever the build is.
    WriteFile("/tmp/tool/telvar-nvram", ReadHostFile(BinDir() + "/telvar-nvram"), 0755);
    const auto as_user = [&](const std::string& groups) {
        return RunProgram("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534",
                                               groups.empty() ? "--clear-groups" : "--groups=" + groups,
                                               "/tmp/tool/telvar-nvram", "history"});
    };
    const RunResult root = Tool({"history"});
    const RunResult member = as_user(adm_gid);
    EXPECT_EQ(member.exit_code, 0) << member.err;
    EXPECT_EQ(member.out, root.out);
    EXPECT_NE(member.out.find("run 20261213T200150Z-77 ended: exit code 3"), std::string::npos) << member.out;
    const RunResult other = as_user("");
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_EQ(other.out, "");
    EXPECT_EQ(other.err, "telvar-nvram: /var/opt/telvar/nicfwupg.history.1 cannot be read: Permission denied "
                         "(the firmware history is readable by root and the group adm)\n");
}

// Two adapters that report the same MAC address are told apart by their
// interface; one that repeats another's MAC, interface and PCI identity is
// left out with a warning. Either way every series is unique.
TEST_F(Metrics, AdaptersSharingAMacGiveDistinctSeries) {
    // The second interface's name has every byte a label value must escape
    // or cannot hold: backslash, quote, UTF-8, a control byte, a byte of no
    // UTF-8 sequence.
    const std::string odd = "eth1 \\ \"q\" b\xC3\xB3ot \x01 \xFF";
    const SimAdapter first = MakeAdapter(Kind::Ump);
    AddAdapter(first);
    AddAdapter(Variant(Kind::Ump, "eth1", first.spec.mac[5], first.spec.entries, {{"if_name", odd}}));
    AddAdapter(Variant(Kind::Ump, "eth2", first.spec.mac[5], first.spec.entries, {{"if_name", odd}}));
    const RunResult result = Tool({"metrics"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err,
              "telvar-nvram: warning: adapter 3 has the MAC address, interface and PCI identity of adapter 2; "
              "its series are left out\n");
    EXPECT_EQ(SamplesOf(result.out, "telvar_nic_adapters"), std::vector<std::string>{"telvar_nic_adapters 3"});
    const std::vector<std::string> read = SamplesOf(result.out, "telvar_nic_firmware_read");
    ASSERT_EQ(read.size(), 2u) << result.out;
    EXPECT_EQ(Label(read[0], "mac"), Label(read[1], "mac"));
    EXPECT_NE(read[1].find("interface=\"eth1 \\\\ \\\"q\\\" b\xC3\xB3ot \\\\x01 \\\\xFF\","), std::string::npos) << read[1];
    const std::vector<std::string> info = SamplesOf(result.out, "telvar_nic_firmware_info");
    EXPECT_EQ(std::set<std::string>(info.begin(), info.end()).size(), info.size()) << result.out;
    if (Installed(kPromtool)) ExpectPromtoolAccepts(result.out);
}

TEST_F(Metrics, SystemdAnalyzeVerifiesBothUnits) {
    if (!Installed(kSystemdAnalyze)) GTEST_SKIP() << kSystemdAnalyze << " is not installed (package systemd)";
    // The units as shipped, but for the command: the built one stands in
    // for /usr/sbin/telvar-nvram, which need not be installed here.
    const std::string dir = Root() + "/harness/units";
    for (const char* unit : {"telvar-nic-metrics.service", "telvar-nic-metrics.timer"}) {
        std::string text = ReadHostFile(std::string(TELVAR_UNITS_DIR) + "/" + unit);
        ASSERT_FALSE(text.empty()) << unit;
        const std::string shipped = "/usr/sbin/telvar-nvram";
        const size_t at = text.find(shipped);
        if (at != std::string::npos) text.replace(at, shipped.size(), BinDir() + "/telvar-nvram");
        WriteHostFile(dir + "/" + unit, text);
    }
    std::string output;
    EXPECT_EQ(HostProgram({kSystemdAnalyze, "verify", "--man=no", dir + "/telvar-nic-metrics.service",
                           dir + "/telvar-nic-metrics.timer"},
                          &output),
              0)
        << output;
    EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace telvar::test::metrics
