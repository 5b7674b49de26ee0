// Upgrade and restore runs end to end with the recording flasher: console,
// log, flasher argument words, backup names, network commands and exit code,
// one scenario per row.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/upgrade/upgrade_machine.h"

namespace telvar::test::upgrade {

using namespace e2e;

namespace {

using Words = std::vector<std::string>;

// The four commands the command log holds when the network is stopped, the driver module unloaded
// and reloaded, and the network started again; rows where one of these fails expect only the
// commands up to and including the failing one.
const Words kRestart = {"/etc/init.d/network stop", "rmmod tvgbe", "modprobe tvgbe",
                        "/etc/init.d/network start"};

// The whole observable result of one run; a row that leaves flasher_runs and network empty expects
// no flasher run and no network command.
struct Expected {
    // 0 when every selected stage succeeds, 2 when nothing is flashed, 3 when something was
    // selected but a stage or the restart failed.
    int exit_code = 0;
    Transcript out;
    // One word list per flasher run, in the order the runs happen.
    std::vector<Words> flasher_runs;
    Words network;
};

// One parameterised test row; TEST_P builds the adapters from `adapters`, calls `setup`, runs the
// utility with `args` and `input`, and compares against `expected`.
struct Scenario {
    const char* name;
    // The listing order: TEST_P renames them eth0, eth1 and so on in this order.
    std::vector<Kind> adapters;
    // Lays out the firmware repository (and backups) and sets outcomes.
    std::function<void(UpgradeSandbox&, const std::vector<SimAdapter>&)> setup;
    Words args;
    // Standard input for the run, one answer per line; each answer is echoed to the log only,
    // after its prompt.
    std::string input;
    // Called with the adapters as TEST_P built and renamed them, not with the altered copies a
    // setup may add, so expected texts use the original MACs and configuration.
    std::function<Expected(const std::vector<SimAdapter>&)> expected;
};

// Backup path is the backup directory, the MAC, then a suffix naming the versions installed before
// the stage, e.g. ".bc2.5.p8.1.2.bin" for the Old adapter's boot code stage.
std::string Backup(const SimAdapter& a, const std::string& suffix) {
    return kBackupDir + a.mac + suffix;
}

// Word order is MAC, "upgrade", an optional "-F", the stage switch, the image path and the backup
// path; e.g. the Old adapter's unforced boot code run is {mac, "upgrade", "-bc",
// ".../bootcode/old.bin", backup dir + mac + ".bc2.5.p8.1.2.bin"}.
Words UpgradeWords(const SimAdapter& a, bool force, const std::string& flasher_switch,
                   const std::string& image, const std::string& backup_suffix) {
    Words words = {a.mac, "upgrade"};
    if (force) words.push_back("-F");
    words.insert(words.end(), {flasher_switch, image, Backup(a, backup_suffix)});
    return words;
}

// The newest firmware for each kind of adapter.
void NewerFirmware(UpgradeSandbox& box, const SimAdapter& a) {
    // Each kind gets versions above its installed ones: Ump boot code 3.20, PXE 12.5.0, UMP 1.5;
    // Old boot code 2.6, PXE 8.2.0; Jumper boot code 3.14 and IPMI 6.10, with no PXE file, so its
    // PXE stage is never offered.
    if (a.kind == Kind::Ump) {
        box.AddBootCode(a, "ump.bin", 3, 20);
        box.AddPxe(a, "pxe_ump.bin", {12, 5, 0});
        box.AddUmp(a, "ump_ump.bin", "UMP 1.5");
    } else if (a.kind == Kind::Old) {
        box.AddBootCode(a, "old.bin", 2, 6);
        box.AddPxe(a, "pxe_old.bin", {8, 2, 0});
    } else {
        box.AddBootCode(a, "jumper.bin", 3, 14);
        box.AddIpmi(a, "ipmi_jumper.bin", "6.10");
    }
}

void AllNewer(UpgradeSandbox& box, const std::vector<SimAdapter>& adapters) {
    for (const SimAdapter& a : adapters) NewerFirmware(box, a);
}

// Console and log lines of the newer-firmware upgrade of one adapter, and its
// flasher runs. `first` says whether its stages are the first of the run.
void UmpUpgrade(Expected& e, const SimAdapter& a, bool first, bool force) {
    // The console-only notice appears once per run, before the first stage, so only the first
    // adapter served passes true.
    if (first) e.out.ConsoleOnly(kNoticeUpgrade);
    // The UMP stage ends its line in \r\n, unlike the boot code and PXE stages.
    e.out.Both(SelectingLine(a))
        .Both("Upgrading Boot Code 3.18 to 3.20\n")
        .Both("Upgrading PXE 12.4.7 to 12.5.0\n")
        .Both("Upgrading UMP 1.4 to 1.5\r\n");
    // Each backup suffix names the versions present before its stage: the PXE stage's backup
    // already shows boot code 3.20, and the UMP stage's suffix takes its own form with the UMP
    // version after "i".
    e.flasher_runs.push_back(UpgradeWords(a, force, "-bc", "/opt/telvar/nic_fw/bootcode/ump.bin",
                                          ".bc3.18.p12.4.7.bin"));
    e.flasher_runs.push_back(UpgradeWords(a, force, "-mba", "/opt/telvar/nic_fw/pxe/pxe_ump.bin",
                                          ".bc3.20.p12.4.7.bin"));
    e.flasher_runs.push_back(UpgradeWords(a, force, "-ump", "/opt/telvar/nic_fw/ump/ump_ump.bin",
                                          ".bc3.20.0.i1.4.bin"));
}

void OldUpgrade(Expected& e, const SimAdapter& a, bool first) {
    if (first) e.out.ConsoleOnly(kNoticeUpgrade);
    e.out.Both(SelectingLine(a))
        .Both("Upgrading Boot Code 2.5 to 2.6\n")
        .Both("Upgrading PXE 8.1.2 to 8.2.0\n");
    // Old adapters are never forced here; rows that force them write their flasher runs out in
    // full.
    e.flasher_runs.push_back(UpgradeWords(a, false, "-bc", "/opt/telvar/nic_fw/bootcode/old.bin",
                                          ".bc2.5.p8.1.2.bin"));
    e.flasher_runs.push_back(UpgradeWords(a, false, "-mba", "/opt/telvar/nic_fw/pxe/pxe_old.bin",
                                          ".bc2.6.p8.1.2.bin"));
}

// The jumper adapter's boot code and IPMI upgrade; its write does not take,
// so the read-back finds the old boot code.
void JumperUpgrade(Expected& e, const SimAdapter& a, bool first) {
    if (first) e.out.ConsoleOnly(kNoticeUpgrade);
    e.out.Both(SelectingLine(a))
        .Both("Upgrading Boot Code 3.12 to 3.14\n")
        .Both("Upgrading IPMI 6.5 to 6.10\n")
        .Both("*** ERROR *** Firmware upgrade failed!\n")
        .Both("Verify adapter jumper (J1) is in the write enable position\n");
    // The boot code backup suffix names the IPMI version rather than a PXE version, because this
    // NVRAM holds a management entry.
    e.flasher_runs.push_back(UpgradeWords(a, false, "-bc", "/opt/telvar/nic_fw/bootcode/jumper.bin",
                                          ".bc3.12.i6.5.bin"));
    // The IPMI run takes a different word list from the other stages: no "upgrade" word and no
    // backup path.
    e.flasher_runs.push_back(
        {"-nseg", a.mac, "seprg", "-a", "/opt/telvar/nic_fw/ipmi/ipmi_jumper.bin"});
}

// A UMP-capable adapter that holds no UMP firmware: the library cannot read
// its ASF record.
SimAdapter WithoutUmpFirmware(SimAdapter a) {
    // Erase-remove drops every asf_version entry; the adapter is taken by value, so the caller's
    // copy keeps its entry.
    a.conf.erase(std::remove_if(a.conf.begin(), a.conf.end(),
                                [](const fixture::ConfEntry& e) { return e.key == "asf_version"; }),
                 a.conf.end());
    return a;
}

// The first adapter fails `function` for good; the second gets newer firmware.
std::function<void(UpgradeSandbox&, const std::vector<SimAdapter>&)> FirstFails(const char* function,
                                                                                 const char* code) {
    // Captures the two C string pointers, so callers pass string literals; the altered first
    // adapter is added again after TEST_P has already added the plain one, and the failure is set
    // through a "fail." key naming the function.
    return [function, code](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
        SimAdapter failing = a[0];
        fixture::ConfSet(failing.conf, std::string("fail.") + function, code);
        box.AddAdapter(failing);
        NewerFirmware(box, a[0]);
        NewerFirmware(box, a[1]);
    };
}

// Only the second adapter is served, and its upgrade goes through.
Expected OnlySecondUpgraded(const std::vector<SimAdapter>& a) {
    // The first adapter gets no Found line, and the second is the first one served, so it carries
    // the upgrade notice.
    Expected e;
    e.out.Both(kBanner).Both(FoundLine(a[1]));
    OldUpgrade(e, a[1], true);
    e.out.Both(kComplete);
    e.network = kRestart;
    return e;
}

// Each row: test name, adapter kinds in listing order, setup, command-line arguments, standard
// input, and the expected result built from the adapters.
const Scenario kScenarios[] = {
    {"OneUmpAdapterAssumeDefaults", {Kind::Ump}, AllNewer, {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.Both(kBanner).Both(FoundLine(a[0]));
         UmpUpgrade(e, a[0], true, false);
         e.out.Both(kComplete);
         e.network = kRestart;
         return e;
     }},
    {"OneUmpAdapterSilent", {Kind::Ump}, AllNewer, {"-s"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.LogOnly(kBanner).LogOnly(FoundLine(a[0]));
         Expected console;  // everything goes to the log only under -s
         UmpUpgrade(console, a[0], true, false);
         // console.out.log holds only what UmpUpgrade sent to both channels; the notice it wrote
         // to the console only is dropped, so under -s the log has no notice and the console stays
         // empty.
         e.out.LogOnly(console.out.log).LogOnly(kComplete);
         e.flasher_runs = console.flasher_runs;
         e.network = kRestart;
         return e;
     }},
    {"OneUmpAdapterInteractiveForce", {Kind::Ump}, AllNewer, {"-F"}, "y\nyes\nY\n",
     [](const std::vector<SimAdapter>& a) {
         // Each prompt goes to both channels with the default (y) shown; the answers "y", "yes"
         // and "Y" are all taken as yes and echoed into the log only.
         Expected e;
         e.out.Both(kBanner).Both(FoundLine(a[0]))
             .Both("Update Boot Code 3.18 to 3.20 -  y/n/q (y):").LogOnly("y\n")
             .Both("Update PXE 12.4.7 to 12.5.0 -  y/n/q (y):").LogOnly("yes\n")
             .Both("Update UMP 1.4 to 1.5 -  y/n/q (y):").LogOnly("Y\n");
         // -F forces the boot code, PXE and UMP runs alike.
         UmpUpgrade(e, a[0], true, true);
         e.out.Both(kComplete);
         e.network = kRestart;
         return e;
     }},
    {"ThreeAdaptersAssumeDefaults", {Kind::Ump, Kind::Old, Kind::Jumper}, AllNewer, {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.Both(kBanner).Both(FoundLine(a[0])).Both(FoundLine(a[1])).Both(FoundLine(a[2]))
             .ConsoleOnly(JumperWarning());
         UmpUpgrade(e, a[0], true, false);
         OldUpgrade(e, a[1], false);
         JumperUpgrade(e, a[2], false);
         // One failed stage, the jumper's unverified write, is enough for the closing line with
         // errors and exit code 3, even though the other two adapters were flashed.
         e.out.Both(kWithErrors);
         e.network = kRestart;
         e.exit_code = 3;
         return e;
     }},
    {"FailedFlashOnTheFirstOfTwoAdapters", {Kind::Ump, Kind::Old},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         AllNewer(box, a);
         // Every flasher run succeeds by default; the outcome keyed by the first adapter's MAC
         // makes all three of its runs return 5, while the second adapter's runs still return 0.
         box.UseRecordingFlasher(0);
         box.SetFlasherOutcome(a[0].mac, 5);
     },
     {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         // Every stage of the first adapter fails and says so; the UMP
         // stage writes its status in decimal and ends its lines in \r\n.
         e.out.Both(kBanner).Both(FoundLine(a[0])).Both(FoundLine(a[1])).ConsoleOnly(kNoticeUpgrade)
             .Both(SelectingLine(a[0]))
             .Both("Upgrading Boot Code 3.18 to 3.20\n")
             .LogOnly(FailedUpgradeLog(a[0], "5")).ConsoleOnly(FailedUpgradeConsole(a[0]))
             .Both("Upgrading PXE 12.4.7 to 12.5.0\n")
             .LogOnly(FailedUpgradeLog(a[0], "5")).ConsoleOnly(FailedUpgradeConsole(a[0]))
             .Both("Upgrading UMP 1.4 to 1.5\r\n")
             .LogOnly("ERROR: Upgrade of " + a[0].description + " MAC: " + a[0].mac +
                      " failed with internal error 5\r\n")
             .ConsoleOnly("ERROR: Upgrade of " + a[0].description + " MAC: " + a[0].mac +
                          " failed.\r\n");
         // The failed stages are still attempted in full, so the expected flasher runs are exactly
         // those of a successful UMP upgrade.
         Expected ump;
         UmpUpgrade(ump, a[0], false, false);
         e.flasher_runs = ump.flasher_runs;
         // The second adapter is still flashed, and the network comes back.
         OldUpgrade(e, a[1], false);
         e.out.Both(kWithErrors);
         e.network = kRestart;
         e.exit_code = 3;
         return e;
     }},
    {"FlasherKilledBySignal", {Kind::Old},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         AllNewer(box, a);
         box.UseRecordingFlasher(0);
         // The outcome is keyed by the switch, so only the "-bc" run dies; the "-mba" run still
         // returns 0.
         box.SetFlasherOutcome("-bc", Sandbox::kFlasherSignalBase + 9);
     },
     {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         // Death by SIGKILL is status 128 + 9, never a success.
         e.out.Both(kBanner).Both(FoundLine(a[0])).ConsoleOnly(kNoticeUpgrade)
             .Both(SelectingLine(a[0])).Both("Upgrading Boot Code 2.5 to 2.6\n")
             .LogOnly(FailedUpgradeLog(a[0], "89")).ConsoleOnly(FailedUpgradeConsole(a[0]))
             .Both("Upgrading PXE 8.1.2 to 8.2.0\n").Both(kWithErrors);
         Expected old;
         // The PXE run is still made after the boot code failure, with the same words a successful
         // run would give, including the ".bc2.6" backup name.
         OldUpgrade(old, a[0], false);
         e.flasher_runs = old.flasher_runs;
         e.network = kRestart;
         e.exit_code = 3;
         return e;
     }},
    {"JumperWriteDidNotTake", {Kind::Jumper}, AllNewer, {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.Both(kBanner).Both(FoundLine(a[0])).ConsoleOnly(JumperWarning());
         JumperUpgrade(e, a[0], true);
         e.out.Both(kWithErrors);
         e.network = kRestart;
         e.exit_code = 3;
         return e;
     }},
    {"ModprobeFails", {Kind::Old},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         AllNewer(box, a);
         // Only modprobe fails, with status 1; the command log stops there, so the network start
         // is never run.
         box.SetOutcome("modprobe", "", 1);
     },
     {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.Both(kBanner).Both(FoundLine(a[0]));
         OldUpgrade(e, a[0], true);
         e.out.LogOnly("ERROR: Could not modprobe tvgbe after upgrade\n")
             .ConsoleOnly("ERROR: Could not modprobe tvgbe after upgrade\n")
             .Both(kWithErrors);
         // Commands after the failing modprobe are not run.
         e.network = {"/etc/init.d/network stop", "rmmod tvgbe", "modprobe tvgbe"};
         e.exit_code = 3;
         return e;
     }},
    {"NetworkStopFailsNothingElseRuns", {Kind::Old},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         AllNewer(box, a);
         // The network stop fails with status 4, and no later restart command runs.
         box.SetOutcome("network", "stop", 4);
     },
     {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.Both(kBanner).Both(FoundLine(a[0]));
         OldUpgrade(e, a[0], true);
         e.out.LogOnly("ERROR: Could not stop the network after upgrade\n")
             .ConsoleOnly("ERROR: Could not stop the network after upgrade\n")
             .Both(kWithErrors);
         // Only the failing stop is recorded.
         e.network = {"/etc/init.d/network stop"};
         e.exit_code = 3;
         return e;
     }},
    {"NetworkStartFailsAfterAFailedFlash", {Kind::Old},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         AllNewer(box, a);
         box.UseRecordingFlasher(0);
         // The PXE run returns 2 and the network start returns 1; both errors are reported, in
         // that order.
         box.SetFlasherOutcome("-mba", 2);
         box.SetOutcome("network", "start", 1);
     },
     {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         // The failed flash does not hold back the restart: every command runs.
         e.out.Both(kBanner).Both(FoundLine(a[0]));
         OldUpgrade(e, a[0], true);
         e.out.LogOnly(FailedUpgradeLog(a[0], "2")).ConsoleOnly(FailedUpgradeConsole(a[0]))
             .LogOnly("ERROR: Could not start the network after upgrade\n")
             .ConsoleOnly("ERROR: Could not start the network after upgrade\n")
             .Both(kWithErrors);
         e.network = kRestart;
         e.exit_code = 3;
         return e;
     }},
    {"OlderImagesSilentSelectNothing", {Kind::Old},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         // Boot code 2.4 is older than the installed 2.5 and PXE 8.1.2 equals the installed one,
         // so under -s neither stage is selected.
         box.AddBootCode(a[0], "old.bin", 2, 4);
         box.AddPxe(a[0], "pxe_old.bin", {8, 1, 2});
     },
     {"-s"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.LogOnly(kBanner).LogOnly(FoundLine(a[0]))
             .LogOnly("*** WARNING *** - Installed Boot Code is more recent than selected Boot Code.\n")
             .LogOnly("*** WARNING *** - Installed PXE is the same version as selected PXE.\n");
         // With nothing selected the run ends with 2 and prints no closing line.
         e.exit_code = 2;  // no closing line, no flasher, no restart
         return e;
     }},
    {"OlderImagesSilentForce", {Kind::Old},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         box.AddBootCode(a[0], "old.bin", 2, 4);
         box.AddPxe(a[0], "pxe_old.bin", {8, 1, 2});
     },
     {"-s", "-F"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.LogOnly(kBanner).LogOnly(FoundLine(a[0]))
             .LogOnly("*** WARNING *** - Installed Boot Code is more recent than selected Boot Code.\n")
             .LogOnly("*** WARNING *** - Installed PXE is the same version as selected PXE.\n")
             .LogOnly(SelectingLine(a[0]))
             .LogOnly("Upgrading Boot Code 2.5 to 2.4\n")
             .LogOnly("Upgrading PXE 8.1.2 to 8.1.2\n")
             .LogOnly(kComplete);
         // -F flashes the downgrade and the equal PXE anyway; the PXE backup suffix names boot
         // code 2.4, the version the boot code stage just wrote.
         e.flasher_runs = {
             UpgradeWords(a[0], true, "-bc", "/opt/telvar/nic_fw/bootcode/old.bin", ".bc2.5.p8.1.2.bin"),
             UpgradeWords(a[0], true, "-mba", "/opt/telvar/nic_fw/pxe/pxe_old.bin", ".bc2.4.p8.1.2.bin"),
         };
         e.network = kRestart;
         return e;
     }},
    {"OlderImageAssumeDefaultsSelectsNothing", {Kind::Jumper},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) { box.AddBootCode(a[0], "j.bin", 3, 12); },
     {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.Both(kBanner).Both(FoundLine(a[0])).ConsoleOnly(JumperWarning())
             .Both("*** WARNING *** - Installed Boot Code is the same version as selected Boot Code.\n");
         e.exit_code = 2;
         return e;
     }},
    {"RestoreOneAdapter", {Kind::Ump, Kind::Old},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         // A backup of the first adapter with older boot code; the second
         // adapter has none of its own.
         fixture::NvramSpec saved = a[0].spec;
         // The backup holds boot code 3.16, older than the installed 3.18, so the restore is a
         // downgrade and its prompt defaults to (n).
         saved.bc_minor = 16;
         const fixture::Bytes image = fixture::BuildNvram(saved);
         box.WriteFile(Backup(a[0], ".bc3.16.p12.4.7.bin"), std::string(image.begin(), image.end()));
         // Dating the file makes the utility's backup line equal BackupLine's text.
         DateBackup(box.HostPath(Backup(a[0], ".bc3.16.p12.4.7.bin")));
     },
     {"-p"}, "y\n",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.Both(kBanner).Both(FoundLine(a[0]))
             .Both(BackupLine(Backup(a[0], ".bc3.16.p12.4.7.bin")))
             .Both("UMP firmware is not kept in the NVRAM and cannot be restored: UMP 1.4 stays.\n")
             .Both("*** WARNING *** - Installed firmware is more recent than selected firmware.\n")
             .Both("Restore Boot Code 3.18 to 3.16 and PXE 12.4.7 to 12.4.7 -  y/n/q (n):")
             .LogOnly("y\n")
             .ConsoleOnly(kNoticeRestore).Both(SelectingLine(a[0]))
             .Both("Restoring Boot Code 3.18 to 3.16 and PXE 12.4.7 to 12.4.7\n").Both(kComplete);
         // A restore is one flasher run with "restorenvram" and the backup path, no matter how
         // many versions it changes.
         e.flasher_runs = {{a[0].mac, "restorenvram", Backup(a[0], ".bc3.16.p12.4.7.bin")}};
         e.network = kRestart;
         return e;
     }},
    // eth1's second MAC is eth0's MAC: the flasher could be handed the one
    // for the other. Neither an upgrade nor a restore starts.
    {"UpgradeRefusedWhenTwoAdaptersAnswerToOneMac", {Kind::Ump, Kind::Old},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         SimAdapter second = a[1];
         // The second adapter answers to the first adapter's MAC through its second MAC; a[1]
         // itself keeps its own configuration for the expected texts.
         fixture::ConfSet(second.conf, "mac_alt", a[0].mac);
         box.AddAdapter(second);
         // Firmware is laid out for both adapters, so the refusal is not for lack of files.
         AllNewer(box, a);
     },
     {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.Both(kBanner).Both("ERROR: More than one adapter answers to MAC " + a[0].mac + ": eth0 (MAC " +
                                  a[0].mac + "), eth1 (MAC " + a[1].mac + ", second MAC " + a[0].mac +
                                  "); nothing was flashed.\n");
         // The refusal comes before any Found line and ends the run with 2: no flasher run and no
         // restart.
         e.exit_code = 2;
         return e;
     }},
    {"RestoreRefusedWhenTwoAdaptersShareAMac", {Kind::Old, Kind::Jumper},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         SimAdapter second = a[1];
         // Both adapters now report the same primary MAC, so the expected line gives eth1 the
         // first adapter's MAC.
         fixture::ConfSet(second.conf, "mac", a[0].mac);
         box.AddAdapter(second);
         const fixture::Bytes image = fixture::BuildNvram(a[0].spec);
         box.WriteFile(Backup(a[0], ".bc2.5.p8.1.2.bin"), std::string(image.begin(), image.end()));
     },
     {"-p"}, "y\n",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.Both(kBanner).Both("ERROR: More than one adapter answers to MAC " + a[0].mac + ": eth0 (MAC " +
                                  a[0].mac + "), eth1 (MAC " + a[0].mac + "); nothing was flashed.\n");
         e.exit_code = 2;
         return e;
     }},
    {"FailedRestoreDoesNotRestartTheNetwork", {Kind::Old},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         fixture::NvramSpec saved = a[0].spec;
         saved.bc_minor = 4;
         const fixture::Bytes image = fixture::BuildNvram(saved);
         box.WriteFile(Backup(a[0], ".bc2.4.p8.1.2.bin"), std::string(image.begin(), image.end()));
         DateBackup(box.HostPath(Backup(a[0], ".bc2.4.p8.1.2.bin")));
         // Every flasher run returns 6, so the single restore run fails.
         box.UseRecordingFlasher(6);
     },
     {"-p"}, "yes\n",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.Both(kBanner).Both(FoundLine(a[0]))
             .Both(BackupLine(Backup(a[0], ".bc2.4.p8.1.2.bin")))
             .Both("*** WARNING *** - Installed firmware is more recent than selected firmware.\n")
             .Both("Restore Boot Code 2.5 to 2.4 and PXE 8.1.2 to 8.1.2 -  y/n/q (n):")
             .LogOnly("yes\n")
             .ConsoleOnly(kNoticeRestore).Both(SelectingLine(a[0]))
             .Both("Restoring Boot Code 2.5 to 2.4 and PXE 8.1.2 to 8.1.2\n")
             .LogOnly("ERROR: Restore of " + a[0].description + " MAC: " + a[0].mac +
                      " failed with internal error 6\n")
             .ConsoleOnly("ERROR: Restore of " + a[0].description + " MAC: " + a[0].mac + " failed.\n")
             .Both(kWithErrors);
         e.flasher_runs = {{a[0].mac, "restorenvram", Backup(a[0], ".bc2.4.p8.1.2.bin")}};
         e.exit_code = 3;  // no restore succeeded: the network is left alone
         return e;
     }},
    {"PxeOnlyNamesTheInstalledBootCode", {Kind::Old},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) { box.AddPxe(a[0], "pxe_old.bin", {8, 2, 0}); },
     {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         // The PXE stage shows the notice and names the adapter itself.
         e.out.Both(kBanner).Both(FoundLine(a[0])).Both("*** WARNING *** - Boot Code file not found\n")
             .ConsoleOnly(kNoticeUpgrade).Both(SelectingLine(a[0]))
             .Both("Upgrading PXE 8.1.2 to 8.2.0\n").Both(kComplete);
         // With no boot code file, the PXE backup suffix names the installed boot code 2.5.
         e.flasher_runs = {UpgradeWords(a[0], false, "-mba", "/opt/telvar/nic_fw/pxe/pxe_old.bin",
                                        ".bc2.5.p8.1.2.bin")};
         e.network = kRestart;
         return e;
     }},
    {"ClpReplacingPxeForcesEveryRunButUmp", {Kind::Ump},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         AllNewer(box, a);
         // The CLP file sits in its own repository directory and index, beside the newer PXE.
         box.AddClp(a[0], "clp_ump.bin", "1.2.3");
     },
     {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         // CLP in place of an installed PXE agent is offered as an upgrade
         // and forces the boot code, PXE and CLP runs; UMP runs are forced
         // by -F only.
         e.out.Both(kBanner).Both(FoundLine(a[0])).ConsoleOnly(kNoticeUpgrade)
             .Both(SelectingLine(a[0]))
             .Both("Upgrading Boot Code 3.18 to 3.20\n")
             .Both("Upgrading PXE 12.4.7 to 12.5.0\n")
             .Both("Upgrading UMP 1.4 to 1.5\r\n")
             .Both("Upgrading PXE 12.4.7 to CLP 1.2.3\n")
             .Both(kComplete);
         // The CLP image is flashed through the same "-mba" switch as PXE, after the UMP run; only
         // the UMP run is unforced.
         e.flasher_runs = {
             UpgradeWords(a[0], true, "-bc", "/opt/telvar/nic_fw/bootcode/ump.bin", ".bc3.18.p12.4.7.bin"),
             UpgradeWords(a[0], true, "-mba", "/opt/telvar/nic_fw/pxe/pxe_ump.bin", ".bc3.20.p12.4.7.bin"),
             UpgradeWords(a[0], false, "-ump", "/opt/telvar/nic_fw/ump/ump_ump.bin", ".bc3.20.0.i1.4.bin"),
             UpgradeWords(a[0], true, "-mba", "/opt/telvar/nic_fw/clp/clp_ump.bin", ".bc3.20.c0.0.0.bin"),
         };
         e.network = kRestart;
         return e;
     }},
    {"IpmiOnlyOnTheJumperAdapterIsNotCompared", {Kind::Jumper},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) { box.AddIpmi(a[0], "ipmi.bin", "6.10"); },
     {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.Both(kBanner).Both(FoundLine(a[0])).ConsoleOnly(JumperWarning())
             .Both("*** WARNING *** - Boot Code file not found\n")
             .ConsoleOnly("\r\nThe Firmware Upgrade will take several minutes.  Please be patient\n")
             .Both("\r\nSelecting " + a[0].description + " MAC: " + a[0].mac + " \n")
             .Both("Upgrading IPMI 6.5 to 6.10\n")
             .ConsoleOnly("*** WARNING *** Replace the adapter jumper (J1) to the Write Protect position\n")
             .Both(kComplete);
         // The only run is the IPMI word list; there is no boot code file, so no boot code run.
         e.flasher_runs = {{"-nseg", a[0].mac, "seprg", "-a", "/opt/telvar/nic_fw/ipmi/ipmi.bin"}};
         e.network = kRestart;
         return e;
     }},
    {"RestoreOnTheJumperAdapterDidNotTake", {Kind::Jumper},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         fixture::NvramSpec saved = a[0].spec;
         saved.bc_minor = 10;
         const fixture::Bytes image = fixture::BuildNvram(saved);
         box.WriteFile(Backup(a[0], ".bc3.10.p12.4.7.bin"), std::string(image.begin(), image.end()));
         DateBackup(box.HostPath(Backup(a[0], ".bc3.10.p12.4.7.bin")));
     },
     {"-p"}, "y\n",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.Both(kBanner).Both(FoundLine(a[0])).ConsoleOnly(JumperWarning())
             .Both(BackupLine(Backup(a[0], ".bc3.10.p12.4.7.bin")))
             .Both("*** WARNING *** - Installed firmware is more recent than selected firmware.\n")
             .Both("Restore Boot Code 3.12 to 3.10 and PXE 12.4.7 to 12.4.7 -  y/n/q (n):")
             .LogOnly("y\n")
             .ConsoleOnly(kNoticeRestore).Both(SelectingLine(a[0]))
             .Both("Restoring Boot Code 3.12 to 3.10 and PXE 12.4.7 to 12.4.7\n")
             .Both("*** ERROR *** Firmware upgrade failed!\n")
             .Both("Verify adapter jumper (J1) is in the Write Enable position\n")
             .Both(kWithErrors);
         // The flasher returns 0 here, but the read-back finds the old boot code; unlike a failed
         // flasher run, the network is still restarted.
         e.flasher_runs = {{a[0].mac, "restorenvram", Backup(a[0], ".bc3.10.p12.4.7.bin")}};
         e.network = kRestart;
         e.exit_code = 3;
         return e;
     }},
    {"ShellSyntaxInAFileNameIsOneWord", {Kind::Old},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         // The file name holds shell syntax that would create /tmp/owned or /tmp/owned2 if it ran;
         // TEST_P checks neither file exists.
         box.AddPxe(a[0], "pxe;touch${IFS}/tmp/owned;$(touch${IFS}/tmp/owned2)'\".bin", {8, 2, 0});
     },
     {"-s"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.LogOnly(kBanner).LogOnly(FoundLine(a[0]))
             .LogOnly("*** WARNING *** - Boot Code file not found\n")
             .LogOnly(SelectingLine(a[0])).LogOnly("Upgrading PXE 8.1.2 to 8.2.0\n").LogOnly(kComplete);
         // The whole name, quotes and all, reaches the flasher as one argument word.
         e.flasher_runs = {UpgradeWords(
             a[0], false, "-mba",
             "/opt/telvar/nic_fw/pxe/pxe;touch${IFS}/tmp/owned;$(touch${IFS}/tmp/owned2)'\".bin",
             ".bc2.5.p8.1.2.bin")};
         e.network = kRestart;
         return e;
     }},
    {"JumperVerifiedBeforeTheNextAdapter", {Kind::Jumper, Kind::Old}, AllNewer, {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         // The jumper adapter comes first here, so its failed verification is reported before the
         // Old adapter's stages start.
         e.out.Both(kBanner).Both(FoundLine(a[0])).ConsoleOnly(JumperWarning()).Both(FoundLine(a[1]));
         JumperUpgrade(e, a[0], true);
         OldUpgrade(e, a[1], false);
         e.out.Both(kWithErrors);
         e.network = kRestart;
         e.exit_code = 3;
         return e;
     }},
    {"SameBootCodeSilentForceNamesOnlyTheBootCode", {Kind::Ump},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) { box.AddBootCode(a[0], "ump.bin", 3, 18); },
     {"-s", "-F"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.LogOnly(kBanner).LogOnly(FoundLine(a[0]))
             .LogOnly("*** WARNING *** - Installed Boot Code is the same version as selected Boot Code.\n")
             .LogOnly(SelectingLine(a[0])).LogOnly("Upgrading Boot Code 3.18 to 3.18\n").LogOnly(kComplete);
         // With only boot code flashed, the backup suffix names only the boot code version.
         e.flasher_runs = {UpgradeWords(a[0], true, "-bc", "/opt/telvar/nic_fw/bootcode/ump.bin", ".bc3.18.bin")};
         e.network = kRestart;
         return e;
     }},
    {"JumperVerifiedAfterAFailedBootCodeFlash", {Kind::Jumper},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         box.AddBootCode(a[0], "jumper.bin", 3, 14);
         // Every flasher run returns 3; the jumper adapter's read-back is still done after the
         // failed run, so its error lines follow the failure.
         box.UseRecordingFlasher(3);
     },
     {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.Both(kBanner).Both(FoundLine(a[0])).ConsoleOnly(JumperWarning()).ConsoleOnly(kNoticeUpgrade)
             .Both(SelectingLine(a[0])).Both("Upgrading Boot Code 3.12 to 3.14\n")
             .LogOnly(FailedUpgradeLog(a[0], "3")).ConsoleOnly(FailedUpgradeConsole(a[0]))
             .Both("*** ERROR *** Firmware upgrade failed!\n")
             .Both("Verify adapter jumper (J1) is in the write enable position\n")
             .Both(kWithErrors);
         e.flasher_runs = {UpgradeWords(a[0], false, "-bc", "/opt/telvar/nic_fw/bootcode/jumper.bin",
                                        ".bc3.12.bin")};
         e.network = kRestart;
         e.exit_code = 3;
         return e;
     }},
    {"JumperPxeReadsBackUnchanged", {Kind::Jumper},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) { box.AddPxe(a[0], "pxe.bin", {12, 5, 0}); },
     {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.Both(kBanner).Both(FoundLine(a[0])).ConsoleOnly(JumperWarning())
             .Both("*** WARNING *** - Boot Code file not found\n").ConsoleOnly(kNoticeUpgrade)
             .Both(SelectingLine(a[0])).Both("Upgrading PXE 12.4.7 to 12.5.0\n")
             .Both("*** ERROR *** Firmware upgrade failed!\n")
             .Both("Verify adapter jumper (J1) is in the Write Enable position\n")
             .Both(kWithErrors);
         // The PXE stage is verified on the jumper adapter too, and its unchanged read-back fails
         // the run with 3.
         e.flasher_runs = {UpgradeWords(a[0], false, "-mba", "/opt/telvar/nic_fw/pxe/pxe.bin",
                                        ".bc3.12.p12.4.7.bin")};
         e.network = kRestart;
         e.exit_code = 3;
         return e;
     }},
    {"JumperWithoutDiagnosticModeIsNotVerified", {Kind::Jumper},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         // The inventory enters and leaves diagnostic mode once; the second
         // entry is the verification's.
         SimAdapter jumper = a[0];
         // The second diagnostic-mode entry fails with 5, so the read-back never happens and the
         // run counts as complete with exit code 0.
         fixture::ConfSet(jumper.conf, "fail.MivoInitDiag@2", "5");
         box.AddAdapter(jumper);
         box.AddBootCode(a[0], "jumper.bin", 3, 14);
     },
     {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.Both(kBanner).Both(FoundLine(a[0])).ConsoleOnly(JumperWarning()).ConsoleOnly(kNoticeUpgrade)
             .Both(SelectingLine(a[0])).Both("Upgrading Boot Code 3.12 to 3.14\n").Both(kComplete);
         e.flasher_runs = {UpgradeWords(a[0], false, "-bc", "/opt/telvar/nic_fw/bootcode/jumper.bin",
                                        ".bc3.12.bin")};
         e.network = kRestart;
         return e;
     }},
    {"UmpOnlyLogsItsNotice", {Kind::Ump},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) { box.AddUmp(a[0], "ump.bin", "UMP 1.5"); },
     {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         // Here the notice goes to both channels and the Selecting line ends in \r\n, unlike the
         // boot code and PXE stages' forms.
         e.out.Both(kBanner).Both(FoundLine(a[0])).Both("*** WARNING *** - Boot Code file not found\n")
             .Both("\r\nThe Firmware Upgrade will take several minutes.  Please be patient\n")
             .Both("\r\nSelecting " + a[0].description + " MAC: " + a[0].mac + " \r\n")
             .Both("Upgrading UMP 1.4 to 1.5\r\n").Both(kComplete);
         // Boot code is untouched, so the UMP backup suffix names the installed 3.18.
         e.flasher_runs = {UpgradeWords(a[0], false, "-ump", "/opt/telvar/nic_fw/ump/ump.bin",
                                        ".bc3.18.0.i1.4.bin")};
         e.network = kRestart;
         return e;
     }},
    // An adapter's UMP version that cannot be read is only unknown: a run
    // with nothing to do ends with 2, a clean flash with 0.
    {"UmpCapableWithoutUmpFirmwareNothingToDo", {Kind::Ump},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) { box.AddAdapter(WithoutUmpFirmware(a[0])); },
     {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         // No UMP stage is offered against the unknown UMP version, and no other file exists.
         e.out.Both(kBanner).Both(FoundLine(a[0])).Both("*** WARNING *** - Boot Code file not found\n");
         e.exit_code = 2;
         return e;
     }},
    {"UmpCapableWithoutUmpFirmwareBootCodeFlashed", {Kind::Ump},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         box.AddAdapter(WithoutUmpFirmware(a[0]));
         box.AddBootCode(a[0], "ump.bin", 3, 20);
     },
     {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         e.out.Both(kBanner).Both(FoundLine(a[0])).ConsoleOnly(kNoticeUpgrade).Both(SelectingLine(a[0]))
             .Both("Upgrading Boot Code 3.18 to 3.20\n").Both(kComplete);
         // The backup suffix leaves out the UMP version, since none could be read.
         e.flasher_runs = {UpgradeWords(a[0], false, "-bc", "/opt/telvar/nic_fw/bootcode/ump.bin",
                                        ".bc3.18.bin")};
         e.network = kRestart;
         return e;
     }},
    // An adapter the library lists but cannot describe is left out like a
    // filtered one; the adapter beside it is served as if it were alone.
    {"UndescribedAdapterBesideAGoodOne", {Kind::Ump, Kind::Old}, FirstFails("MivoGetPhyNic", "6"), {"-y"}, "",
     OnlySecondUpgraded},
    {"AdapterWithoutNicInfoBesideAGoodOne", {Kind::Ump, Kind::Old}, FirstFails("MivoGetZOLTNicInfoEx", "6"),
     {"-y"}, "", OnlySecondUpgraded},
    // A served adapter that cannot enter diagnostic mode is left unserved:
    // the run ends with errors, and one line says which adapter and why.
    {"DiagnosticModeFailsOnAServedAdapter", {Kind::Old, Kind::Ump},
     [](UpgradeSandbox& box, const std::vector<SimAdapter>& a) {
         // The failing adapter is eth1, the second in the listing; the Old adapter is eth0 and is
         // served.
         SimAdapter failing = a[1];
         fixture::ConfSet(failing.conf, "fail.MivoInitDiag", "7");
         box.AddAdapter(failing);
         AllNewer(box, a);
     },
     {"-y"}, "",
     [](const std::vector<SimAdapter>& a) {
         Expected e;
         // The error line comes before the Found line of the adapter that is still served.
         e.out.Both(kBanner)
             .Both("ERROR: Could not enter diagnostic mode on " + a[1].description + " MAC: " + a[1].mac +
                   " (status 7); it and every adapter after it are left unchanged.\n")
             .Both(FoundLine(a[0]));
         OldUpgrade(e, a[0], true);
         e.out.Both(kWithErrors);
         e.network = kRestart;
         e.exit_code = 3;
         return e;
     }},
};

// Lets the test framework print a row by its name instead of its raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

// Each row runs in a fresh sandbox; the fixture is both the sandbox and the parameter holder.
class UpgradeRuns : public UpgradeSandbox, public ::testing::WithParamInterface<Scenario> {};

TEST_P(UpgradeRuns, Scenario) {
    const Scenario& scenario = GetParam();
    std::vector<SimAdapter> adapters;
    for (Kind kind : scenario.adapters) {
        adapters.push_back(MakeAdapter(kind));
        // The library lists adapters by name: name them in the row's order.
        adapters.back().name = "eth" + std::to_string(adapters.size() - 1);
        AddAdapter(adapters.back());
    }
    // The default flasher returns 0 for every run; it is set before setup so a row's setup can
    // replace it or key outcomes onto it.
    UseRecordingFlasher(0);
    scenario.setup(*this, adapters);
    // Built before the run from the plain adapters, so nothing the run writes can shape what is
    // expected.
    const Expected expected = scenario.expected(adapters);

    const RunResult result = RunWithInput(scenario.args, scenario.input);
    // The run's standard error is printed only when the exit code differs.
    EXPECT_EQ(result.exit_code, expected.exit_code) << result.err;
    EXPECT_EQ(result.out, expected.out.console);
    EXPECT_EQ(ReadFile(kLogFile), expected.out.log);
    // Compares the word lists of every flasher run, in order; a row with no runs expects the
    // flasher never to be started.
    EXPECT_EQ(FlasherRuns(), expected.flasher_runs);
    // The command log holds the network and driver commands the run issued, compared in order with
    // the row's list.
    EXPECT_EQ(CommandLog(), expected.network);
    // Nothing a file name says is ever run.
    EXPECT_FALSE(Exists("/tmp/owned"));
    EXPECT_FALSE(Exists("/tmp/owned2"));
}

// The test names come from the rows' names, so each name must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Machines, UpgradeRuns, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace telvar::test::upgrade
