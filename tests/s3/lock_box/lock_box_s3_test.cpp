// The S3-only rule across SMM ready-to-lock, S3 entry and the end of S3
// resume, judged by the flags of the module that asks.
#include "other_module.h"

namespace lockbox_test {
namespace {

const EFI_GUID S3Only = {0x5300000A, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
const EFI_GUID Plain = {0x5300000B, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

struct S3Row {
  const char* phase_name;  // the phase run before the row's restores (NULL: none)
  PhaseKind phase;
  EFI_STATUS s3_only;  // restore of the S3-only box into a buffer
  EFI_STATUS plain;    // restore of a box without attributes into a buffer
  // The status the store's handler for the phase returns to the firmware.
  std::vector<sim::Expect> handler;
};

sim::Expect NotifyEnd(const char* protocol) {
  return sim::HandlerEnd("smm-notify", EFI_SUCCESS).F("protocol", protocol);
}

TEST(LockBoxS3, S3OnlyRestoresAcrossThePhases) {
  InFreshModule([] {
    sim::Platform p;
    OtherModule m(p);
    ASSERT_EQ(m.Load(), EFI_SUCCESS);
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(m.Save(&S3Only, data, sizeof data), EFI_SUCCESS);
    ASSERT_EQ(m.SetAttributes(&S3Only, LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY), EFI_SUCCESS);
    ASSERT_EQ(m.Save(&Plain, data, sizeof data), EFI_SUCCESS);

    const sim::Expect s3_entry = sim::HandlerEnd("sx-dispatch", EFI_SUCCESS);
    const S3Row rows[] = {
        {nullptr, PhaseKind::EndOfDxe, EFI_SUCCESS, EFI_SUCCESS, {}},
        {"end-of-dxe", PhaseKind::EndOfDxe, EFI_SUCCESS, EFI_SUCCESS, {NotifyEnd("SmmEndOfDxeProtocol")}},
        {"smm-ready-to-lock", PhaseKind::SmmReadyToLock, EFI_ACCESS_DENIED, EFI_SUCCESS,
         {NotifyEnd("SmmReadyToLockProtocol")}},
        {"s3-entry", PhaseKind::S3Entry, EFI_SUCCESS, EFI_SUCCESS, {s3_entry}},
        {"end-of-s3-resume", PhaseKind::EndOfS3Resume, EFI_ACCESS_DENIED, EFI_SUCCESS,
         {NotifyEnd("SmmEndOfS3ResumeProtocol")}},
        {"s3-entry", PhaseKind::S3Entry, EFI_SUCCESS, EFI_SUCCESS, {s3_entry}},
        {"end-of-s3-resume", PhaseKind::EndOfS3Resume, EFI_ACCESS_DENIED, EFI_SUCCESS,
         {NotifyEnd("SmmEndOfS3ResumeProtocol")}},
    };
    for (const S3Row& row : rows) {
      const size_t from = p.trace.Events().size();
      if (row.phase_name) p.Phase(row.phase);
      const char* at = row.phase_name ? row.phase_name : "load";
      const std::vector<sim::Event> phase(p.trace.Events().begin() + static_cast<long>(from), p.trace.Events().end());
      EXPECT_EQ(sim::DiffTrace(phase, row.handler, sim::OpFilter::Where(sim::IsHandlerEnd)), "") << at;
      uint8_t out[8] = {};
      UINTN len = sizeof out;
      EXPECT_EQ(m.Restore(&S3Only, out, &len), row.s3_only) << "S3-only box after " << at;
      len = sizeof out;
      EXPECT_EQ(m.Restore(&Plain, out, &len), row.plain) << "plain box after " << at;
    }
    EXPECT_EQ(p.firmware.SxRegistrations().size(), 1u) << "one S3-entry dispatch, registered at end of DXE";
    ASSERT_FALSE(p.firmware.SxRegistrations().empty());
    EXPECT_EQ(p.firmware.SxRegistrations()[0].context.Type, SxS3);
    EXPECT_EQ(p.firmware.SxRegistrations()[0].context.Phase, SxEntry);

    // Refused outside S3 before the other tests of the restore: no
    // WRITE_PROTECTED for a missing in-place bit, no length reported back.
    EXPECT_EQ(m.Restore(&S3Only, nullptr, nullptr), EFI_ACCESS_DENIED);
    uint8_t out[1] = {0x77};
    UINTN len = 0;
    EXPECT_EQ(m.Restore(&S3Only, out, &len), EFI_ACCESS_DENIED);
    EXPECT_EQ(len, 0u) << "a refused restore writes no length";
    EXPECT_EQ(out[0], 0x77);
  });
}

// Without the end-of-DXE notification, or without an Sx dispatch protocol
// then, no S3 entry is ever seen: once SMM is locked the box is refused for good.
TEST(LockBoxS3, NoS3EntrySeenRefusesForGood) {
  for (bool no_dispatch_protocol : {false, true}) {
    SCOPED_TRACE(no_dispatch_protocol ? "no Sx dispatch protocol at end of DXE" : "no end of DXE");
    InFreshModule([no_dispatch_protocol] {
      sim::FirmwareOptions options;
      options.sx_dispatch2 = !no_dispatch_protocol;
      sim::Platform p(options);
      OtherModule m(p);
      ASSERT_EQ(m.Load(), EFI_SUCCESS);
      uint8_t data[4] = {9, 8, 7, 6};
      ASSERT_EQ(m.Save(&S3Only, data, sizeof data), EFI_SUCCESS);
      ASSERT_EQ(m.SetAttributes(&S3Only, LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY), EFI_SUCCESS);
      if (no_dispatch_protocol) p.Phase(PhaseKind::EndOfDxe);  // runs, but finds nothing to register with
      p.Phase(PhaseKind::SmmReadyToLock);
      p.Phase(PhaseKind::S3Entry);
      UINTN len = sizeof data;
      EXPECT_EQ(m.Restore(&S3Only, data, &len), EFI_ACCESS_DENIED);
      EXPECT_TRUE(p.firmware.SxRegistrations().empty());
    });
  }
}

}  // namespace
}  // namespace lockbox_test
