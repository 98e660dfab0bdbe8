// Where the QEMU engine's guest keeps what it needs, and the mailbox
// between the guest and the host. Guest-physical addresses equal host
// addresses: the host maps guest RAM at the same addresses (file offset =
// guest-physical address), so the simulator's fixed places
// (sim/address_map/fixed_places.h) are guest RAM as they stand, and TSEG covers
// the SMRAM arena and the image copies.
//
// The ROM's assembly gets these values from the build, which turns every
// `constexpr uint64_t Name = value;` line of this file into a nasm %define:
// keep each on one line.
#pragma once

#include <cstdint>

namespace qemu {

// Guest RAM: all of it below 4 GiB on q35 (less than 2.75 GiB), TSEG at its top.
constexpr uint64_t GuestRamSize = 0x54100000;
constexpr uint64_t TsegBase = 0x40000000;
constexpr uint64_t TsegMbytes = 321;
// SMBASE after relocation: the SMI entry at +0x8000, the save state at the
// top of the 64 KiB above it. The last MiB of TSEG holds the ROM's SMM part.
constexpr uint64_t SmmBase = 0x54000000;
constexpr uint64_t SmmEntry = 0x54008000;
constexpr uint64_t SmmPageTables = 0x54010000;
constexpr uint64_t SmmData = 0x54018000;
constexpr uint64_t SmmStackTop = 0x54080000;
// The processor's first SMBASE (its save-state SMBASE field at +0xFF00).
constexpr uint64_t DefaultSmbase = 0x30000;
constexpr uint64_t SaveStateSmbase = 0xFF00;
// Below the fixed places: the ROM's DXE side (page tables, descriptor
// tables, its stack) and the mailbox, outside SMRAM so both worlds reach it.
constexpr uint64_t DxePageTables = 0x00100000;
constexpr uint64_t DxeData = 0x00108000;
constexpr uint64_t DxeStackTop = 0x00180000;
constexpr uint64_t Mailbox = 0x00200000;
constexpr uint64_t MailboxSize = 0x1000;

// The mailbox: two slots, one written by each side. A side fills its slot,
// then increments the slot's sequence number; the other side waits for the
// number to change. Host and guest alternate strictly: every host message
// is answered by exactly one guest message.
constexpr uint64_t ToGuest = 0x000;
constexpr uint64_t ToHost = 0x400;
// Fields of both slots.
constexpr uint64_t SlotSeq = 0x00;
constexpr uint64_t SlotKind = 0x08;
constexpr uint64_t SlotTarget = 0x10;
constexpr uint64_t SlotRcx = 0x18;
constexpr uint64_t SlotRdx = 0x20;
constexpr uint64_t SlotR8 = 0x28;
constexpr uint64_t SlotR9 = 0x30;
constexpr uint64_t SlotRsp = 0x38;
constexpr uint64_t SlotRax = 0x40;
constexpr uint64_t SlotTsc = 0x48;
// An exception report: the vector, the error code, CR2, whether in SMM,
// then rax..r15 (in encoding order) and rip, rflags.
constexpr uint64_t SlotVector = 0x50;
constexpr uint64_t SlotError = 0x58;
constexpr uint64_t SlotCr2 = 0x60;
constexpr uint64_t SlotInSmm = 0x68;
constexpr uint64_t SlotRegs = 0x70;
constexpr uint64_t SlotRip = 0xF0;
constexpr uint64_t SlotRflags = 0xF8;

// Host to guest.
constexpr uint64_t KindAnswer = 1;    // a service's result (rax)
constexpr uint64_t KindCallDxe = 2;   // call target(rcx, rdx, r8, r9) on stack rsp, outside SMM
constexpr uint64_t KindCallSmm = 3;   // the same inside SMM (entered by an SMI when outside)
constexpr uint64_t KindLock = 4;      // close TSEG and set D_LCK
constexpr uint64_t KindReadMsr = 5;   // rax = MSR rcx, read inside SMM
// Guest to host.
constexpr uint64_t KindReady = 16;      // the ROM has set the machine up
constexpr uint64_t KindService = 17;    // driver code called host address target
constexpr uint64_t KindDone = 18;       // the call asked for returned rax
constexpr uint64_t KindException = 19;  // an exception the ROM cannot take as a service call
constexpr uint64_t KindReadMsrSite = 20;  // driver code reached an RDMSR the host answers (MSR in rcx)

// The guest's clock when its last wait for the host ended: with each
// message's clock the host tells the time the guest spent waiting.
constexpr uint64_t GuestResumed = 0x808;

// The RDMSR instructions whose answer the host gives (at most two: debug
// registers DR0 and DR1 break on them; the driver uses DR2, DR3 and DR7
// itself). Written by the host before it posts a call; the ROM arms the
// breakpoints before every call it runs.
constexpr uint64_t MsrSiteCount = 0x900;
constexpr uint64_t MsrSites = 0x908;

// The software-SMI command the ROM writes to enter SMM for a call.
constexpr uint64_t RomSmiCommand = 0x5A;

}  // namespace qemu
