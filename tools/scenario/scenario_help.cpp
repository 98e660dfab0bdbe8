// The text of every step, for --help and the user guide.
#include "tools/scenario/scenario.h"

namespace scenario {

// One raw string literal, printed as it stands: line breaks and leading spaces are part of the
// text, a backslash would appear as itself, and the character pair that closes the literal must
// not occur inside it. The text is written by hand and not built from the step tables, so a step,
// keyword or default changed in a parser has to be changed here too; for example, the debug
// back-ends and the kinds of SMRAM access are also spelled out in their parsers. As a
// namespace-scope const it is visible to other files only if an earlier declaration makes it
// extern.
const char* const StepHelpText =
    R"(Scenario steps (one per line; '#' starts a comment; numbers decimal or 0x hex;
GUIDs in registry form or by name, e.g. BootScriptRecordBox; TRUE/FALSE
for 1/0; smmreset-sim --list steps|services|guids|phases|ops|places names
what the steps take):

 Platform set-up (the ones marked * only before the first load):
  engine hosted|image|qemu|hosted-settings *  the engine (--engine wins over it)
  setting NAME VALUE *            a build setting (runs the hosted settings engine)
  pm REG VALUE                    south-bridge PM register REG holds VALUE
  pm1-control VALUE               the PM1 control register's value
  msr MSR VALUE | msr MSR absent  an MSR's value, or make it unknown (a fault)
  cpuid LEAF EAX EBX ECX EDX      what CPUID answers for LEAF
  dr N VALUE                      debug register N (0-3, 6, 7)
  cr4 VALUE                       the CR4 value
  board simulated|q35 *           the board the machine answers as (q35: as QEMU's
                                  q35 where it lacks the driver's devices;
                                  --board wins over it)
  msrs machine|q35 *              who answers MSR reads: the simulated machine, or
                                  q35's processor (0, writes dropped; --msrs wins)
  pcd NAME VALUE                  a dynamic configuration value by name
  smram PHYS CPU SIZE [STATE] *   an SMRAM range; the first replaces the default one
  hob heap HANDLE SIZE KIND IMPORT [BYTE...] *
                                  a heap HOB (contents: the bytes, then zeros;
                                  SIZE at most 65488; IMPORT 1 imports it)
  hob guid GUID [BYTE...] *       a GUID HOB with these data bytes
  hob raw BYTE... *               a HOB of any type, its bytes as given (header too)
  debugger-header ENABLED BUFFERED SIZE COUNT FILTER *
                                  a debugger's DebuggerOutputHeader as heap HOB 0xA014
                                  (SIZE at most 0xFDCF; used while DR3 is nonzero)
  boot-script-record LENGTH PAGES | boot-script-record no-table *
                                  the outside module publishes BootScriptPrivateData
                                  and its script table (or a record without a table)
  s3-save-table [bad-signature|bad-marker] *
                                  the module that fills the S3-save table: it sets
                                  the table's address in the record right after the
                                  first load
  comm-buffer | no-comm-buffer *  the 40-byte communication buffer in
                                  S3SaveCommBufferAddress and the command-1 SMM
                                  handler, or neither
  protocol absent NAME *          leave a platform protocol out: smm-base2,
                                  smm-access2, smm-communication, sx-dispatch2,
                                  sw-dispatch2, smbus, pcd-dxe, pcd-smm,
                                  pcd-others, hob-list
  fail SERVICE [on N | from N] [status NAME]
                                  call N of SERVICE (or N and every later one)
                                  fails with NAME (default EFI_OUT_OF_RESOURCES);
                                  "allocation" counts every allocation service
  simulator-cpuid on|off          answer the simulator's private CPUID leaf
  error-stop-cycles N             full POST cycles an error stop shows before the end
  time-limit SECONDS              end the run after SECONDS (a fraction too, 0.5;
                                  0: no limit); --time-limit wins
  smram-lock observe|enforce *    after SMM ready-to-lock, DXE code's fetches, reads
                                  and writes of SMRAM are noted and happen (observe,
                                  the default) or meet a locked chipset: a fault,
                                  all ones, a dropped write (enforce, image engine)
  pool plain|guarded *            the pool's layout: allocations side by side
                                  (plain, the default), or each ending at a page
                                  boundary before an inaccessible page, the bytes
                                  up to it checked at its free, freed ones
                                  inaccessible: an access past one is a fault
                                  naming it (guarded); --pool wins
  stack BYTES                     the driver stack's size (default 16384, 4096 up
                                  to 16711680); --stack wins

 The driver and the boot:
  load [outside-smm] [copies N] [sw-smi-reset]
                                  load the driver (in SMM unless outside-smm);
                                  sw-smi-reset: the SMM module that resets on
                                  software SMIs 0xC0 cold, 0xC1 warm, 0xC2
                                  shutdown (its image on the image engine)
  phase NAME                      end-of-dxe, dxe-smm-ready-to-lock,
                                  smm-ready-to-lock, ready-to-boot,
                                  exit-boot-services, legacy-boot, s3-entry,
                                  end-of-s3-resume, virtual-address-change
  reset cold|warm|shutdown|N      ResetSystem through SmmResetProtocol, as other
                                  SMM code calls it
  reset cold|warm|shutdown via-smi
                                  the operating system's way: the type's command
                                  value written to port 0xB2 from outside SMM
  smi VALUE                       the operating system writes VALUE to the
                                  software-SMI command port 0xB2
  error-stop CODE                 the last loaded copy's own ErrorStop(CODE)
                                  (hosted engines only)
  write PLACE[+OFFSET] BYTE...    code outside SMM writes these bytes into
                                  s3-save-table or comm-buffer (only inside
                                  the live buffer; else the trace says why not)

 Firmware volumes (image engine):
  volume FILE|platform|two-modules|lock-box|smi-reset
                                  the volume (or firmware file) dispatch loads
                                  from; platform, two-modules, lock-box,
                                  smi-reset: the build's Platform.fv,
                                  TwoModules.fv, LockBox.fv, SmiReset.fv (one
                                  volume a run)
  dispatch                        load the volume's files in rounds as their
                                  dependency expressions allow; a file left
                                  makes the outcome not-dispatched

 Another SMM module linking the lock-box store (loaded on its first call):
  lockbox save GUID LENGTH [BYTE...]   save LENGTH bytes of its buffer
  lockbox set-attributes GUID VALUE   RESTORE_IN_PLACE (1), RESTORE_IN_S3_ONLY (2),
                                       none (0) or a number
  lockbox restore GUID [LENGTH]        in place, or into a LENGTH-byte buffer
                                       (the place restore-buffer)

 Expectations (a failed one prints FILE:LINE and the difference; exit 1):
  expect event OP [KEY=VALUE...]  the next event, after the one the previous
                                  expect event matched (from the start for the
                                  first), of this op with these fields; VALUE is a
                                  number, a word or "quoted text", * for any value,
                                  or @PLACE[+OFFSET] for a place's address
  expect no-event OP [KEY=VALUE...]  no such event from that point up to now
  expect status NAME|VALUE        the last status: of the last load's entry, the
                                  last ResetSystem lookup or lock-box call
  expect outcome NAME             returned, cold-reset, warm-reset, full-reset,
                                  power-off, error-stop, fault, time-limit
  expect memory ADDRESS|PLACE[+OFFSET] BYTE...
                                  simulated memory holds these bytes
  expect field RECORD.FIELD VALUE a field of a shared record: RECORD is s3-save,
                                  boot-script or boot-script-smm; FIELD is
                                  boot-script-locked, table-closed, table (s3-save);
                                  table, length, pages, in-smm, at-runtime,
                                  boot-time-length, smm-locked, saving (the others)
  expect post VALUE               the POST display shows VALUE
  expect debug post-stream|serial|debugger "TEXT"
                                  the back-end's text so far contains TEXT
                                  ("" : the back-end got nothing)
  expect lockbox GUID [length N] [attributes N] [buffer ADDRESS|PLACE]
  expect no-lockbox GUID
  expect lockboxes N              the number of boxes in the shared list
  expect messages N               the number of SMM messages sent
  expect callouts N               the number of SMM callouts so far
  expect smram-from-dxe N         the number of DXE accesses to SMRAM so far
  allow callout SERVICE [at "HANDLERS"]
  allow smram-from-dxe code|read|write|argument [at "HANDLERS"]
                                  with --strict, this callout or access (where
                                  the handlers running contain HANDLERS) is
                                  known and does not fail the run

 Places: s3-save-record, s3-save-table, comm-buffer, boot-script-record,
 boot-script-smm-record, boot-script-table, lock-box-registry, heap-registry,
 restore-buffer.
)";

}  // namespace scenario
