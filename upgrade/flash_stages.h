// Execution stages: one run of the external flasher per image accepted for
// an adapter, which must be the library's current adapter (a stage that
// saves the NVRAM itself reads it through the library). A stage whose
// selection bit is clear does nothing; RestoreNvram returns 0, or 3 when
// the flasher failed. Outcomes are recorded in g_runFlags (RUN_FLASHED,
// RUN_ERRORS, RUN_VERIFY_PENDING), which is what the driver reads.
#pragma once

#include <string>

#include "console/output.h"
#include "run/components.h"
#include "run/state.h"

int RestoreNvram(const AdapterRecords& adapter);
// The upgrade stages of the adapter in their order (run/components.h
// FLASH_ORDER): UpgradeBootCode, UpgradePXE, UpgradeIPMI, UpgradeUMP (on
// UMP-capable adapters only) and UpgradeCLP, each the row's stage under the
// component's name.
void FlashUpgradeImages(const AdapterRecords& adapter);
void UpgradeBootCode(const AdapterRecords& adapter);
void UpgradePXE(const AdapterRecords& adapter);
void UpgradeIPMI(const AdapterRecords& adapter);
void UpgradeUMP(const AdapterRecords& adapter);
void UpgradeCLP(const AdapterRecords& adapter);

// What the history says of a flasher run: the component of the stage (the
// key of its row, or of NVRAM_RESTORE for a whole-NVRAM restore), the
// installed version and the image's version, each empty where the utility
// does not know it.
struct FlashVersions {
    const char* component;
    std::string installed;
    std::string image;
};
FlashVersions VersionsOf(const ComponentRow& stage, const AdapterInventory& inv, const ImageCandidate& cand);
FlashVersions RestoreVersionsOf(const AdapterInventory& inv, const ImageCandidate& cand);

// Output with the log suspended around it: the line reaches the console only.
void ConsoleOnly(const char* format, ...) TELVAR_PRINTF(1, 2);

// Where the flasher saves the adapter's NVRAM before programming it: the
// backup directory, the MAC text in 12 columns and a version suffix, as the
// stage's row says (IPMI: the backup the utility saves itself before the
// management firmware flash). The name as computed; a stage takes the first
// free name from it (name_2.bin, ...) when a file is already there.
std::string BackupFileName(const ComponentRow& stage, const AdapterInventory& inventory,
                           const ImageCandidate& candidate);
