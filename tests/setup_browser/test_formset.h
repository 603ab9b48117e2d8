// A small IFR builder, a test formset, and a host-side configuration-access driver that logs
// every call the browser makes.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emulator/base/utf.h"
#include "emulator/hii/browser_core.h"
#include "tests/hii/hii_fixture.h"

namespace zema::testing {

inline Bytes Op(std::uint8_t code, const Bytes& body = {}, bool scope = false) {
  Bytes out{code, static_cast<std::uint8_t>((body.size() + 2) | (scope ? 0x80 : 0))};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
inline Bytes Le(std::uint64_t value, std::size_t width) {
  Bytes out;
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
inline Bytes GuidBytes(const EFI_GUID& guid) {
  Bytes out(sizeof guid);
  std::memcpy(out.data(), &guid, sizeof guid);
  return out;
}
// The question header: prompt, help, id, store, offset, flags.
inline Bytes Question(std::uint16_t prompt, std::uint16_t id, std::uint16_t store, std::uint16_t offset,
                      std::uint8_t flags, std::uint16_t help = 6) {
  return Cat({Le(prompt, 2), Le(help, 2), Le(id, 2), Le(store, 2), Le(offset, 2), Le(flags, 1)});
}
inline Bytes End() { return Op(EFI_IFR_END_OP); }
inline Bytes EqIdVal(std::uint16_t question, std::uint16_t value) {
  return Op(EFI_IFR_EQ_ID_VAL_OP, Cat({Le(question, 2), Le(value, 2)}));
}
inline Bytes Option(std::uint16_t text, std::uint8_t value, std::uint8_t flags = 0) {
  return Op(EFI_IFR_ONE_OF_OPTION_OP, Cat({Le(text, 2), Le(flags, 1), Le(EFI_IFR_TYPE_NUM_SIZE_8, 1), Le(value, 1)}));
}

inline constexpr EFI_GUID kFormSetGuid =
    EFI_GUID_INIT(0x5E7B0A11, 0x0001, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);
inline constexpr EFI_GUID kStoreGuid =
    EFI_GUID_INIT(0x5E7B0A11, 0x0002, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02);

// Question ids of the test formset; the store is 8 bytes: enable, count (2), mode, verbose,
// unused, name (one UCS-2 unit).
enum : std::uint16_t {
  kEnable = 1,
  kCount = 2,
  kMode = 3,
  kApply = 4,
  kDetails = 5,
  kVerbose = 6,
  kName = 7,
  kNowhere = 8
};

// Form 1 "Main": a subtitle, checkbox Enable (callback), numeric Count 1..100 step 1 (callback)
// suppressed while Enable is off, one-of Mode grayed out while Enable is off, action Apply
// (callback), ref Details to form 2, a label. Form 2 "Detail Form": a text, checkbox Verbose
// (callback), string Name of one character, a ref to form 9, which the formset lacks.
inline Bytes TestFormsBody() {
  return Cat({
      Op(EFI_IFR_FORM_SET_OP, Cat({GuidBytes(kFormSetGuid), Le(1, 2), Le(2, 2), Le(0, 1)}), true),
      Op(EFI_IFR_VARSTORE_OP, Cat({GuidBytes(kStoreGuid), Le(1, 2), Le(8, 2), Bytes{'C', 'f', 'g', 0}})),
      Op(EFI_IFR_FORM_OP, Cat({Le(1, 2), Le(3, 2)}), true),
      Op(EFI_IFR_SUBTITLE_OP, Cat({Le(4, 2), Le(0, 2), Le(0, 1)})),
      Op(EFI_IFR_CHECKBOX_OP, Cat({Question(5, kEnable, 1, 0, EFI_IFR_FLAG_CALLBACK), Le(0, 1)})),
      Op(EFI_IFR_SUPPRESS_IF_OP, {}, true),
      EqIdVal(kEnable, 0),
      Op(EFI_IFR_NUMERIC_OP, Cat({Question(7, kCount, 1, 1, EFI_IFR_FLAG_CALLBACK), Le(EFI_IFR_NUMERIC_SIZE_2, 1),
                                  Le(1, 2), Le(100, 2), Le(1, 2)})),
      End(),
      Op(EFI_IFR_GRAY_OUT_IF_OP, {}, true),
      EqIdVal(kEnable, 0),
      Op(EFI_IFR_NOT_OP),
      Op(EFI_IFR_NOT_OP),
      Op(EFI_IFR_ONE_OF_OP,
         Cat({Question(8, kMode, 1, 3, 0), Le(EFI_IFR_NUMERIC_SIZE_1, 1), Le(0, 1), Le(2, 1), Le(0, 1)}), true),
      Option(9, 0),
      Option(10, 2, EFI_IFR_OPTION_DEFAULT),
      End(),
      End(),
      Op(EFI_IFR_ACTION_OP, Cat({Question(11, kApply, 0, 0, EFI_IFR_FLAG_CALLBACK), Le(12, 2)})),
      Op(EFI_IFR_REF_OP, Cat({Question(13, kDetails, 0, 0, 0), Le(2, 2)})),
      Op(EFI_IFR_GUID_OP, Cat({GuidBytes(FORM_LABEL_GUID), Le(EFI_IFR_EXTEND_OP_LABEL, 1), Le(0x1000, 2)})),
      End(),
      Op(EFI_IFR_FORM_OP, Cat({Le(2, 2), Le(14, 2)}), true),
      Op(EFI_IFR_TEXT_OP, Cat({Le(15, 2), Le(0, 2), Le(16, 2)})),
      Op(EFI_IFR_CHECKBOX_OP, Cat({Question(17, kVerbose, 1, 4, EFI_IFR_FLAG_CALLBACK), Le(0, 1)})),
      Op(EFI_IFR_STRING_OP, Cat({Question(18, kName, 1, 6, 0), Le(0, 1), Le(1, 1), Le(0, 1)})),
      Op(EFI_IFR_REF_OP, Cat({Question(13, kNowhere, 0, 0, 0), Le(9, 2)})),
      End(),
      End(),
  });
}

inline Bytes FormsPackage(const Bytes& body) { return Package(EFI_HII_PACKAGE_FORMS, body); }

inline Bytes TestStrings() {
  return StringPackage(
      "en-US", {u"Test Setup", u"Help", u"Main", u"Options", u"Enable", u"Help text", u"Count", u"Mode", u"Off",
                u"Fast", u"Apply", u"Config", u"Details", u"Detail Form", u"Version", u"1.0", u"Verbose", u"Name"});
}

inline Bytes TestPackageList() { return PackageList(kListGuid, {FormsPackage(TestFormsBody()), TestStrings()}); }

// The driver: its store, a log of every call, and what its callbacks answer.
struct TestDriver {
  EFI_HII_CONFIG_ACCESS_PROTOCOL api;  // first: recovered from the protocol pointer
  HiiPlatform* hii;
  Bytes stored{1, 5, 0, 2, 0, 0, 'A', 0};
  std::vector<std::string> log;
  EFI_BROWSER_ACTION_REQUEST applyRequest = EFI_BROWSER_ACTION_REQUEST_NONE;  // CHANGED of Apply answers it
  std::uint64_t refusedCount = 13;                                            // CHANGING of Count refuses this value
  EFI_STATUS extractStatus = EFI_SUCCESS;
  std::uint8_t retrieveVerbose = 0;                   // RETRIEVE of Verbose sets it (0: leaves the value)
  Bytes seenInChanged;                                // the browser's uncommitted bytes as CHANGED of Count saw them
  std::map<EFI_QUESTION_ID, std::uint64_t> defaults;  // what DEFAULT_* answers; others: EFI_UNSUPPORTED
  EFI_HII_HANDLE list = nullptr;                      // where CHANGING of a string question looks its text up
  std::u16string textSeen;

  static TestDriver& Of(const EFI_HII_CONFIG_ACCESS_PROTOCOL* api) {
    return *reinterpret_cast<TestDriver*>(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(api));
  }

  static EFI_STATUS EFIAPI Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* request,
                                   EFI_STRING* progress, EFI_STRING* results) {
    TestDriver& self = Of(This);
    self.log.push_back("ExtractConfig " + Utf8(request));
    if (EFI_ERROR(self.extractStatus)) return self.extractStatus;
    EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = self.hii->Routing().Protocol();
    return routing->BlockToConfig(routing, request, self.stored.data(), self.stored.size(), results, progress);
  }

  static EFI_STATUS EFIAPI Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* config,
                                 EFI_STRING* progress) {
    TestDriver& self = Of(This);
    self.log.push_back("RouteConfig");
    EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = self.hii->Routing().Protocol();
    UINTN size = self.stored.size();
    return routing->ConfigToBlock(routing, config, self.stored.data(), &size, progress);
  }

  static EFI_STATUS EFIAPI Call(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION action,
                                EFI_QUESTION_ID id, UINT8 type, EFI_IFR_TYPE_VALUE* value,
                                EFI_BROWSER_ACTION_REQUEST* request) {
    TestDriver& self = Of(This);
    static const char* const kNames[] = {"CHANGING", "CHANGED", "RETRIEVE", "FORM_OPEN", "FORM_CLOSE", "SUBMITTED"};
    std::string entry = action < 6
                            ? Format("%s %u type %u", kNames[action], id, type)
                            : Format("DEFAULT%llu %u type %u", static_cast<unsigned long long>(action), id, type);
    if (action == EFI_BROWSER_ACTION_CHANGING || action == EFI_BROWSER_ACTION_CHANGED) {
      const std::uint64_t shown = type == EFI_IFR_TYPE_ACTION ? value->string : value->u64 & 0xFFFF;
      entry += Format(" value %llu", static_cast<unsigned long long>(shown));
    }
    self.log.push_back(entry);
    if (action >= EFI_BROWSER_ACTION_DEFAULT_STANDARD) {
      const auto it = self.defaults.find(id);
      if (it == self.defaults.end()) return EFI_UNSUPPORTED;
      value->u64 = it->second;
      return EFI_SUCCESS;
    }
    if (action == EFI_BROWSER_ACTION_CHANGING && type == EFI_IFR_TYPE_STRING) {
      CHAR16 text[64] = {};
      UINTN size = sizeof text;
      const EFI_STATUS status = self.hii->Strings().GetString("en-US", self.list, value->string, text, &size);
      self.textSeen = status == EFI_SUCCESS ? std::u16string(text) : u"(no string)";
    }
    if (action == EFI_BROWSER_ACTION_CHANGING && id == kCount && value->u16 == self.refusedCount) {
      return EFI_ACCESS_DENIED;
    }
    if (action == EFI_BROWSER_ACTION_RETRIEVE && id == kVerbose && self.retrieveVerbose != 0) value->b = 1;
    if (action == EFI_BROWSER_ACTION_CHANGED && id == kCount) {
      EFI_FORM_BROWSER2_PROTOCOL* browser = self.hii->Browser().Protocol();
      CHAR16 text[128];
      UINTN size = sizeof text;
      if (browser->BrowserCallback(browser, &size, text, TRUE, &kStoreGuid, u"Cfg") == EFI_SUCCESS) {
        self.seenInChanged = self.stored;  // same size; the browser's values go over it
        UINTN blockSize = self.seenInChanged.size();
        EFI_STRING at = nullptr;
        const std::u16string whole = std::u16string(PLACEHOLDER) + u"&" + text;
        EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = self.hii->Routing().Protocol();
        routing->ConfigToBlock(routing, whole.c_str(), self.seenInChanged.data(), &blockSize, &at);
      }
    }
    if (action == EFI_BROWSER_ACTION_CHANGED && id == kApply) *request = self.applyRequest;
    return EFI_SUCCESS;
  }

  static constexpr const char16_t* PLACEHOLDER = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";

  explicit TestDriver(HiiPlatform& platform) : api{Extract, Route, Call}, hii(&platform) {}
};
static_assert(offsetof(TestDriver, api) == 0);

// A machine with the HII platform, the driver installed on its own handle and the test list registered.
class SetupBrowserTest : public HiiTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(machine.Protocols().Install(&driverHandle, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &driver.api),
              EFI_SUCCESS);
    list = Register(TestPackageList(), driverHandle);
  }
  std::string Log() const {
    std::string out;
    for (const std::string& line : driver.log) out += line + "\n";
    return out;
  }

  TestDriver driver{hii};
  EFI_HANDLE driverHandle = nullptr;
  EFI_HII_HANDLE list = nullptr;
  BrowserCore browser{machine, hii};
};

}  // namespace zema::testing
