// Fixed paths of the installation. Directory paths end in '/', and file
// names are appended to them directly.
#pragma once

inline constexpr const char FLASHER_PATH[] = "/usr/sbin/dravel";
inline constexpr const char BACKUP_DIR[] = "/var/opt/telvar/nicfw_backup/";
// Backups hold a copy of the adapter's firmware and its MAC address:
// readable by the owner only.
constexpr unsigned BACKUP_FILE_MODE = 0600;
inline constexpr const char BOOTCODE_DIR[] = "/opt/telvar/nic_fw/bootcode/";
inline constexpr const char PXE_DIR[] = "/opt/telvar/nic_fw/pxe/";
inline constexpr const char IPMI_DIR[] = "/opt/telvar/nic_fw/ipmi/";
inline constexpr const char UMP_DIR[] = "/opt/telvar/nic_fw/ump/";
inline constexpr const char CLP_DIR[] = "/opt/telvar/nic_fw/clp/";
inline constexpr const char PXE_INFO[] = "/opt/telvar/nic_fw/pxe/pxe.info";
inline constexpr const char IPMI_INFO[] = "/opt/telvar/nic_fw/ipmi/ipmi.info";
inline constexpr const char UMP_INFO[] = "/opt/telvar/nic_fw/ump/ump.info";
inline constexpr const char CLP_INFO[] = "/opt/telvar/nic_fw/clp/clp.info";
// The administrator's choice of network restart commands (optional; the
// Debian package ships a commented example as a conffile).
inline constexpr const char NETWORK_CONFIG_FILE[] = "/etc/opt/telvar/nicfwupg.conf";
// The network service's init script, where the machine has one.
inline constexpr const char NETWORK_INIT_SCRIPT[] = "/etc/init.d/network";
// A directory that exists while systemd runs the machine (as sd_booted(3)
// tells it); elsewhere systemctl only complains.
inline constexpr const char SYSTEMD_RUNNING_DIR[] = "/run/systemd/system";
inline constexpr const char LOG_FILE[] = "/var/opt/telvar/nicfwupg.log";
// One JSON record per line of every run's start and end and of every flasher
// run, beside the log (mode 0640, group adm: Debian's log convention). The
// rotation keeps older files beside it (HISTORY_FILE.N, HISTORY_FILE.N.gz).
inline constexpr const char HISTORY_FILE[] = "/var/opt/telvar/nicfwupg.history";
// The system's gzip, which reads the rotated, compressed parts of the history.
inline constexpr const char GZIP_PATH[] = "/bin/gzip";
// Taken by upgrade and restore runs and by telvar-nvram's writing commands,
// so that two of them never work on the adapters at once. Its directory sits
// in /run, where only root can make it: in a directory that every user may
// write to, anyone could make the file first and hold every run off.
inline constexpr const char LOCK_DIR[] = "/run/telvar";
inline constexpr const char LOCK_FILE[] = "/run/telvar/telvarnicfwupg.lock";
