// The network commands file, line by line: what is taken, and each kind of
// line that is refused with its line number and reason.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upgrade/network_restart.h"

namespace telvar::test::upgrade {
namespace {

using Words = std::vector<std::string>;

// The first call mixes a comment line, a line of only spaces and a tab, tabs and runs of spaces
// around the name, the equals sign and between words, and a last line with no newline. Each
// command is checked as the words it splits into, so "/sbin/modprobe \t tvgbe  " must give exactly
// two words with no spaces kept. The settings are checked in an order unlike the file's, since
// each lands in its own field.
TEST(NetworkConfig, TakesEverySettingAsItsWords) {
    NetworkCommands commands;
    NetworkConfigError error;
    ASSERT_TRUE(ParseNetworkConfig("# comment\n"
                                   "   \t\n"
                                   "network-start=/bin/net up\n"
                                   "\tdriver-load =  /sbin/modprobe \t tvgbe  \n"
                                   "driver-unload = /sbin/modprobe -r tvgbe\n"
                                   "network-stop = /bin/net down",  // no final line end
                                   commands, error))
        << error.line << ": " << error.reason;
    EXPECT_EQ(commands.network_stop, (Words{"/bin/net", "down"}));
    EXPECT_EQ(commands.network_start, (Words{"/bin/net", "up"}));
    EXPECT_EQ(commands.driver_unload, (Words{"/sbin/modprobe", "-r", "tvgbe"}));
    EXPECT_EQ(commands.driver_load, (Words{"/sbin/modprobe", "tvgbe"}));

    // Empty text is accepted and sets nothing, so an empty file behaves like no settings at all.
    NetworkCommands none;
    EXPECT_TRUE(ParseNetworkConfig("", none, error));
    EXPECT_TRUE(none.network_stop.empty() && none.driver_load.empty());
}

// One refused file: its whole text, the line the error must name (counted from 1, not 0), and the
// exact reason text.
struct Refused {
    const char* name;
    std::string text;
    unsigned line;
    const char* reason;
};

const std::string kStart = "network-start = /bin/net up\n";

// The control byte in an unknown name is shown escaped as \x01 in the reason, not printed raw. A
// repeated setting names the line where it was first set. The zero-byte row passes the length 29
// because building a std::string from a C string would stop at the embedded zero. The last two
// rows show that the pairing rules blame the line of the lone setting.
const Refused kRefused[] = {
    {"NoEquals", kStart + "network-stop /bin/net down\n", 2, "expected NAME = COMMAND"},
    {"UnknownName", "# x\nnetwork_stop = /bin/net down\n", 2, "unknown setting \"network_stop\""},
    {"UnknownNameWithControlByte", "net\x01 = /bin/x\n", 1, "unknown setting \"net\\x01\""},
    {"SetTwice", kStart + "network-stop = /bin/a\nnetwork-start = /bin/b\n", 3,
     "network-start is set again (first on line 1)"},
    {"EmptyCommand", kStart + "network-stop =   \n", 2, "no command given"},
    {"RelativeProgram", kStart + "network-stop = net down\n", 2,
     "the program \"net\" is not named by an absolute path"},
    {"ShellLine", kStart + "network-stop = /bin/net down; /bin/rm -rf /\n", 2,
     "';' is not understood: the command runs without a shell, its words split at spaces"},
    {"Quotes", kStart + "network-stop = /bin/net \"down now\"\n", 2,
     "'\"' is not understood: the command runs without a shell, its words split at spaces"},
    {"CarriageReturn", kStart + "network-stop = /bin/net down\r\n", 2, "control character 0x0D in the command"},
    {"ZeroByte", kStart + std::string("network-stop = /bin/net\0down\n", 29), 2,
     "control character 0x00 in the command"},
    {"StopWithoutStart", "network-stop = /bin/net down\n", 1, "network-stop is set without network-start"},
    {"LoadWithoutUnload", "\n\ndriver-load = /sbin/modprobe tvgbe\n", 3, "driver-load is set without driver-unload"},
};

class NetworkConfigRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(NetworkConfigRefused, NamesTheLineAndWhy) {
    const Refused& c = GetParam();
    NetworkCommands commands;
    // The output starts out holding a value, so the test can show that a refused parse leaves it
    // as it was rather than half filled.
    commands.network_stop = {"/bin/kept"};
    NetworkConfigError error;
    EXPECT_FALSE(ParseNetworkConfig(c.text, commands, error));
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.reason, c.reason);
    // Nothing of a refused file is taken.
    EXPECT_EQ(commands.network_stop, Words{"/bin/kept"});
}

// Each instance is named after its row's name field, so a failure reads as, for example,
// Lines/NetworkConfigRefused.ShellLine.
INSTANTIATE_TEST_SUITE_P(Lines, NetworkConfigRefused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvar::test::upgrade
