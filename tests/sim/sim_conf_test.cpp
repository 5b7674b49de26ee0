// The machine's .conf files: accepted syntax, malformed files refused with one
// line naming the file and line, and the library version.
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/sim_control.h"
#include "sim/sim_errors.h"
#include "tests/sim/sim_test_machine.h"

namespace telvar::test::sim {
namespace {

// Checks how the simulator reads each adapter.conf, library.conf and the MIVO_SIM_WRITE_DELAY_US
// variable, through MivoInitializeEx and MivoGetVersion. Bad input must fail with
// MIVO_SIM_ERR_CONFIG and print one stderr line "mivo-sim: <place>: ..." naming the file (with a
// line number where one applies); the library must then still be uninitialised. Most cases call
// MivoSimResetProcessState first so that no earlier initialisation carries over. Accepted settings
// are checked through the records the library returns.
const Bytes kNvram(16, 0);

class SimConfTest : public ::testing::Test {
protected:
    // Runs MivoInitializeEx and returns its status with what it printed.
    uint32_t InitCapturingStderr(std::string& printed) {
        // These gtest helpers must bracket the call exactly; whatever the call writes to stderr in
        // between is returned as one string.
        testing::internal::CaptureStderr();
        uint32_t status = MivoInitializeEx(nullptr);
        printed = testing::internal::GetCapturedStderr();
        return status;
    }

    // Initialisation fails with exactly one line that begins with the place
    // and contains the reason.
    void ExpectInitFails(const std::string& place, const std::string& reason) {
        std::string printed;
        EXPECT_EQ(MIVO_SIM_ERR_CONFIG, InitCapturingStderr(printed));
        // rfind from position 0 can only match at the start, so 0 means the output begins with the
        // prefix.
        EXPECT_EQ(0u, printed.rfind("mivo-sim: " + place + ": ", 0)) << printed;
        EXPECT_NE(std::string::npos, printed.find(reason)) << printed;
        // The first newline must be the last character, giving exactly one line. Empty output
        // would wrap size() - 1 to npos and pass this check alone, but the prefix check above
        // rejects it.
        EXPECT_EQ(printed.size() - 1, printed.find('\n')) << "one line: " << printed;
        uint32_t count;
        // Counting NICs fails this way only if the failed initialisation left the library
        // uninitialised.
        EXPECT_EQ(MIVO_SIM_ERR_NOT_INITIALISED, MivoGetNumPhyNicEx(&count));
    }

    TempMachine machine;
};

struct BadConf {
    const char* conf;
    unsigned line;
    const char* reason;
};

TEST_F(SimConfTest, MalformedAdapterConfNamesFileAndLine) {
    const std::string mac = "mac = 001122334455\n";
    // 4294967296 and 0x1FFFFFFFF do not fit in 32 bits, "0x" has no digits, and a repeated key is
    // reported at its second line, 4, because blank lines are counted. fail. values must be
    // non-zero and call numbers start at 1.
    const BadConf cases[] = {
        {"mac = 001122334455\nfoo = 1\n", 2, "unknown key 'foo'"},
        {"just some words\n", 1, "expected 'key = value'"},
        {" = 5\n", 1, "no key"},
        {"mac = 0011223344\n", 1, "mac"},
        {"mac = 00112233445G\n", 1, "mac"},
        {"mac = 001122334455\nmac_alt = 00:11:22:33:44:55\n", 2, "mac_alt"},
        {"mac = 001122334455\nvendor_id = 4294967296\n", 2, "vendor_id"},
        {"mac = 001122334455\nvendor_id = 0x1FFFFFFFF\n", 2, "vendor_id"},
        {"mac = 001122334455\ndevice_id = -1\n", 2, "device_id"},
        {"mac = 001122334455\nstatus = 0x\n", 2, "status"},
        {"mac = 001122334455\nchip_rev =\n", 2, "chip_rev"},
        // A '#' after a value is part of the value, not a comment.
        {"mac = 001122334455\nasic_rev = 5 # family\n", 2, "asic_rev"},
        {"mac = 001122334455\nwrite_protect = yes\n", 2, "write_protect"},
        {"mac = 001122334455\nstatus = 1\n\nstatus = 0\n", 4, "repeated"},
        {"# comment\nmac = 001122334455\nfail.MivoFrobnicate = 3\n", 3, "unknown function"},
        {"mac = 001122334455\nfail.MivoInitializeEx = 3\n", 2, "library.conf"},
        {"mac = 001122334455\nfail.MivoReadFirmware = 0\n", 2, "non-zero"},
        {"mac = 001122334455\nfail.MivoReadFirmware@0 = 3\n", 2, "call number"},
        {"mac = 001122334455\nfail.MivoReadFirmware@x = 3\n", 2, "call number"},
    };
    for (const BadConf& c : cases) {
        SCOPED_TRACE(c.conf);
        MivoSimResetProcessState();
        machine.AddAdapter("eth0", c.conf, kNvram);
        // The place is the adapter's conf path, a colon and the failing line.
        ExpectInitFails(machine.AdapterPath("eth0", "adapter.conf") + ":" + std::to_string(c.line),
                        c.reason);
    }
}

TEST_F(SimConfTest, TextsLongerThanTheirFieldsAreRefused) {
    struct Case {
        const char* key;
        size_t longest;
    };
    const Case cases[] = {{"if_name", 127}, {"description", 127}, {"asf_version", 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        for (size_t length : {c.longest, c.longest + 1}) {
            MivoSimResetProcessState();
            machine.AddAdapter("eth0",
                               "mac = 001122334455\n" + std::string(c.key) + " = " +
                                   std::string(length, 'x') + "\n",
                               kNvram);
            if (length == c.longest) {
                EXPECT_EQ(0u, MivoInitializeEx(nullptr));
            } else {
                ExpectInitFails(machine.AdapterPath("eth0", "adapter.conf") + ":2", c.key);
            }
        }
    }
}

TEST_F(SimConfTest, MissingPiecesOfAnAdapterAreNamed) {
    machine.AddAdapter("eth0", "mac = 001122334455\n", kNvram);
    machine.AddAdapter("eth1", "description = no mac here\n", kNvram);
    // A missing mac has no line of its own, so only the file is named.
    ExpectInitFails(machine.AdapterPath("eth1", "adapter.conf"), "'mac'");

    // With the NVRAM file removed, the message carries the system's text for the missing file.
    machine.AddAdapter("eth1", "mac = 001122334455\n", nullptr);
    std::remove(machine.AdapterPath("eth1", "nvram.bin").c_str());
    ExpectInitFails(machine.AdapterPath("eth1", "nvram.bin"), "No such file");

    // eth1 is made whole again so the next failure comes from eth2 alone.
    machine.WriteNvram("eth1", kNvram);
    machine.AddAdapter("eth2", "", nullptr);
    std::remove(machine.AdapterPath("eth2", "adapter.conf").c_str());
    ExpectInitFails(machine.AdapterPath("eth2", "adapter.conf"), "missing");
}

// A named pipe would block the open (and a directory the read) of a caller
// that only wants its settings: anything but a regular file is refused at once.
TEST_F(SimConfTest, ConfFilesThatAreNotRegularFilesAreRefusedWithoutBlocking) {
    machine.AddAdapter("eth0", "mac = 001122334455\n", kNvram);
    const std::string conf_path = machine.AdapterPath("eth0", "adapter.conf");
    const std::string library_path = machine.dir() + "/library.conf";
    struct Case {
        const char* name;
        std::string path;
        bool fifo;  // else a directory
    };
    const Case cases[] = {
        {"adapter.conf as a named pipe", conf_path, true},
        {"adapter.conf as a directory", conf_path, false},
        {"library.conf as a named pipe", library_path, true},
        {"library.conf as a directory", library_path, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MivoSimResetProcessState();
        std::remove(c.path.c_str());
        // The conf file is replaced by a FIFO or a directory of the same name.
        ASSERT_EQ(0, c.fifo ? mkfifo(c.path.c_str(), 0600) : mkdir(c.path.c_str(), 0700));
        ExpectInitFails(c.path, "not a regular file");
        if (c.path == library_path) {
            uint32_t major = 9, minor = 9, build = 9;
            testing::internal::CaptureStderr();
            EXPECT_EQ(MIVO_SIM_ERR_CONFIG, MivoGetVersion(&major, &minor, &build));
            EXPECT_NE(std::string::npos,
                      testing::internal::GetCapturedStderr().find("not a regular file"));
            // MivoGetVersion also reads library.conf; a refusal sets all three outputs to 0, down
            // from 9.
            EXPECT_EQ(0u, major + minor + build);
        }
        ASSERT_EQ(0, c.fifo ? std::remove(c.path.c_str()) : rmdir(c.path.c_str()));
        // adapter.conf is restored so the next case fails only on its own file.
        if (c.path == conf_path) machine.WriteFile("eth0/adapter.conf", "mac = 001122334455\n");
    }
    MivoSimResetProcessState();
    // Success here shows that every case cleaned up after itself.
    EXPECT_EQ(0u, MivoInitializeEx(nullptr));
}

TEST_F(SimConfTest, WriteDelayMustBeANumberOfMicroseconds) {
    machine.AddAdapter("eth0", "mac = 001122334455\n", kNvram);
    struct Case {
        const char* value;
        bool accepted;
    };
    const Case cases[] = {{"", true}, {"0", true}, {"250", true}, {"0x10", true},
                          {"-5", false}, {"1ms", false}, {"4294967296", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        MivoSimResetProcessState();
        setenv("MIVO_SIM_WRITE_DELAY_US", c.value, 1);
        std::string printed;
        if (c.accepted) {
            EXPECT_EQ(0u, InitCapturingStderr(printed));
            EXPECT_EQ("", printed);
        } else {
            ExpectInitFails("MIVO_SIM_WRITE_DELAY_US", "not a number of microseconds");
        }
    }
    // Unset so later tests do not see the variable.
    unsetenv("MIVO_SIM_WRITE_DELAY_US");
}

TEST_F(SimConfTest, MalformedLibraryConfNamesFileAndLine) {
    // A version needs exactly three dot-separated numbers. For misplaced fail. settings, the
    // reason names the conf file involved.
    const BadConf cases[] = {
        {"version = 3.0\n", 1, "MAJOR.MINOR.BUILD"},
        {"version = 3.0.2.1\n", 1, "MAJOR.MINOR.BUILD"},
        {"version = 3..2\n", 1, "MAJOR.MINOR.BUILD"},
        {"# settings\nverbose = 1\n", 2, "unknown key 'verbose'"},
        {"fail.MivoReadFirmware = 2\n", 1, "library.conf"},
        {"fail.MivoGetVersion = 2\n", 1, "library.conf"},
        {"fail.MivoInitializeEx@1 = 2\n", 1, "adapter.conf"},
    };
    for (const BadConf& c : cases) {
        SCOPED_TRACE(c.conf);
        MivoSimResetProcessState();
        machine.WriteFile("library.conf", c.conf);
        ExpectInitFails(machine.dir() + "/library.conf:" + std::to_string(c.line), c.reason);
    }
}

TEST_F(SimConfTest, AcceptsSpacingCommentsAndBothNumberBases) {
    // Covers CRLF endings, leading spaces and tabs, '=' without spaces, values trimmed at both
    // ends with inner '#' and '=' kept, an uppercase 0X, and a last line without a line end.
    machine.AddAdapter("eth0",
                       "# whole-line comment\r\n"
                       "   # indented comment\n"
                       "\n"
                       "mac=001122334455\r\n"
                       "\tvendor_id\t=\t0x14e4  \n"
                       "device_id = 0010\n"
                       "description =   Port #1 = LAN   \n"
                       "subsys_device_id = 0XFFFFFFFF",  // no final line end
                       kNvram);
    uint32_t handle = InitAndListHandles().at(0);
    MIVO_PHY_NIC nic{};
    nic.version = MIVO_RECORD_VERSION;
    ASSERT_EQ(0u, MivoGetPhyNic(handle, &nic));
    EXPECT_STREQ("001122334455", nic.mac);
    EXPECT_EQ(0x14E4u, nic.vendor_id);
    // 0010 is read as decimal 10, not octal 8.
    EXPECT_EQ(10u, nic.device_id) << "a leading zero is not octal";
    EXPECT_STREQ("Port #1 = LAN", nic.description);
    EXPECT_EQ(0xFFFFFFFFu, nic.subsys_device_id);
}

TEST_F(SimConfTest, GetVersionReadsLibraryConfBeforeInitialisation) {
    struct Case {
        const char* conf;  // null: no library.conf
        uint32_t status;
        uint32_t major, minor, build;
    };
    // With no library.conf, or with no version set, 3.0.2 is reported. A hex part such as 0x10
    // gives 16, and a bad version sets all three outputs to 0 and prints a message.
    const Case cases[] = {
        {nullptr, 0, 3, 0, 2},
        {"# nothing set\n", 0, 3, 0, 2},
        {"version = 4.12.105\n", 0, 4, 12, 105},
        {"version=2.9.0x10\n", 0, 2, 9, 16},
        {"version = 3.x.2\n", MIVO_SIM_ERR_CONFIG, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf != nullptr ? c.conf : "no library.conf");
        // The previous case's file is removed; remove just fails when there is none.
        std::remove((machine.dir() + "/library.conf").c_str());
        if (c.conf != nullptr) machine.WriteFile("library.conf", c.conf);
        uint32_t major = 99, minor = 99, build = 99;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.status, MivoGetVersion(&major, &minor, &build));
        std::string printed = testing::internal::GetCapturedStderr();
        // Success prints nothing, and only a failure prints a message.
        EXPECT_EQ(c.status != 0, !printed.empty()) << printed;
        EXPECT_EQ(c.major, major);
        EXPECT_EQ(c.minor, minor);
        EXPECT_EQ(c.build, build);
    }
}

}  // namespace
}  // namespace telvar::test::sim
