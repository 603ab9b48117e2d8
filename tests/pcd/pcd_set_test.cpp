// Writes through pcd_driver.efi: size tests, buffers, write-through to variables (created,
// grown, locked, kept across a reboot), and the set notifications.
#include <unistd.h>
#include <filesystem>

#include "tests/pcd/pcd_fixture.h"

namespace zema::testing {
namespace {

using nlohmann::json;

json Var(const char* name, json width, const char* variable, int offset, json value, json extra = json::object()) {
  json v = {{"name", variable}, {"guid", kVendorGuidText}, {"offset", offset}};
  v.update(extra);
  return {{"name", name}, {"kind", "variable"}, {"width", width}, {"default", value}, {"variable", v}};
}

json SetFile() {
  return WithVpdBase(json{
      {"pei", json::array({{{"name", "PeiByte"}, {"width", 1}, {"default", 1}}})},  // 1
      {"dxe", json::array({
                  {{"name", "B8"}, {"width", 1}, {"default", 0x81}},                                                // 2
                  {{"name", "Flag"}, {"width", "bool"}, {"default", false}},                                        // 3
                  {{"name", "B32"}, {"width", 4}, {"default", 5}},                                                  // 4
                  {{"name", "Buf"}, {"width", "buffer"}, {"default", {1, 2, 3, 4}}, {"max_size", 8}},               // 5
                  {{"name", "Text"}, {"kind", "string"}, {"width", "buffer"}, {"default", "ab"}, {"max_size", 8}},  // 6
                  {{"name", "Vpd"}, {"kind", "vpd"}, {"width", 4}, {"vpd_offset", 0}},                              // 7
                  Var("Lo", 2, "Pair", 0, 0x1111),                                                                  // 8
                  Var("Hi", 4, "Pair", 4, 0x22222222, {{"attributes", 3}}),                                         // 9
                  Var("Kept", 4, "Kept", 0, 7, {{"lock", true}}),  // 10
                  {{"name", "KVpd"},
                   {"space", "Test"},
                   {"keyed", true},
                   {"number", 7},
                   {"kind", "vpd"},
                   {"width", 4},
                   {"vpd_offset", 0}},  // 11
                  {{"name", "KBuf"},
                   {"space", "Test"},
                   {"keyed", true},
                   {"number", 8},
                   {"width", "buffer"},
                   {"default", {0}},
                   {"max_size", 2}},  // 12
              })},
  });
}

decltype(EFI_RUNTIME_SERVICES::GetVariable) realGetVariable = nullptr;
EFI_STATUS EFIAPI GetVariableFailingReads(CONST CHAR16* name, CONST EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                          VOID* data) {
  return data != nullptr ? EFI_DEVICE_ERROR : realGetVariable(name, guid, attributes, size, data);
}

class PcdSetTest : public PcdTest {
 protected:
  void SetUp() override {
    PcdTest::SetUp();
    if (!HasFatalFailure()) {
      StartOk(SetFile());
    }
  }
};

// ---- Sizes, kinds, buffers --------------------------------------------------------------------

TEST_F(PcdSetTest, TypedSetsNeedTheTokensWidth) {
  EXPECT_EQ(pcd->Set8(2, 0x42), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get8(2), 0x42);
  EXPECT_EQ(pcd->Set16(2, 0x4242), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd->Get8(2), 0x42);
  EXPECT_EQ(pcd->SetBool(3, TRUE), EFI_SUCCESS);
  EXPECT_EQ(pcd->GetBool(3), TRUE);
  EXPECT_EQ(pcd->Set32(4, 0xDEADBEEF), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get32(4), 0xDEADBEEFu);
  EXPECT_EQ(pcd->Set64(4, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd->Set8(1, 9), EFI_SUCCESS);  // a PEI token, in HOB memory
  EXPECT_EQ(pcd->Get8(1), 9);
  // A VPD token is read-only.
  EXPECT_EQ(pcd->Set32(7, 1), EFI_INVALID_PARAMETER);
}

TEST_F(PcdSetTest, NumbersThatNameNoTokenAreNotFound) {
  EXPECT_EQ(pcd->Set8(0, 1), EFI_NOT_FOUND);
  EXPECT_EQ(pcd->Set32(14, 1), EFI_NOT_FOUND);
  EXPECT_EQ(pcd->Set32Keyed(&kSpaceGuid, 99, 1), EFI_NOT_FOUND);
  UINTN size = 1;
  std::uint8_t byte = 0;
  EXPECT_EQ(pcd->SetPtr(0x10000, &size, &byte), EFI_NOT_FOUND);
}

TEST_F(PcdSetTest, BufferSetsKeepToMaxSizeAndTrackTheCurrentSize) {
  std::uint8_t data[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  UINTN size = 10;
  EXPECT_EQ(pcd->SetPtr(5, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 8u);  // MaxSize handed back
  EXPECT_EQ(pcd->GetSize(5), 4u);
  size = 2;
  EXPECT_EQ(pcd->SetPtr(5, &size, data), EFI_SUCCESS);
  EXPECT_EQ(pcd->GetSize(5), 2u);
  // The bytes beyond the new size keep their old contents.
  const auto* value = static_cast<const std::uint8_t*>(pcd->GetPtr(5));
  EXPECT_EQ(Bytes(value, value + 4), (Bytes{9, 8, 3, 4}));
  size = 3;
  EXPECT_EQ(pcd->SetPtr(6, &size, const_cast<char*>("xy")), EFI_SUCCESS);
  EXPECT_STREQ(static_cast<const char*>(pcd->GetPtr(6)), "xy");
  EXPECT_EQ(pcd->GetSize(6), 3u);
}

TEST_F(PcdSetTest, BufferSetOfATypedTokenIsRefusedAndMovesNoSizePair) {
  std::uint32_t value = 0xFFFFFFFF;
  UINTN size = 4;
  EXPECT_EQ(pcd->SetPtr(4, &size, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd->Get32(4), 5u);
  // The next buffer token's size pair is untouched.
  EXPECT_EQ(pcd->GetSize(5), 4u);
  EXPECT_EQ(pcd->SetPtrKeyed(&kSpaceGuid, 7, &size, &value), EFI_INVALID_PARAMETER);
}

// ---- Variables --------------------------------------------------------------------------------

TEST_F(PcdSetTest, SettingAMissingVariableCreatesItFromTheDefaults) {
  ASSERT_EQ(pcd->Set16(8, 0xABCD), EFI_SUCCESS);
  const VariableStore::Variable* pair = machine->Variables().Find(u"Pair", kVendorGuid);
  ASSERT_NE(pair, nullptr);
  // Largest offset + size among the tokens of the variable; their defaults under the new value.
  EXPECT_EQ(pair->data, (Bytes{0xCD, 0xAB, 0, 0, 0x22, 0x22, 0x22, 0x22}));
  EXPECT_EQ(pair->attributes, 7u);  // the set token's reference gives 0
  EXPECT_EQ(pcd->Get16(8), 0xABCD);
  EXPECT_EQ(pcd->Get32(9), 0x22222222u);
}

TEST_F(PcdSetTest, SettingAShortVariableGrowsItWithZeros) {
  ASSERT_EQ(SetVariable(u"Pair", {1, 2}, 3), EFI_SUCCESS);
  ASSERT_EQ(pcd->Set32(9, 0x04030201), EFI_SUCCESS);
  EXPECT_EQ(Variable(u"Pair"), (Bytes{1, 2, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(machine->Variables().Find(u"Pair", kVendorGuid)->attributes, 3u);
  EXPECT_EQ(pcd->Get16(8), 0x0201);
}

TEST_F(PcdSetTest, AFailedReadOfTheVariableWritesNothing) {
  ASSERT_EQ(SetVariable(u"Pair", {1, 2, 3, 4, 5, 6, 7, 8}), EFI_SUCCESS);
  // The second GetVariable of the write (the one with a buffer) fails.
  realGetVariable = machine->RuntimeServices()->GetVariable;
  machine->RuntimeServices()->GetVariable = GetVariableFailingReads;
  EXPECT_EQ(pcd->Set16(8, 0xFFFF), EFI_DEVICE_ERROR);
  machine->RuntimeServices()->GetVariable = realGetVariable;
  EXPECT_EQ(Variable(u"Pair"), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(PcdSetTest, AFailedBufferAllocationKeepsTheStoredValue) {
  ASSERT_EQ(SetVariable(u"Pair", {1, 2, 3, 4, 5, 6, 7, 8}), EFI_SUCCESS);
  machine->Pool().FailNth(1);
  EXPECT_EQ(pcd->Set16(8, 0xFFFF), EFI_OUT_OF_RESOURCES);
  machine->Pool().ClearInjection();
  EXPECT_EQ(Variable(u"Pair"), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(pcd->Get16(8), 0x0201);
}

TEST_F(PcdSetTest, SetVariableStatusIsTheResult) {
  machine->Variables().FailNextSet(EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pcd->Set32(9, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Variable(u"Pair"), std::nullopt);
}

TEST_F(PcdTest, ABufferSetOfAVariableTokenWritesThroughAndKeepsItsNewSize) {
  json file =
      WithVpdBase(json{{"dxe", json::array({Var("Blob", "buffer", "Blob", 2, {1, 2, 3}, {{"attributes", 3}})})}});
  file["dxe"][0]["max_size"] = 6;
  StartOk(file);
  std::uint8_t data[4] = {9, 8, 7, 6};
  UINTN size = 4;
  ASSERT_EQ(pcd->SetPtr(1, &size, data), EFI_SUCCESS);
  // Created at offset 2 with the token's new size; read back from the variable.
  EXPECT_EQ(Variable(u"Blob"), (Bytes{0, 0, 9, 8, 7, 6}));
  EXPECT_EQ(machine->Variables().Find(u"Blob", kVendorGuid)->attributes, 3u);
  EXPECT_EQ(pcd->GetSize(1), 4u);
  const auto* value = static_cast<const std::uint8_t*>(pcd->GetPtr(1));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(Bytes(value, value + 4), (Bytes{9, 8, 7, 6}));
  // The size is taken before the variable is written, and stays when the write fails.
  machine->Variables().FailNextSet(EFI_DEVICE_ERROR);
  size = 2;
  EXPECT_EQ(pcd->SetPtr(1, &size, data), EFI_DEVICE_ERROR);
  EXPECT_EQ(pcd->GetSize(1), 2u);
  EXPECT_EQ(Variable(u"Blob"), (Bytes{0, 0, 9, 8, 7, 6}));
}

// ---- Variable lock ----------------------------------------------------------------------------

TEST_F(PcdSetTest, ALockServiceInstalledLaterLocksTheFlaggedVariables) {
  lock.emplace(*machine);
  ASSERT_EQ(lock->Install(), EFI_SUCCESS);
  // Only "Kept" is flagged; it is requested although it does not exist yet.
  ASSERT_EQ(lock->Requests().size(), 1u);
  EXPECT_EQ(lock->Requests()[0].first, u"Kept");
  EXPECT_EQ(pcd->Set32(10, 1), EFI_WRITE_PROTECTED);
  EXPECT_EQ(pcd->Get32(10), 7u);
  EXPECT_EQ(pcd->Set32(9, 1), EFI_SUCCESS);
}

TEST_F(PcdTest, ALockServiceInstalledBeforeStartIsUsedDuringStartUp) {
  Boot();
  lock.emplace(*machine);
  ASSERT_EQ(lock->Install(), EFI_SUCCESS);
  ASSERT_EQ(Start(SetFile()), EFI_SUCCESS);
  ASSERT_EQ(lock->Requests().size(), 1u);
  EXPECT_EQ(lock->Requests()[0].first, u"Kept");
  EXPECT_TRUE(SameGuid(lock->Requests()[0].second, kVendorGuid));
}

TEST_F(PcdTest, AWrittenThroughValueSurvivesAReboot) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("zema-pcd-vars-" + std::to_string(::getpid()) + ".json");
  std::filesystem::remove(file);
  Boot(file);
  ASSERT_EQ(Start(SetFile()), EFI_SUCCESS);
  ASSERT_EQ(pcd->Set32(9, 0x600DF00D), EFI_SUCCESS);
  Boot(file);
  ASSERT_EQ(Start(SetFile()), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get32(9), 0x600DF00Du);
  std::filesystem::remove(file);
}

// ---- Names at any offset -----------------------------------------------------------------------

// Two tokens of the variable "Odd", whose name the database keeps at an odd offset (inside the
// bytes of the string token Pad): reads, writes, the variable's creation and the lock request
// all follow the name there.
TEST_F(PcdTest, AVariableNameAtAnOddOffsetIsFollowed) {
  const json file = WithVpdBase(json{{"dxe", json::array({
                                                 Var("A", 4, "Elsewhere", 0, 0x11111111, {{"lock", true}}),  // 1
                                                 Var("B", 2, "Elsewhere", 4, 0x2222),                        // 2
                                                 {{"name", "Pad"},
                                                  {"kind", "string"},
                                                  {"width", "buffer"},
                                                  {"default", {0xFF, 'O', 0, 'd', 0, 'd', 0, 0, 0}}},  // 3
                                             })}});
  PcdInputs inputs = InputsOf(pcdgen::Build(file));
  Bytes& dxe = *inputs.dxe;
  const auto pad = Load<std::uint32_t>(dxe, RecordAt(dxe, 2));
  ASSERT_EQ((Load<std::uint32_t>(dxe, offsetof(PCD_DB_HEADER, StringPoolOffset)) + pad) % 2, 0u);
  for (const std::size_t token : {0, 1}) {
    Store<std::uint32_t>(dxe, RecordAt(dxe, token), pad + 1);
  }
  ASSERT_EQ(StartWith(inputs), EFI_SUCCESS);
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(pcd->GetPtr(3)) % 2, 0u);  // the name's address is odd
  EXPECT_EQ(pcd->Get32(1), 0x11111111u);
  // Created from the defaults of both tokens of the variable.
  ASSERT_EQ(pcd->Set16(2, 0x3344), EFI_SUCCESS);
  EXPECT_EQ(Variable(u"Odd"), (Bytes{0x11, 0x11, 0x11, 0x11, 0x44, 0x33}));
  ASSERT_EQ(SetVariable(u"Odd", {1, 2, 3, 4, 5, 6}, 7), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get32(1), 0x04030201u);
  lock.emplace(*machine);
  ASSERT_EQ(lock->Install(), EFI_SUCCESS);
  ASSERT_EQ(lock->Requests().size(), 1u);
  EXPECT_EQ(lock->Requests()[0].first, u"Odd");
  EXPECT_EQ(pcd->Set32(1, 9), EFI_WRITE_PROTECTED);
}

// ---- Notifications ----------------------------------------------------------------------------

struct Notified {
  const EFI_GUID* guid;
  UINTN token;
  UINTN size;
  UINT32 value;
  int function;
  UINT32 stored;  // what a plain 32-bit read of the token gave during the notification
};
std::vector<Notified> notified;
PCD_SERVICE_PROTOCOL* service = nullptr;

template <int N>
VOID EFIAPI Record(CONST EFI_GUID* Guid, UINTN Token, VOID* Data, UINTN Size) {
  UINT32 value = 0;
  std::memcpy(&value, Data, Size < 4 ? Size : 4);
  notified.push_back({Guid, Token, Size, value, N, Guid == nullptr ? service->Get32(Token) : 0});
}
// Cancels itself, and the registration after it, while it is being notified.
VOID EFIAPI CancelSelfAndNext(CONST EFI_GUID* Guid, UINTN Token, VOID* Data, UINTN Size) {
  Record<9>(Guid, Token, Data, Size);
  EXPECT_EQ(service->CancelCallback(nullptr, Token, CancelSelfAndNext), EFI_SUCCESS);
  EXPECT_EQ(service->CancelCallback(nullptr, Token, Record<2>), EFI_SUCCESS);
}

class PcdNotifyTest : public PcdSetTest {
 protected:
  void SetUp() override {
    PcdSetTest::SetUp();
    notified.clear();
    service = pcd;
  }
};

TEST_F(PcdNotifyTest, RegistrationsRunInOrderBeforeTheValueIsStored) {
  ASSERT_EQ(pcd->CallbackOnSet(nullptr, 4, Record<1>), EFI_SUCCESS);
  ASSERT_EQ(pcd->CallbackOnSet(nullptr, 4, Record<2>), EFI_SUCCESS);
  ASSERT_EQ(pcd->CallbackOnSet(nullptr, 4, Record<1>), EFI_SUCCESS);  // once per token
  EXPECT_EQ(pcd->Set32(4, 77), EFI_SUCCESS);
  ASSERT_EQ(notified.size(), 2u);
  EXPECT_EQ(notified[0].function, 1);
  EXPECT_EQ(notified[1].function, 2);
  EXPECT_EQ(notified[0].guid, nullptr);
  EXPECT_EQ(notified[0].token, 4u);
  EXPECT_EQ(notified[0].value, 77u);
  // Both still read the old value (B32's default); the new one is there once Set returns.
  EXPECT_EQ(notified[0].stored, 5u);
  EXPECT_EQ(notified[1].stored, 5u);
  EXPECT_EQ(pcd->Get32(4), 77u);
  // A refused size notifies nobody.
  notified.clear();
  EXPECT_EQ(pcd->Set8(4, 1), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(notified.empty());
  EXPECT_EQ(pcd->CancelCallback(nullptr, 4, Record<1>), EFI_SUCCESS);
  EXPECT_EQ(pcd->CancelCallback(nullptr, 4, Record<1>), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd->CancelCallback(nullptr, 4, Record<2>), EFI_SUCCESS);
}

TEST_F(PcdNotifyTest, KeyedRegistrationsHearEvenOfRefusedSets) {
  ASSERT_EQ(efi->CallbackOnSet(&kSpaceGuid, 7, Record<1>), EFI_SUCCESS);
  ASSERT_EQ(efi->CallbackOnSet(&kSpaceGuid, 8, Record<2>), EFI_SUCCESS);
  EXPECT_EQ(efi->Set32(&kSpaceGuid, 7, 5), EFI_INVALID_PARAMETER);  // VPD, after the notification
  std::uint8_t data[3] = {1, 2, 3};
  UINTN size = 3;
  EXPECT_EQ(efi->SetPtr(&kSpaceGuid, 8, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 2u);
  ASSERT_EQ(notified.size(), 2u);
  EXPECT_EQ(notified[0].guid, &kSpaceGuid);
  EXPECT_EQ(notified[0].token, 7u);
  EXPECT_EQ(notified[1].size, 3u);
  EXPECT_EQ(efi->CancelCallback(&kSpaceGuid, 7, Record<1>), EFI_SUCCESS);
  EXPECT_EQ(efi->CancelCallback(&kSpaceGuid, 8, Record<2>), EFI_SUCCESS);
}

TEST_F(PcdNotifyTest, RegistrationsForNoTokenAreRefused) {
  EXPECT_EQ(pcd->CallbackOnSet(nullptr, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd->CallbackOnSet(nullptr, 0, Record<1>), EFI_NOT_FOUND);
  EXPECT_EQ(pcd->CallbackOnSet(nullptr, 14, Record<1>), EFI_NOT_FOUND);
  EXPECT_EQ(pcd->CallbackOnSet(&kSpaceGuid, 99, Record<1>), EFI_NOT_FOUND);
  EXPECT_EQ(pcd->CancelCallback(nullptr, 0x10000, Record<1>), EFI_NOT_FOUND);
  EXPECT_EQ(pcd->CancelCallback(nullptr, 4, Record<1>), EFI_INVALID_PARAMETER);
}

TEST_F(PcdNotifyTest, AFailedRegistrationAllocationRegistersNothing) {
  machine->Pool().FailNth(1);
  EXPECT_EQ(pcd->CallbackOnSet(nullptr, 4, Record<1>), EFI_OUT_OF_RESOURCES);
  machine->Pool().ClearInjection();
  EXPECT_EQ(pcd->Set32(4, 1), EFI_SUCCESS);
  EXPECT_TRUE(notified.empty());
  EXPECT_EQ(pcd->CancelCallback(nullptr, 4, Record<1>), EFI_INVALID_PARAMETER);
}

TEST_F(PcdNotifyTest, CancellingDuringTheWalkNeitherFaultsNorNotifiesTheCancelled) {
  ASSERT_EQ(pcd->CallbackOnSet(nullptr, 4, Record<1>), EFI_SUCCESS);
  ASSERT_EQ(pcd->CallbackOnSet(nullptr, 4, CancelSelfAndNext), EFI_SUCCESS);
  ASSERT_EQ(pcd->CallbackOnSet(nullptr, 4, Record<2>), EFI_SUCCESS);
  ASSERT_EQ(pcd->CallbackOnSet(nullptr, 4, Record<3>), EFI_SUCCESS);
  EXPECT_EQ(pcd->Set32(4, 1), EFI_SUCCESS);
  std::vector<int> order;
  for (const Notified& n : notified) {
    order.push_back(n.function);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 9, 3}));
  // The cancelled entries are released once the walk is over (the pool check of TearDown).
  notified.clear();
  EXPECT_EQ(pcd->Set32(4, 2), EFI_SUCCESS);
  EXPECT_EQ(notified.size(), 2u);
  EXPECT_EQ(pcd->CancelCallback(nullptr, 4, CancelSelfAndNext), EFI_INVALID_PARAMETER);
  keptBuffers = 2;  // Record<1> and Record<3> stay registered
}

}  // namespace
}  // namespace zema::testing
