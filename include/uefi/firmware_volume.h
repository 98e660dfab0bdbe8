// The PI firmware file system format: volume header and block map, file
// header, section headers and dependency-expression opcodes. Everything is
// little-endian and packed as laid out here; offsets are from the start of
// each structure.
#pragma once

#include "uefi/base.h"

// --- Volume -------------------------------------------------------------------
// {8C8CE578-8A3D-4F1C-9935-896185C32DD3}: files of at most 16 MiB
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
// {5473C07A-3DCB-4DCA-BD6F-1E9689E7349A}: also large files
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM3_GUID = {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"
constexpr UINT8 EFI_FVH_REVISION = 2;
constexpr UINT32 EFI_FVB2_ERASE_POLARITY = 0x00000800;

struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);

// Followed by the block map, ended by a {0, 0} entry; HeaderLength covers both.
struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;  // the header's 16-bit words sum to 0
  UINT16 ExtHeaderOffset;
  UINT8 Reserved;
  UINT8 Revision;
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 0x10);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 0x20);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 0x28);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 0x2C);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 0x30);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 0x32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 0x34);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 0x37);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 0x38);  // the block map follows

struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);

// --- File -----------------------------------------------------------------------
constexpr UINT8 EFI_FV_FILETYPE_RAW = 0x01;
constexpr UINT8 EFI_FV_FILETYPE_FREEFORM = 0x02;
constexpr UINT8 EFI_FV_FILETYPE_DRIVER = 0x07;  // a DXE driver
constexpr UINT8 EFI_FV_FILETYPE_MM = 0x0A;      // an SMM driver
constexpr UINT8 EFI_FV_FILETYPE_COMBINED_MM_DXE = 0x0C;
constexpr UINT8 EFI_FV_FILETYPE_MM_CORE_STANDALONE = 0x0F;  // the last type that holds sections
constexpr UINT8 EFI_FV_FILETYPE_FFS_PAD = 0xF0;

constexpr UINT8 FFS_ATTRIB_LARGE_FILE = 0x01;
constexpr UINT8 FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;  // bits 5..3 name 128 KiB .. 16 MiB
constexpr UINT8 FFS_ATTRIB_DATA_ALIGNMENT = 0x38;  // bits 5..3
constexpr UINT8 FFS_ATTRIB_CHECKSUM = 0x40;
constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;  // IntegrityCheck.File without FFS_ATTRIB_CHECKSUM

// State bits as written in a volume whose erase polarity is 0; with erase
// polarity 1 every bit is stored inverted.
constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
constexpr UINT8 EFI_FILE_DELETED = 0x10;
constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  UINT8 IntegrityCheckHeader;  // the header's bytes sum to 0 with State and the file check taken as 0
  UINT8 IntegrityCheckFile;    // the data's bytes sum to 0 with it, or FFS_FIXED_CHECKSUM
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];  // the whole file, header included; 0 for a large file
  UINT8 State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(offsetof(EFI_FFS_FILE_HEADER, IntegrityCheckHeader) == 0x10);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 0x12);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 0x14);
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 0x17);

// A large file (FFS_ATTRIB_LARGE_FILE): the 64-bit size follows the header.
struct EFI_FFS_FILE_HEADER2 {
  EFI_FFS_FILE_HEADER Header;
  UINT64 ExtendedSize;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32);

constexpr UINT32 FFS_FILE_ALIGNMENT = 8;  // each file, from the start of its volume
constexpr UINT32 FFS_MAX_FILE_SIZE = 0xFFFFFF;

// --- Sections ---------------------------------------------------------------------
constexpr UINT8 EFI_SECTION_PE32 = 0x10;
constexpr UINT8 EFI_SECTION_PIC = 0x11;
constexpr UINT8 EFI_SECTION_TE = 0x12;
constexpr UINT8 EFI_SECTION_DXE_DEPEX = 0x13;
constexpr UINT8 EFI_SECTION_VERSION = 0x14;
constexpr UINT8 EFI_SECTION_USER_INTERFACE = 0x15;
constexpr UINT8 EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
constexpr UINT8 EFI_SECTION_RAW = 0x19;
constexpr UINT8 EFI_SECTION_PEI_DEPEX = 0x1B;
constexpr UINT8 EFI_SECTION_MM_DEPEX = 0x1C;

struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];  // header included; 0xFFFFFF: the 32-bit size follows
  UINT8 Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);

struct EFI_COMMON_SECTION_HEADER2 {
  EFI_COMMON_SECTION_HEADER Header;
  UINT32 ExtendedSize;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);

constexpr UINT32 EFI_SECTION_ALIGNMENT = 4;  // each section, from the start of the file data
constexpr UINT32 EFI_SECTION_SIZE_EXTENDED = 0xFFFFFF;

// --- Dependency expressions (postfix, ended by EFI_DEP_END) -----------------------
constexpr UINT8 EFI_DEP_BEFORE = 0x00;  // GUID follows; alone, first
constexpr UINT8 EFI_DEP_AFTER = 0x01;   // GUID follows; alone, first
constexpr UINT8 EFI_DEP_PUSH = 0x02;    // GUID follows: TRUE when that protocol is installed
constexpr UINT8 EFI_DEP_AND = 0x03;
constexpr UINT8 EFI_DEP_OR = 0x04;
constexpr UINT8 EFI_DEP_NOT = 0x05;
constexpr UINT8 EFI_DEP_TRUE = 0x06;
constexpr UINT8 EFI_DEP_FALSE = 0x07;
constexpr UINT8 EFI_DEP_END = 0x08;
constexpr UINT8 EFI_DEP_SOR = 0x09;  // schedule on request; first only
