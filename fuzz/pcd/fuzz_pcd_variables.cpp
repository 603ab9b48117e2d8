// Any contents (bytes, length, attributes) of the variables behind the PCD's variable-backed
// tokens, read back by the service (host build of pcd_driver) on databases pcdgen makes from the
// token file below: a get answers the variable's bytes at the token's offset when the variable
// holds them all, else the build-time default; a set writes the value there and keeps every other
// byte and the attributes, or is refused and changes nothing; every token stays readable.
//
// Input: consumed by FuzzedDataProvider in the order of the code below.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/pcd/pcd_service_run.h"
#include "tests/pcd/pcd_constants.h"
#include "tools/pcdgen/pcdgen.h"

namespace {

using zema::fuzzing::Bytes;
using zema::fuzzing::Expect;

constexpr const EFI_GUID& kSpace = zema::testing::kSpaceGuid;
constexpr EFI_GUID kOther = EFI_GUID_INIT(0x0C8E4A1B, 0x2D3F, 0x4E5A, 0x9B, 0x8C, 0x7D, 0x6E, 0x5F, 0x40, 0x31, 0x22);

// Tokens 1 and 2 in the PEI database, 3 to 7 in the DXE one; four variables, two tokens sharing
// each of the first two, one at an offset no variable can reach.
constexpr char kTokenFile[] = R"({
 "token_spaces": {"S": "5C7A1E2D-3B4F-4A6C-8D9E-0F1A2B3C4D5E", "Vpd": "A1AFF049-FDEB-442A-B320-13AB4CB72BBC"},
 "pei": [
  {"name": "P8", "number": 1, "kind": "variable", "width": 1, "default": 17,
   "variable": {"name": "Pv", "guid": "5C7A1E2D-3B4F-4A6C-8D9E-0F1A2B3C4D5E", "offset": 0}},
  {"name": "P16", "number": 2, "kind": "variable", "width": 2, "default": 4660,
   "variable": {"name": "Pv", "guid": "5C7A1E2D-3B4F-4A6C-8D9E-0F1A2B3C4D5E", "offset": 3}}],
 "dxe": [
  {"name": "D32", "number": 3, "kind": "variable", "width": 4, "default": 305419896,
   "variable": {"name": "Cfg", "guid": "5C7A1E2D-3B4F-4A6C-8D9E-0F1A2B3C4D5E", "offset": 2}},
  {"name": "D64", "number": 4, "kind": "variable", "width": 8, "default": 1311768467463790320,
   "variable": {"name": "Cfg", "guid": "5C7A1E2D-3B4F-4A6C-8D9E-0F1A2B3C4D5E", "offset": 6, "attributes": 3}},
  {"name": "Flag", "number": 5, "kind": "variable", "width": "bool", "default": true,
   "variable": {"name": "Flag", "guid": "0C8E4A1B-2D3F-4E5A-9B8C-7D6E5F403122", "offset": 0}},
  {"name": "Buf", "number": 6, "kind": "variable", "width": "buffer", "default": [1, 2], "max_size": 6,
   "variable": {"name": "Cfg", "guid": "5C7A1E2D-3B4F-4A6C-8D9E-0F1A2B3C4D5E", "offset": 14}},
  {"name": "Far", "number": 7, "kind": "variable", "width": 2, "default": 513,
   "variable": {"name": "Far", "guid": "0C8E4A1B-2D3F-4E5A-9B8C-7D6E5F403122", "offset": 65520}},
  {"name": "VpdBase", "space": "Vpd", "keyed": true, "number": 196614, "width": 8, "default": 0}]
})";

struct VariableToken {
  UINTN number;
  const char16_t* name;
  const EFI_GUID* guid;
  std::size_t offset;
  std::size_t width;       // 0: the buffer token
  std::uint64_t fallback;  // the default as a number
};
constexpr VariableToken kTokens[] = {
    {1, u"Pv", &kSpace, 0, 1, 17},         {2, u"Pv", &kSpace, 3, 2, 4660},
    {3, u"Cfg", &kSpace, 2, 4, 305419896}, {4, u"Cfg", &kSpace, 6, 8, 1311768467463790320ull},
    {5, u"Flag", &kOther, 0, 1, 1},        {6, u"Cfg", &kSpace, 14, 0, 0x0201},
    {7, u"Far", &kOther, 65520, 2, 513},
};
constexpr const char16_t* kVariables[] = {u"Pv", u"Cfg", u"Flag", u"Far"};
constexpr std::size_t kBufferMax = 6;

const zema::pcdgen::Databases& Databases() {
  static const auto* databases = new zema::pcdgen::Databases(zema::pcdgen::BuildFromText(kTokenFile));
  return *databases;
}

const EFI_GUID& GuidOf(const char16_t* name) {
  return name == std::u16string_view(u"Pv") || name == std::u16string_view(u"Cfg") ? kSpace : kOther;
}

std::uint64_t Get(const VariableToken& token) {
  switch (token.width) {
    case 1:
      return PcdGet8(token.number);
    case 2:
      return PcdGet16(token.number);
    case 4:
      return PcdGet32(token.number);
    default:
      return PcdGet64(token.number);
  }
}

EFI_STATUS Set(const VariableToken& token, std::uint64_t value) {
  switch (token.width) {
    case 1:
      return PcdSet8(token.number, static_cast<UINT8>(value));
    case 2:
      return PcdSet16(token.number, static_cast<UINT16>(value));
    case 4:
      return PcdSet32(token.number, static_cast<UINT32>(value));
    default:
      return PcdSet64(token.number, value);
  }
}

const zema::VariableStore::Variable* Stored(zema::Machine& machine, const VariableToken& token) {
  return machine.Variables().Find(token.name, *token.guid);
}

// What a get of the token answers: the variable's bytes when it holds them all, else the default.
std::uint64_t Expected(zema::Machine& machine, const VariableToken& token) {
  const zema::VariableStore::Variable* variable = Stored(machine, token);
  if (variable == nullptr || variable->data.size() < token.offset + token.width) return token.fallback;
  std::uint64_t value = 0;
  std::memcpy(&value, variable->data.data() + token.offset, token.width);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const zema::pcdgen::Databases& databases = Databases();
  zema::fuzzing::PcdServiceInputs inputs{
      .peiLive = databases.peiLive, .peiFull = databases.peiFull, .dxe = databases.dxeFull};
  for (const char16_t* name : kVariables) {
    if (!in.ConsumeBool()) continue;
    // Short, or reaching the far token's offset.
    std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 32);
    if (name == std::u16string_view(u"Far") && in.ConsumeBool()) length += 65500;
    Bytes bytes = in.ConsumeBytes<std::uint8_t>(length);
    bytes.resize(length, 0xA5);
    const UINT32 attributes = in.ConsumeBool() ? EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS
                                               : in.ConsumeIntegral<std::uint8_t>() & 0x7F;
    inputs.variables.push_back({name, GuidOf(name), attributes, std::move(bytes)});
  }
  zema::fuzzing::PcdServiceRun service(inputs);
  Expect(service.Status() == EFI_SUCCESS);
  zema::Machine& machine = service.GetMachine();

  for (const VariableToken& token : kTokens) {
    if (token.width != 0) {
      Expect(Get(token) == Expected(machine, token));
      continue;
    }
    // The buffer token: the bytes the variable holds after the offset, at most its maximum, over its default.
    Bytes expected = {1, 2, 0, 0, 0, 0};
    if (const auto* variable = Stored(machine, token); variable != nullptr && variable->data.size() >= token.offset) {
      const std::size_t count = std::min(kBufferMax, variable->data.size() - token.offset);
      std::copy_n(variable->data.begin() + token.offset, count, expected.begin());
    }
    const auto* value = static_cast<const std::uint8_t*>(PcdGetPtr(token.number));
    Expect(value != nullptr && std::equal(expected.begin(), expected.end(), value));
    Expect(PcdGetSize(token.number) == 2);
  }

  // A set of one token: written through at its offset, everything else in the variable kept.
  const VariableToken& token = in.PickValueInArray(kTokens);
  const zema::VariableStore::Variable* before = Stored(machine, token);
  const std::optional<zema::VariableStore::Variable> old =
      before != nullptr ? std::optional<zema::VariableStore::Variable>(*before) : std::nullopt;
  const std::uint64_t value = in.ConsumeIntegral<std::uint64_t>();
  Bytes written(token.width == 0 ? kBufferMax : token.width);
  std::memcpy(written.data(), &value, std::min<std::size_t>(written.size(), 8));
  EFI_STATUS status;
  if (token.width == 0) {
    UINTN bufferSize = in.ConsumeIntegralInRange<UINTN>(0, kBufferMax);
    written.resize(bufferSize);
    status = PcdSetPtr(token.number, &bufferSize, written.data());
  } else {
    status = Set(token, value);
  }
  const zema::VariableStore::Variable* after = Stored(machine, token);
  if (status != EFI_SUCCESS) {
    Expect(old ? after != nullptr && after->data == old->data && after->attributes == old->attributes
               : after == nullptr);
  } else {
    Expect(after != nullptr && after->data.size() >= token.offset + written.size());
    Expect(std::equal(written.begin(), written.end(), after->data.begin() + token.offset));
    if (old) {
      Expect(after->attributes == old->attributes && after->data.size() >= old->data.size());
      for (std::size_t i = 0; i < old->data.size(); i++) {
        if (i < token.offset || i >= token.offset + written.size()) Expect(after->data[i] == old->data[i]);
      }
    }
    if (token.width != 0) Expect(Get(token) == Expected(machine, token));
  }
  service.ReadEveryToken();
  return 0;
}
