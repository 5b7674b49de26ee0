// Interface of the adapter management library libmivo_x64.so.6, as this
// utility uses it. Every function returns 0 on success and a library error
// code otherwise. Records are caller memory, zero-filled, with `version` set
// before the call; their layouts are fixed by the library and checked below.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Record versions the utility speaks.
constexpr uint32_t MIVO_RECORD_VERSION = 6;
constexpr uint8_t MIVO_ASF_RECORD_VERSION = 8;

// Vendor NIC-information record, 160 bytes.
struct MIVO_NIC_INFO {
    uint32_t version;
    uint8_t reserved0[124];
    uint32_t feature_bits;  // bit 0x4 is read by the device description
    uint8_t reserved1[28];
};

// Physical-NIC record, 712 bytes.
struct MIVO_PHY_NIC {
    uint32_t version;
    uint32_t status;  // bit 0x1: the adapter cannot be used
    uint32_t nic_type;
    uint32_t handle;
    char if_name[128];
    uint8_t reserved0[36];
    char description[128];
    uint8_t reserved1[16];
    uint32_t driver_loaded;
    char mac_alt[13];
    uint8_t reserved2[7];
    char mac[13];
    uint8_t reserved3[99];
    uint32_t vendor_id;
    uint32_t device_id;
    uint32_t subsys_vendor_id;
    uint32_t subsys_device_id;
    uint8_t reserved4[120];
    uint32_t chip_rev;  // family code in bits 12 and up (flash register test)
    uint8_t reserved5[16];
    uint32_t asic_rev;  // family code in bits 12 and up (every other test)
    uint8_t reserved6[92];
};

// One record of the ASF table, 1604 bytes.
struct MIVO_ASF_TABLE {
    uint8_t version;
    uint8_t reserved0[1575];
    char firmware_ver_desc[16];
    uint8_t reserved1[12];
};

uint32_t MivoGetVersion(uint32_t* major, uint32_t* minor, uint32_t* build);
uint32_t MivoInitializeEx(void* reserved);
uint32_t MivoUninitialize(void);
uint32_t MivoGetNumPhyNicEx(uint32_t* count);
uint32_t MivoGetAllPhyNicHandles(uint32_t* handles, uint32_t count);
uint32_t MivoGetPhyNic(uint32_t handle, MIVO_PHY_NIC* nic);
uint32_t MivoGetZOLTNicInfoEx(uint32_t handle, MIVO_NIC_INFO* info);
uint32_t MivoInitDiag(uint32_t handle);
uint32_t MivoUnInitDiag(uint32_t handle);
uint32_t MivoReadFirmware(uint32_t handle, uint32_t offset, void* buffer, uint32_t words,
                          const char* key);
uint32_t MivoWriteFirmware(uint32_t handle, uint32_t offset, const void* buffer, uint32_t words,
                           const char* key);
uint32_t MivoReadNicMem(uint32_t handle, uint32_t space, uint32_t offset, uint32_t* value,
                        const char* key);
uint32_t MivoGetASFTable(uint32_t handle, MIVO_ASF_TABLE* table);

}  // extern "C"

static_assert(sizeof(MIVO_NIC_INFO) == 160, "nic_info record is 160 bytes");
static_assert(offsetof(MIVO_NIC_INFO, version) == 0, "nic_info.version");
static_assert(offsetof(MIVO_NIC_INFO, feature_bits) == 128, "nic_info.feature_bits");

static_assert(sizeof(MIVO_PHY_NIC) == 712, "phy_nic record is 712 bytes");
static_assert(offsetof(MIVO_PHY_NIC, version) == 0, "phy_nic.version");
static_assert(offsetof(MIVO_PHY_NIC, status) == 4, "phy_nic.status");
static_assert(offsetof(MIVO_PHY_NIC, nic_type) == 8, "phy_nic.nic_type");
static_assert(offsetof(MIVO_PHY_NIC, handle) == 12, "phy_nic.handle");
static_assert(offsetof(MIVO_PHY_NIC, if_name) == 16, "phy_nic.if_name");
static_assert(offsetof(MIVO_PHY_NIC, description) == 180, "phy_nic.description");
static_assert(offsetof(MIVO_PHY_NIC, driver_loaded) == 324, "phy_nic.driver_loaded");
static_assert(offsetof(MIVO_PHY_NIC, mac_alt) == 328, "phy_nic.mac_alt");
static_assert(offsetof(MIVO_PHY_NIC, mac) == 348, "phy_nic.mac");
static_assert(offsetof(MIVO_PHY_NIC, vendor_id) == 460, "phy_nic.vendor_id");
static_assert(offsetof(MIVO_PHY_NIC, device_id) == 464, "phy_nic.device_id");
static_assert(offsetof(MIVO_PHY_NIC, subsys_vendor_id) == 468, "phy_nic.subsys_vendor_id");
static_assert(offsetof(MIVO_PHY_NIC, subsys_device_id) == 472, "phy_nic.subsys_device_id");
static_assert(offsetof(MIVO_PHY_NIC, chip_rev) == 596, "phy_nic.chip_rev");
static_assert(offsetof(MIVO_PHY_NIC, asic_rev) == 616, "phy_nic.asic_rev");

static_assert(sizeof(MIVO_ASF_TABLE) == 1604, "ASF record is 1604 bytes");
static_assert(offsetof(MIVO_ASF_TABLE, version) == 0, "ASF record version");
static_assert(offsetof(MIVO_ASF_TABLE, firmware_ver_desc) == 1576, "ASF firmware_ver_desc");
