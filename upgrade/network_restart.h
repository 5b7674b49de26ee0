// The network restart that ends every run that flashed something: stop the
// network service, unload the tvgbe driver, load it, start the service, and
// the administrator's file that may name other commands for these steps.
#pragma once

#include <string>
#include <vector>

// The commands an administrator named in NETWORK_CONFIG_FILE. An empty
// vector leaves that step's command to the machine's own (see
// RestartNetwork); each command is an argument vector whose first word is an
// absolute path.
struct NetworkCommands {
    std::vector<std::string> network_stop;
    std::vector<std::string> driver_unload;
    std::vector<std::string> driver_load;
    std::vector<std::string> network_start;
};

// Why a configuration file was refused: its line (0 for the file as a
// whole) and the reason.
struct NetworkConfigError {
    unsigned line = 0;
    std::string reason;
};

// Reads the text of a configuration file:
//
//   # comment
//   network-stop  = /usr/bin/systemctl stop mynet.service
//   network-start = /usr/bin/systemctl start mynet.service
//   driver-unload = /usr/sbin/modprobe -r tvgbe
//   driver-load   = /usr/sbin/modprobe tvgbe
//
// One setting a line; blank lines and lines starting with '#' are skipped.
// A command is words separated by spaces or tabs, run as they stand without
// a shell, its program named by absolute path. network-stop and
// network-start come together, and so do driver-unload and driver-load.
// False, with the first bad line and why, when the text is refused.
bool ParseNetworkConfig(const std::string& text, NetworkCommands& commands, NetworkConfigError& error);

// Reads NETWORK_CONFIG_FILE into `commands`. A missing or unreadable file
// leaves the defaults (empty commands). A file that is not a regular root-owned
// file writable by root alone, or that has a bad line, is refused: false,
// after one line on the console and in the log that names the file, the line
// and the reason.
bool LoadNetworkCommands(NetworkCommands& commands);

// Stops the network service, unloads and reloads the tvgbe driver and starts
// the network again. Each command runs only when the commands before it in
// this restart succeeded; a failing command is reported ("... after upgrade",
// "... after restore" in a restore run) and sets RUN_ERRORS.
//
// The commands: those of `configured` where given; otherwise
// /etc/init.d/network stop and start where that script exists, else, where
// systemd runs, systemctl stop and start of those of the networking,
// NetworkManager and systemd-networkd services that systemctl reports active. Where none is
// active, only the driver is reloaded, after a line saying so. The driver
// commands default to "rmmod tvgbe" and "modprobe tvgbe".
void RestartNetwork(const NetworkCommands& configured);
