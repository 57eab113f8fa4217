#pragma once
// On-disk partition table records shared by the installer engine and tarncli: the classic MBR
// sector, the GPT header and entries, and the 34-sector GPT image at the head of a GPT disk.
// All integers are little-endian; the records are packed and their layout is checked below.
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct tarn_mbr_entry {
    uint8_t Active;        // 0x80 bootable, 0x00 not
    uint8_t StartHead;
    uint16_t StartSectorCylinder; // sector in bits 0-5, cylinder (mod 1024) in bits 6-15
    uint8_t FsFlag;        // partition type byte
    uint8_t EndHead;
    uint16_t EndSectorCylinder;
    uint32_t StartSectorId; // first LBA
    uint32_t SectorCount;
};

struct tarn_mbr_sector {
    uint8_t BootCode[440]; // DiskId lives at bytes 384..399 inside the boot code
    uint32_t DiskSignature;
    uint8_t Reserved[2];
    tarn_mbr_entry PartTbl[4];
    uint8_t BootSignature[2]; // 0x55 0xAA
};

struct tarn_gpt_header {
    uint8_t Signature[8]; // "EFI PART"
    uint32_t Version;     // 0x00010000
    uint32_t Length;      // 92
    uint32_t Crc;
    uint32_t Reserved1;
    uint64_t EfiStartLBA;
    uint64_t EfiBackupLBA;
    uint64_t PartAreaStartLBA;
    uint64_t PartAreaEndLBA;
    uint8_t DiskGuid[16];
    uint64_t PartTblStartLBA;
    uint32_t PartTblTotNum;
    uint32_t PartTblEntryLen;
    uint32_t PartTblCrc;
    uint8_t Reserved2[420];
};

struct tarn_gpt_entry {
    uint8_t PartType[16];
    uint8_t PartGuid[16];
    uint64_t StartLBA;
    uint64_t LastLBA; // inclusive
    uint64_t Attr;
    uint8_t Name[72]; // 36 UTF-16LE code units
};

struct tarn_gpt_image {
    tarn_mbr_sector ProtectiveMbr;
    tarn_gpt_header Head;
    tarn_gpt_entry Entries[128];
};

#pragma pack(pop)

static_assert(sizeof(tarn_mbr_entry) == 16, "MBR entry is 16 bytes");
static_assert(offsetof(tarn_mbr_entry, FsFlag) == 4, "MBR entry layout");
static_assert(offsetof(tarn_mbr_entry, StartSectorId) == 8, "MBR entry layout");
static_assert(offsetof(tarn_mbr_entry, SectorCount) == 12, "MBR entry layout");
static_assert(sizeof(tarn_mbr_sector) == 512, "MBR sector is 512 bytes");
static_assert(offsetof(tarn_mbr_sector, DiskSignature) == 440, "MBR layout");
static_assert(offsetof(tarn_mbr_sector, PartTbl) == 446, "MBR layout");
static_assert(offsetof(tarn_mbr_sector, BootSignature) == 510, "MBR layout");
static_assert(sizeof(tarn_gpt_header) == 512, "GPT header is one sector");
static_assert(offsetof(tarn_gpt_header, Crc) == 16, "GPT header layout");
static_assert(offsetof(tarn_gpt_header, EfiStartLBA) == 24, "GPT header layout");
static_assert(offsetof(tarn_gpt_header, DiskGuid) == 56, "GPT header layout");
static_assert(offsetof(tarn_gpt_header, PartTblStartLBA) == 72, "GPT header layout");
static_assert(offsetof(tarn_gpt_header, PartTblCrc) == 88, "GPT header layout");
static_assert(sizeof(tarn_gpt_entry) == 128, "GPT entry is 128 bytes");
static_assert(offsetof(tarn_gpt_entry, StartLBA) == 32, "GPT entry layout");
static_assert(offsetof(tarn_gpt_entry, Attr) == 48, "GPT entry layout");
static_assert(offsetof(tarn_gpt_entry, Name) == 56, "GPT entry layout");
static_assert(sizeof(tarn_gpt_image) == 17408, "GPT image is 34 sectors");
static_assert(offsetof(tarn_gpt_image, Head) == 512, "GPT image layout");
static_assert(offsetof(tarn_gpt_image, Entries) == 1024, "GPT image layout");

// Where the DiskId sits inside the MBR boot code, and the boot code byte holding the low byte of
// the stage-1 image's start sector.
const size_t TARN_MBR_DISKID_OFFSET = 384;
const size_t TARN_MBR_STAGE1_SECTOR_OFFSET = 92;

// Fixed values of the Tarnwick layout.
extern const uint8_t TARN_GPT_BASIC_DATA_GUID[16];
const uint64_t TARN_GPT_PART2_ATTR = 0x8000000000000000ULL;
const uint8_t TARN_MBR_TYPE_DATA = 0x07;
const uint8_t TARN_MBR_TYPE_EFI = 0xEF;
const uint8_t TARN_MBR_TYPE_PROTECTIVE = 0xEE;
#define TARN_PART1_NAME "Tarnwick"
#define TARN_PART2_NAME "RODAVEZ"

// Reflected CRC-32 (polynomial 0xEDB88320) as GPT prescribes.
extern const uint32_t g_crc_table[256];
uint32_t tarn_crc32(const void *data, size_t len);
// The CRC-32 of the bytes so far (crc, 0 for none) followed by data: tarn_crc32 of a text in parts.
uint32_t tarn_crc32_continue(uint32_t crc, const void *data, size_t len);

// Clears the 72-byte name field and widens up to 36 ASCII characters into it.
void tarnwick_fill_gpt_partname(uint8_t name[72], const char *text);

// Recomputes PartTblCrc over the entries, then the header CRC over Length bytes.
void tarn_gpt_seal(tarn_gpt_image *img);
// Header CRC alone: Crc = 0, then CRC-32 over Length bytes (at most one sector).
void tarn_gpt_header_seal(tarn_gpt_header *head);
// The backup header derived from the primary: LBAs exchanged, entries at EfiBackupLBA - 32.
void tarn_gpt_derive_backup(const tarn_gpt_header *primary, tarn_gpt_header *backup);

// CHS of an LBA for a head count, and their packing into an MBR entry's 16-bit word.
struct tarn_chs {
    uint32_t cylinder;
    uint32_t head;
    uint32_t sector;
};
tarn_chs tarn_lba_to_chs(uint64_t lba, uint32_t heads);
uint16_t tarn_chs_pack(uint32_t sector, uint32_t cylinder);
// Readers' view of a packed word: the sector (bits 0-5 of the first byte) and the cylinder
// (second byte * 4 + bits 6-7 of the first byte).
uint32_t tarn_chs_word_sector(uint16_t word);
uint32_t tarn_chs_word_cylinder(uint16_t word);

// The protective MBR entry of a GPT disk of the given size in sectors.
void tarn_fill_protective_entry(tarn_mbr_entry *entry, uint64_t disk_sectors);
