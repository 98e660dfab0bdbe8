// The get and set forms of the configuration-value layer against a fake PCD
// protocol, outside SMM: what each form returns when the protocol is
// missing, and when a set fails.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/config_value.h"
#include "framework/library_hooks.h"
#include "framework/services.h"
#include "uefi/protocols.h"

namespace {

std::vector<std::string> gCalls;
bool gPcdPresent = false;
EFI_STATUS gSetStatus = EFI_SUCCESS;

UINT64 EFIAPI FakeGet64(const EFI_GUID* Space, UINTN Token) {
  gCalls.push_back("Get64 " + std::to_string(Token) + (Space == &guids::S3SaveTokenSpace ? " space" : " other"));
  return 0x1234000 + Token;
}
BOOLEAN EFIAPI FakeGetBool(const EFI_GUID*, UINTN Token) {
  gCalls.push_back("GetBool " + std::to_string(Token));
  return TRUE;
}
EFI_STATUS EFIAPI FakeSet64(const EFI_GUID*, UINTN Token, UINT64 Value) {
  gCalls.push_back("Set64 " + std::to_string(Token) + " " + std::to_string(Value));
  return gSetStatus;
}

EFI_PCD_PROTOCOL gPcd = [] {
  EFI_PCD_PROTOCOL Pcd = {};
  Pcd.Get64 = FakeGet64;
  Pcd.GetBool = FakeGetBool;
  Pcd.Set64 = FakeSet64;
  return Pcd;
}();

EFI_STATUS EFIAPI FakeLocateProtocol(const EFI_GUID* Protocol, VOID*, VOID** Interface) {
  bool pcd = std::memcmp(Protocol, &guids::PcdProtocol, sizeof(EFI_GUID)) == 0;
  if (pcd) gCalls.push_back("LocateProtocol PcdProtocol");
  if (pcd && gPcdPresent) {
    *Interface = &gPcd;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;  // no SMM base either: the image runs outside SMM
}

EFI_LOADED_IMAGE_PROTOCOL gLoadedImage = [] {
  EFI_LOADED_IMAGE_PROTOCOL Image = {};
  Image.ImageCodeType = EfiBootServicesCode;
  return Image;
}();

EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE, const EFI_GUID*, VOID** Interface) {
  *Interface = &gLoadedImage;
  return EFI_SUCCESS;
}

struct FormCase {
  const char* name;
  std::function<UINT64()> call;
  UINT64 result;
  std::vector<std::string> calls;
};

TEST(ConfigValueForms, WithoutAProtocolNothingIsCalledAndAFailedSetShowsOnlyInTheStatusForm) {
  EFI_BOOT_SERVICES Bs = {};
  Bs.LocateProtocol = FakeLocateProtocol;
  Bs.HandleProtocol = FakeHandleProtocol;
  EFI_BOOT_SERVICES* Saved = mBootServices;
  mBootServices = &Bs;
  const EFI_GUID* Space = &guids::S3SaveTokenSpace;

  // No PCD protocol anywhere: the constructor's lookup fails, and each get or
  // set looks again and then calls nothing.
  gPcdPresent = false;
  EXPECT_EQ(ConfigValueConstructor(nullptr, nullptr), EFI_SUCCESS);
  const FormCase Missing[] = {
      {"get64", [&] { return ConfigGet64(Space, 0x27000); }, 0, {"LocateProtocol PcdProtocol"}},
      {"get bool", [&] { return UINT64(ConfigGetBool(Space, 0xA6002)); }, FALSE, {"LocateProtocol PcdProtocol"}},
      {"set, status form", [&] { return ConfigSet64(Space, 0x27000, 5); }, EFI_NOT_FOUND,
       {"LocateProtocol PcdProtocol"}},
      {"set, value form", [&] { return ConfigSet64Value(Space, 0x27000, 5); }, 5, {"LocateProtocol PcdProtocol"}},
  };
  // The protocol appears: the next call finds it and keeps it.
  const FormCase Present[] = {
      {"get64 finds it", [&] { return ConfigGet64(Space, 0x27001); }, 0x1234000 + 0x27001,
       {"LocateProtocol PcdProtocol", "Get64 159745 space"}},
      {"get bool reuses it", [&] { return UINT64(ConfigGetBool(Space, 0xA6002)); }, TRUE, {"GetBool 679938"}},
      {"failed set, status form", [&] { return ConfigSet64(Space, 0x27000, 7); }, EFI_WRITE_PROTECTED,
       {"Set64 159744 7"}},
      {"failed set, value form", [&] { return ConfigSet64Value(Space, 0x27000, 9); }, 9, {"Set64 159744 9"}},
  };
  gSetStatus = EFI_WRITE_PROTECTED;
  for (const FormCase& c : Missing) {
    gCalls.clear();
    EXPECT_EQ(c.call(), c.result) << c.name;
    EXPECT_EQ(gCalls, c.calls) << c.name;
  }
  gPcdPresent = true;
  for (const FormCase& c : Present) {
    gCalls.clear();
    EXPECT_EQ(c.call(), c.result) << c.name;
    EXPECT_EQ(gCalls, c.calls) << c.name;
  }
  mBootServices = Saved;
}

}  // namespace
