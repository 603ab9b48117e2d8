// HII texts in every language, the language choice, and component names, through the
// emulated HII platform and variable store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/hii_strings.h"
#include "support/pool.h"
#include "tests/support_hii/support_fixture.h"

namespace {

using namespace zema::testing;

std::string TakeAscii(CHAR8* text) {
  if (text == nullptr) return "<null>";
  std::string out(text);
  PoolFree(text);
  return out;
}

std::u16string TakeText(CHAR16* text) {
  if (text == nullptr) return u"<null>";
  std::u16string out(text);
  PoolFree(text);
  return out;
}

// ---- PickLanguage ------------------------------------------------------------------------------

struct PickCase {
  const char* name;
  const char* supported;
  bool iso639;
  std::vector<const char*> requested;
  const char* expected;  // "<null>" for none
};

const std::vector<PickCase> kPickCases = {
    {"RfcExact", "en-US;fr-FR", false, {"fr-FR"}, "fr-FR"},
    {"RfcDropsLastSubtag", "en-US;fr-FR", false, {"fr-CA"}, "fr-FR"},
    {"RfcPrefixOfSupported", "en-US;fr-FR", false, {"en"}, "en-US"},
    {"RfcOnlyFirstRequestedEntryCounts", "en-US;fr-FR", false, {"fr-FR;en-US"}, "fr-FR"},
    {"RfcSkipsEmptyEntries", ";;en-US", false, {"en-US"}, "en-US"},
    {"RfcNextRequestedText", "en-US;fr-FR", false, {"de", "en-US"}, "en-US"},
    {"RfcEmptyRequestIsSkipped", "en-US;fr-FR", false, {"", "fr-FR"}, "fr-FR"},
    {"RfcNoMatch", "en-US;fr-FR", false, {"de-DE", "it"}, "<null>"},
    {"RfcSeveralSubtags", "zh-Hant-TW;zh-Hans", false, {"zh-Hant-HK"}, "zh-Hant-TW"},
    {"IsoExact", "fraeng", true, {"eng"}, "eng"},
    {"IsoFirstCharactersOnly", "fraeng", true, {"e"}, "eng"},
    {"IsoLongerRequestComparedByThree", "fraeng", true, {"engx"}, "eng"},
    {"IsoStepsByThree", "aenfra", true, {"en"}, "<null>"},
    // A tail shorter than a code is no code: the walk stops before the terminator.
    {"IsoShortTailIsNotACode", "engf", true, {"f"}, "<null>"},
    {"IsoShortTailAfterMatch", "engf", true, {"eng"}, "eng"},
    {"IsoNextRequestedText", "fra", true, {"", "deu", "fra"}, "fra"},
};

class PickLanguageTest : public SupportHiiTest, public ::testing::WithParamInterface<PickCase> {};

TEST_P(PickLanguageTest, ChoosesTheBestSupportedLanguage) {
  const PickCase& c = GetParam();
  std::vector<const CHAR8*> requested(c.requested.begin(), c.requested.end());
  requested.push_back(nullptr);
  // The supported list is an exact-size copy, so that a walk past its end is seen.
  std::vector<CHAR8> supported(c.supported, c.supported + std::strlen(c.supported) + 1);
  EXPECT_EQ(TakeAscii(PickLanguageArray(supported.data(), c.iso639, requested.data())), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PickLanguageTest, ::testing::ValuesIn(kPickCases),
                         [](const ::testing::TestParamInfo<PickCase>& info) { return std::string(info.param.name); });

// The match is the supported entry itself, in place, with the entry's own length.
TEST_F(SupportHiiTest, MatchLanguagePointsAtTheSupportedEntry) {
  const CHAR8* supported = "en-US;fr-FR";
  UINTN length = 0;
  EXPECT_EQ(MatchLanguage(supported, FALSE, "fr-CA", &length), supported + 6);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(MatchLanguage(supported, FALSE, "en", &length), supported);
  EXPECT_EQ(length, 5u);
  const CHAR8* codes = "fraeng";
  EXPECT_EQ(MatchLanguage(codes, TRUE, "e", &length), codes + 3);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(MatchLanguage(supported, FALSE, "de", &length), nullptr);
  EXPECT_EQ(MatchLanguage(nullptr, TRUE, "eng", &length), nullptr);
}

TEST_F(SupportHiiTest, PickLanguageVariadicFormAndNullSupported) {
  EXPECT_EQ(TakeAscii(PickLanguage("en-US;fr-FR", FALSE, "xx", "fr")), "fr-FR");
  EXPECT_EQ(TakeAscii(PickLanguage(nullptr, FALSE, "en-US")), "<null>");
  machine.Pool().FailNth(1);
  EXPECT_EQ(TakeAscii(PickLanguage("en-US", FALSE, "en-US")), "<null>");
}

// ---- Global variables ----------------------------------------------------------------------------

TEST_F(SupportHiiTest, GlobalVariableIsTerminatedBehindItsData) {
  // Five bytes without a terminator, as a platform may store "PlatformLang".
  SetGlobal(u"PlatformLang", "en-US");
  VOID* value = nullptr;
  ASSERT_EQ(ReadGlobalVariable(u"PlatformLang", &value), EFI_SUCCESS);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(value)), "en-US");
  PoolFree(value);

  EXPECT_EQ(ReadGlobalVariable(u"Lang", &value), EFI_NOT_FOUND);
  EXPECT_EQ(value, nullptr);
  machine.Pool().FailNth(1);
  EXPECT_EQ(ReadGlobalVariable(u"PlatformLang", &value), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(value, nullptr);
}

// ---- Texts of a package list ------------------------------------------------------------------

// The real string service behind a copy whose members a test may replace (the service takes
// calls only through its own protocol); NewString and SetString are recorded as
// "Member language id".
const EFI_HII_STRING_PROTOCOL* RealStrings = nullptr;
std::vector<std::string> StringCalls;

EFI_STATUS EFIAPI ForwardNewString(CONST EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE list, EFI_STRING_ID* id,
                                   CONST CHAR8* language, CONST CHAR16* name, CONST CHAR16* text,
                                   CONST EFI_FONT_INFO* font) {
  const EFI_STATUS status = RealStrings->NewString(RealStrings, list, id, language, name, text, font);
  StringCalls.push_back("NewString " + std::string(language) + " " + std::to_string(*id));
  return status;
}
EFI_STATUS EFIAPI ForwardGetString(CONST EFI_HII_STRING_PROTOCOL*, CONST CHAR8* language, EFI_HII_HANDLE list,
                                   EFI_STRING_ID id, EFI_STRING out, UINTN* size, EFI_FONT_INFO** font) {
  return RealStrings->GetString(RealStrings, language, list, id, out, size, font);
}
EFI_STATUS EFIAPI ForwardSetString(CONST EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE list, EFI_STRING_ID id,
                                   CONST CHAR8* language, CONST CHAR16* text, CONST EFI_FONT_INFO* font) {
  StringCalls.push_back("SetString " + std::string(language) + " " + std::to_string(id));
  return RealStrings->SetString(RealStrings, list, id, language, text, font);
}
EFI_STATUS EFIAPI ForwardGetLanguages(CONST EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE list, CHAR8* out, UINTN* size) {
  return RealStrings->GetLanguages(RealStrings, list, out, size);
}

class HiiTextTest : public SupportHiiTest {
 protected:
  EFI_HII_HANDLE TwoLanguages() {
    return Register(PackageList(
        kListGuid, {StringPackage("en-US", {u"Hello", u"Bye"}), StringPackage("x-UEFI-ns", {u"hid", u"den"}),
                    StringPackage("fr-FR", {u"Bonjour", u"Salut"})}));
  }
  // Puts the forwarding copy in front of the real service.
  void Forward() {
    RealStrings = HiiStringApi;
    StringCalls.clear();
    forwarding = {.NewString = ForwardNewString,
                  .GetString = ForwardGetString,
                  .SetString = ForwardSetString,
                  .GetLanguages = ForwardGetLanguages,
                  .GetSecondaryLanguages = nullptr};
    HiiStringApi = &forwarding;
  }
  std::u16string Stored(EFI_HII_HANDLE handle, const char* language, EFI_STRING_ID id) {
    UINTN size = 256;
    CHAR16 text[128];
    if (EFI_ERROR(HiiStringApi->GetString(HiiStringApi, language, handle, id, text, &size, nullptr))) {
      return u"<none>";
    }
    return text;
  }

  EFI_HII_STRING_PROTOCOL forwarding{};
};

TEST_F(HiiTextTest, ListsThePackageLanguages) {
  EXPECT_EQ(TakeAscii(ListPackageLanguages(TwoLanguages())), "en-US;x-UEFI-ns;fr-FR");
  EXPECT_EQ(TakeAscii(ListPackageLanguages(reinterpret_cast<EFI_HII_HANDLE>(0x5))), "<null>");
}

TEST_F(HiiTextTest, FetchFollowsPlatformLangElseTheFirstLanguage) {
  EFI_HII_HANDLE handle = TwoLanguages();
  EXPECT_EQ(TakeText(FetchHiiText(handle, 1)), u"Hello");  // no PlatformLang
  SetGlobal(u"PlatformLang", "fr-CA");
  EXPECT_EQ(TakeText(FetchHiiText(handle, 1)), u"Bonjour");
  SetGlobal(u"PlatformLang", "de-DE");
  EXPECT_EQ(TakeText(FetchHiiText(handle, 2)), u"Bye");
  EXPECT_EQ(TakeText(FetchHiiText(handle, 9)), u"<null>");
}

TEST_F(HiiTextTest, FetchLeavesNothingBehindWhenAnAllocationFails) {
  EFI_HII_HANDLE handle = TwoLanguages();
  SetGlobal(u"PlatformLang", "fr-FR");
  // Allocations in turn: languages, variable, chosen language, text. Without the variable the
  // first language is taken; every other failure gives nothing (and the teardown finds no leak).
  const std::u16string expected[] = {u"<null>", u"Hello", u"<null>", u"<null>"};
  for (std::size_t n = 1; n <= 4; n++) {
    machine.Pool().FailNth(n);
    EXPECT_EQ(TakeText(FetchHiiText(handle, 1)), expected[n - 1]) << n;
    machine.Pool().ClearInjection();
  }
  EXPECT_EQ(TakeText(FetchHiiText(handle, 1)), u"Bonjour");
}

TEST_F(HiiTextTest, StoreNewTextInEveryDisplayLanguage) {
  EFI_HII_HANDLE handle = TwoLanguages();
  Forward();
  const EFI_STRING_ID id = StoreHiiText(handle, 0, u"New");
  ASSERT_EQ(id, 3);
  EXPECT_EQ(StringCalls, (std::vector<std::string>{"NewString en-US 3", "SetString fr-FR 3"}));
  EXPECT_EQ(Stored(handle, "en-US", 3), u"New");
  EXPECT_EQ(Stored(handle, "fr-FR", 3), u"New");

  // With an id, each language is set; the private set is left alone.
  EXPECT_EQ(StoreHiiText(handle, 2, u"Changed"), 2);
  EXPECT_EQ(Stored(handle, "en-US", 2), u"Changed");
  EXPECT_EQ(Stored(handle, "fr-FR", 2), u"Changed");
  EXPECT_EQ(Stored(handle, "x-UEFI-ns", 2), u"den");
  EXPECT_EQ(StoreHiiText(handle, 40, u"Nowhere"), 0);
}

TEST_F(HiiTextTest, StoreIntoPrivateLanguagesOnlyFails) {
  EFI_HII_HANDLE handle = Register(PackageList(kListGuid, {StringPackage("x-UEFI-a", {u"a"})}));
  EXPECT_EQ(StoreHiiText(handle, 0, u"x"), 0);
  EXPECT_EQ(machine.CallCount("NewString"), 0u);
  EXPECT_EQ(machine.CallCount("SetString"), 0u);
}

// Answers of the real service with exactly the bytes of their texts, without the terminator;
// which member answers so is the case's choice.

template <typename UNIT, typename FETCH>
EFI_STATUS AnswerWithoutTerminator(UNIT* out, UINTN* size, FETCH fetch) {
  UNIT whole[256];
  UINTN wholeSize = sizeof whole;
  const EFI_STATUS status = fetch(whole, &wholeSize);
  if (EFI_ERROR(status)) return status;
  const UINTN needed = wholeSize - sizeof(UNIT);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, whole, needed);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LanguagesWithoutTerminator(CONST EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE list, CHAR8* out,
                                             UINTN* size) {
  return AnswerWithoutTerminator(out, size, [&](CHAR8* whole, UINTN* wholeSize) {
    return RealStrings->GetLanguages(RealStrings, list, whole, wholeSize);
  });
}

EFI_STATUS EFIAPI TextWithoutTerminator(CONST EFI_HII_STRING_PROTOCOL*, CONST CHAR8* language, EFI_HII_HANDLE list,
                                        EFI_STRING_ID id, EFI_STRING out, UINTN* size, EFI_FONT_INFO** font) {
  return AnswerWithoutTerminator(out, size, [&](CHAR16* whole, UINTN* wholeSize) {
    return RealStrings->GetString(RealStrings, language, list, id, whole, wholeSize, font);
  });
}

struct UnterminatedCase {
  const char* name;
  bool languages;  // GetLanguages answers without its terminator (else GetString)
};

class UnterminatedAnswerTest : public HiiTextTest, public ::testing::WithParamInterface<UnterminatedCase> {};

TEST_P(UnterminatedAnswerTest, TextsAreReadOnlyAsFarAsReported) {
  EFI_HII_HANDLE handle = TwoLanguages();
  Forward();
  if (GetParam().languages) {
    forwarding.GetLanguages = LanguagesWithoutTerminator;
  } else {
    forwarding.GetString = TextWithoutTerminator;
  }
  SetGlobal(u"PlatformLang", "fr-FR");  // the last language: the walk reaches the end of the list

  if (GetParam().languages) {
    EXPECT_EQ(TakeAscii(ListPackageLanguages(handle)), "en-US;x-UEFI-ns;fr-FR");
    EXPECT_EQ(StoreHiiText(handle, 2, u"Changed"), 2);
    EXPECT_EQ(Stored(handle, "fr-FR", 2), u"Changed");
  }
  EXPECT_EQ(TakeText(FetchHiiText(handle, 1)), u"Bonjour");
}

INSTANTIATE_TEST_SUITE_P(Members, UnterminatedAnswerTest,
                         ::testing::Values(UnterminatedCase{"GetLanguages", true},
                                           UnterminatedCase{"GetString", false}),
                         [](const ::testing::TestParamInfo<UnterminatedCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Component names ---------------------------------------------------------------------------

struct NameDriver {
  EFI_COMPONENT_NAME2_PROTOCOL api;
  std::string lastLanguage;
  int calls = 0;
};

NameDriver* DriverOf(EFI_COMPONENT_NAME2_PROTOCOL* api) { return reinterpret_cast<NameDriver*>(api); }

CHAR16 kDriverName[] = u"Sample Driver";
CHAR16 kControllerName[] = u"Sample Controller";
EFI_HANDLE LastController = nullptr;
EFI_HANDLE LastChild = nullptr;

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL* This, CONST CHAR8* Language, CHAR16** Name) {
  DriverOf(This)->lastLanguage = Language;
  DriverOf(This)->calls++;
  *Name = kDriverName;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL* This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                    CONST CHAR8* Language, CHAR16** Name) {
  DriverOf(This)->lastLanguage = Language;
  DriverOf(This)->calls++;
  LastController = Controller;
  LastChild = Child;
  *Name = kControllerName;
  return EFI_SUCCESS;
}

class ComponentNameTest : public SupportHiiTest {
 protected:
  EFI_HANDLE Publish(NameDriver& driver, const EFI_GUID& guid, const CHAR8* languages) {
    driver.api = {
        .GetDriverName = GetDriverName, .GetControllerName = GetControllerName, .SupportedLanguages = languages};
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(machine.Protocols().Install(&handle, &guid, &driver.api), EFI_SUCCESS);
    return handle;
  }
};

// The driver is asked in the language its list and the platform's setting agree on, or not at all.
TEST_F(ComponentNameTest, DriverNameIsAskedInTheLanguageBothAgreeOn) {
  const struct {
    const char* name;
    const EFI_GUID* protocol;
    const CHAR8* supported;
    const char16_t* setting;  // the global variable set to `value`; none set when null
    const char* value;
    EFI_STATUS expected;
    const char* asked;  // the language the driver is asked in; null when it is not asked
  } kCases[] = {
      {"platform language", &EFI_COMPONENT_NAME2_PROTOCOL_GUID, "en-US;fr-FR", u"PlatformLang", "fr-BE", EFI_SUCCESS,
       "fr-FR"},
      {"default language without Lang", &EFI_COMPONENT_NAME_PROTOCOL_GUID, "deueng", nullptr, nullptr, EFI_SUCCESS,
       "eng"},
      {"no fitting language", &EFI_COMPONENT_NAME2_PROTOCOL_GUID, "fr-FR", u"PlatformLang", "de-DE", EFI_UNSUPPORTED,
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char16_t* global : {u"Lang", u"PlatformLang"}) {
      rt()->SetVariable(global, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);  // none from an earlier case
    }
    if (c.setting != nullptr) {
      ASSERT_NO_FATAL_FAILURE(SetGlobal(c.setting, c.value));
    }
    NameDriver driver;
    EFI_HANDLE handle = Publish(driver, *c.protocol, c.supported);
    CHAR16* name = nullptr;
    ASSERT_EQ(QueryDriverName(c.protocol, handle, &name), c.expected);
    EXPECT_EQ(driver.calls, c.asked != nullptr ? 1 : 0);
    if (c.asked != nullptr) {
      EXPECT_EQ(name, kDriverName);  // the driver's own text, not a copy
      EXPECT_EQ(driver.lastLanguage, c.asked);
    }
  }
}

TEST_F(ComponentNameTest, OlderProtocolUsesLangAndThreeLetterCodes) {
  NameDriver driver;
  EFI_HANDLE handle = Publish(driver, EFI_COMPONENT_NAME_PROTOCOL_GUID, "engfra");
  SetGlobal(u"Lang", "fra");
  SetGlobal(u"PlatformLang", "en-US");
  CHAR16* name = nullptr;
  EFI_HANDLE controller = reinterpret_cast<EFI_HANDLE>(0xC0), child = reinterpret_cast<EFI_HANDLE>(0xC1);
  ASSERT_EQ(QueryControllerName(&EFI_COMPONENT_NAME_PROTOCOL_GUID, handle, controller, child, &name), EFI_SUCCESS);
  EXPECT_EQ(name, kControllerName);
  EXPECT_EQ(driver.lastLanguage, "fra");
  EXPECT_EQ(LastController, controller);
  EXPECT_EQ(LastChild, child);
}

TEST_F(ComponentNameTest, NullSupportedLanguagesIsUnsupported) {
  NameDriver driver;
  EFI_HANDLE handle = Publish(driver, EFI_COMPONENT_NAME2_PROTOCOL_GUID, nullptr);
  EFI_COMPONENT_NAME2_PROTOCOL* api = nullptr;
  CHAR8* language = reinterpret_cast<CHAR8*>(0x1);
  EXPECT_EQ(OpenNameProtocol(&EFI_COMPONENT_NAME2_PROTOCOL_GUID, handle, &api, &language), EFI_UNSUPPORTED);
  EXPECT_EQ(language, nullptr);
  CHAR16* name = nullptr;
  EXPECT_EQ(QueryDriverName(&EFI_COMPONENT_NAME2_PROTOCOL_GUID, handle, &name), EFI_UNSUPPORTED);
  EXPECT_EQ(driver.calls, 0);
}

TEST_F(ComponentNameTest, MissingProtocolStatusPassesThrough) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(machine.Protocols().Install(&handle, &kListGuid, nullptr), EFI_SUCCESS);
  CHAR16* name = nullptr;
  EXPECT_EQ(QueryDriverName(&EFI_COMPONENT_NAME2_PROTOCOL_GUID, handle, &name), EFI_UNSUPPORTED);
  EXPECT_EQ(machine.CallCount("OpenProtocol"), 1u);
}

}  // namespace
