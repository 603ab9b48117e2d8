// Opcode buffers and the replacement of a form section, through the emulated HII database.
#include <gtest/gtest.h>

#include "support/form_update.h"
#include "tests/common/named_case.h"
#include "tests/support_hii/support_fixture.h"

namespace {

using zema::testing::PrintTo;

using namespace zema::testing;

// The two GUIDs differ in their first field only, so telling the formsets apart depends on those
// four bytes.
constexpr EFI_GUID kFormSetA = EFI_GUID_INIT(0xAAAA0001, 0x1111, 0x2222, 1, 2, 3, 4, 5, 6, 7, 8);
constexpr EFI_GUID kFormSetB = EFI_GUID_INIT(0xBBBB0002, 0x1111, 0x2222, 1, 2, 3, 4, 5, 6, 7, 8);
constexpr UINT16 kStartLabel = 0x1000;
constexpr UINT16 kEndLabel = 0xFFFF;

// IFR pieces, byte for byte.
Bytes FormSet(const EFI_GUID& guid) {
  // 23 is 2 bytes of opcode header, 16 of GUID, 2 each for title and help and 1 for flags. The bit
  // 0x80 in the length byte opens a scope, which a later kEnd closes.
  Bytes out{EFI_IFR_FORM_SET_OP, 0x80 | 23};
  PutBytes(out, &guid, sizeof guid);
  Put16(out, 1);
  Put16(out, 2);
  out.push_back(0);
  return out;
}
Bytes Form(UINT16 id) {
  // Two header bytes, the form ID and the title make 6; the form opens a scope too.
  Bytes out{EFI_IFR_FORM_OP, 0x80 | 6};
  Put16(out, id);
  Put16(out, 3);
  return out;
}
// A form map with one method (title, method GUID).
Bytes FormMap(UINT16 id) {
  // Header, ID and title take 6 bytes and the method GUID 16, which gives 22. The ID sits at the
  // same offset as in a form opcode.
  Bytes out{EFI_IFR_FORM_MAP_OP, 0x80 | 22};
  Put16(out, id);
  Put16(out, 3);
  PutBytes(out, &kFormSetB, sizeof(EFI_GUID));
  return out;
}
Bytes Label(UINT16 number) {
  // 2 header bytes, 16 of GUID, 1 for the extended opcode and 2 for the number make 21. A label
  // opens no scope, so no end opcode belongs to it.
  Bytes out{EFI_IFR_GUID_OP, 21};
  PutBytes(out, &FORM_LABEL_GUID, sizeof(EFI_GUID));
  out.push_back(EFI_IFR_EXTEND_OP_LABEL);
  Put16(out, number);
  return out;
}
// Only the prompt varies, so it identifies the opcode in the expected lists. The other two string
// IDs are 0, and the whole takes 8 bytes.
Bytes Text(UINT16 prompt) {
  Bytes out{EFI_IFR_TEXT_OP, 8};
  Put16(out, prompt);
  Put16(out, 0);
  Put16(out, 0);
  return out;
}
const Bytes kEnd = {EFI_IFR_END_OP, 2};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A formset with form 1 whose section between the labels holds `section`.
Bytes FormSetWithSection(const EFI_GUID& guid, const Bytes& section) {
  // The first end closes the form, the second the formset. An empty `section` leaves the two
  // labels next to each other.
  return Join({FormSet(guid), Form(1), Label(kStartLabel), section, Label(kEndLabel), kEnd, kEnd});
}

Bytes Forms(const Bytes& opcodes) { return Package(EFI_HII_PACKAGE_FORMS, opcodes); }

// Holds the two opcode buffers a test hands to ReplaceFormSection and frees them afterwards, so a
// test that fills `start` or `end` itself need not release it.
class FormUpdateTest : public SupportHiiTest {
 protected:
  void TearDown() override {
    // The buffers go before the base class tears down, while the platform they were allocated from
    // still exists.
    FreeOpcodeBuffer(start);
    FreeOpcodeBuffer(end);
    SupportHiiTest::TearDown();
  }

  // start: the start label and `opcodes`; end: the end label.
  void Section(std::initializer_list<Bytes> opcodes) {
    // Call this once per test: it overwrites both pointers without releasing earlier buffers. A
    // failed ASSERT in here leaves only this function, not the test that called it.
    start = NewOpcodeBuffer();
    end = NewOpcodeBuffer();
    // The label goes in first, ahead of the new opcodes, because it marks the place in the form
    // where they belong.
    ASSERT_NE(AppendLabel(start, kStartLabel), nullptr);
    for (const Bytes& opcode : opcodes) {
      ASSERT_NE(AppendRawOpcode(start, opcode.data()), nullptr);
    }
    ASSERT_NE(AppendLabel(end, kEndLabel), nullptr);
  }

  // The handle must be registered, since the result of Find is dereferenced unchecked. The whole
  // list is serialized, so the tests also compare the package and list lengths.
  Bytes Exported(EFI_HII_HANDLE handle) { return zema::SerializePackageList(*hii.Database().Find(handle)); }

  OPCODE_BUFFER* start = nullptr;
  OPCODE_BUFFER* end = nullptr;
};

TEST_F(FormUpdateTest, LabelOpcodeIsTwentyOneBytes) {
  Section({});
  EXPECT_EQ(Bytes(start->Data, start->Data + start->Used), Label(kStartLabel));
  // 0x15 is 21 with the scope bit clear.
  EXPECT_EQ(start->Data[1], 0x15);
}

TEST_F(FormUpdateTest, ReplacesTheSectionBetweenTheLabels) {
  const Bytes strings = StringPackage("en-US", {u"x"});
  EFI_HII_HANDLE handle =
      Register(PackageList(kListGuid, {strings, Forms(FormSetWithSection(kFormSetA, Join({Text(7), Text(8)})))}));
  // Three opcodes replace two, so the package and the list both grow by 8 bytes, and the string
  // package in front must come through unchanged.
  Section({Text(20), Text(21), Text(22)});
  ASSERT_EQ(ReplaceFormSection(handle, &kFormSetA, 1, start, end), EFI_SUCCESS);
  EXPECT_EQ(
      Exported(handle),
      PackageList(kListGuid, {strings, Forms(FormSetWithSection(kFormSetA, Join({Text(20), Text(21), Text(22)})))}));
}

TEST_F(FormUpdateTest, OnlyTheStartLabelEmptiesTheSection) {
  EFI_HII_HANDLE handle = Register(PackageList(kListGuid, {Forms(FormSetWithSection(kFormSetA, Text(7)))}));
  // The start buffer holds its label and nothing else, so Text(7) disappears while both labels
  // stay.
  Section({});
  ASSERT_EQ(ReplaceFormSection(handle, &kFormSetA, 1, start, end), EFI_SUCCESS);
  EXPECT_EQ(Exported(handle), PackageList(kListGuid, {Forms(FormSetWithSection(kFormSetA, {}))}));
}

TEST_F(FormUpdateTest, WithoutEndLabelTheOpcodesAreInserted) {
  EFI_HII_HANDLE handle = Register(PackageList(kListGuid, {Forms(FormSetWithSection(kFormSetA, Text(7)))}));
  Section({Text(9)});
  // With no end buffer nothing is removed: Text(9) goes in directly behind the start label, and
  // Text(7) follows it.
  ASSERT_EQ(ReplaceFormSection(handle, &kFormSetA, 1, start, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Exported(handle), PackageList(kListGuid, {Forms(FormSetWithSection(kFormSetA, Join({Text(9), Text(7)})))}));
}

// Lists in which nothing may change: the status says why, the registered list stays.
struct UnchangedCase {
  // The list to register and the form ID to ask for; the formset asked for is kFormSetA
  // throughout.
  const char* name;
  Bytes list;
  EFI_FORM_ID form;
};

Bytes WithoutEndLabel() {
  // The start label is found, but the form and the formset close without an end label, so the
  // section has no known end.
  return PackageList(kListGuid, {Forms(Join({FormSet(kFormSetA), Form(1), Label(kStartLabel), Text(7), kEnd, kEnd}))});
}

Bytes ZeroLengthOpcode(bool beforeLabel) {
  // A walk that advances by the opcode's length would stand still on a length of 0. `beforeLabel`
  // puts the opcode either ahead of the form or inside the section, so both the search for the
  // start and the search for the end meet it.
  const Bytes broken = {EFI_IFR_TEXT_OP, 0};
  return PackageList(
      kListGuid,
      {Forms(beforeLabel ? Join({FormSet(kFormSetA), broken, Form(1), Label(kStartLabel)})
                         : Join({FormSet(kFormSetA), Form(1), Label(kStartLabel), broken, Label(kEndLabel)}))});
}

Bytes OpcodePastPackageEnd() {
  // The opcodes up to the end label are intact and the section is complete; only what follows the
  // label is broken.
  Bytes forms = Join({FormSet(kFormSetA), Form(1), Label(kStartLabel), Text(7), Label(kEndLabel)});
  forms.push_back(EFI_IFR_TEXT_OP);
  forms.push_back(8);  // eight bytes claimed, two present
  return PackageList(kListGuid, {Forms(forms)});
}

// The first two lists are well formed and simply lack what is asked for; the others are incomplete
// or broken. TruncatedFormSetOpcode has 4 bytes, too few to hold a GUID. In
// FormOpcodeTooShortForItsId, the form opcode ends after the byte 1 and the next opcode starts
// with 0; read together they would give ID 1, the very form asked for.
const std::vector<UnchangedCase> kUnchanged = {
    {"OtherForm", PackageList(kListGuid, {Forms(FormSetWithSection(kFormSetA, Text(7)))}), 2},
    {"OtherFormSet", PackageList(kListGuid, {Forms(FormSetWithSection(kFormSetB, Text(7)))}), 1},
    {"EndLabelMissing", WithoutEndLabel(), 1},
    {"ZeroLengthOpcodeBeforeLabel", ZeroLengthOpcode(true), 1},
    {"ZeroLengthOpcodeInSection", ZeroLengthOpcode(false), 1},
    {"OpcodePastPackageEnd", OpcodePastPackageEnd(), 1},
    {"TruncatedFormSetOpcode",
     PackageList(kListGuid,
                 {Forms(Join({{EFI_IFR_FORM_SET_OP, 0x80 | 4, 0, 0}, Form(1), Label(kStartLabel), Label(kEndLabel)}))}),
     1},
    // A form opcode with one byte of its ID: the byte behind it must not make up the other.
    {"FormOpcodeTooShortForItsId",
     PackageList(kListGuid, {Forms(Join({FormSet(kFormSetA),
                                         {EFI_IFR_FORM_OP, 0x80 | 3, 1},
                                         {0, 2},
                                         Label(kStartLabel),
                                         Label(kEndLabel),
                                         kEnd,
                                         kEnd}))}),
     1},
    // The rest behind the end label is copied whole, so it is checked whole as well.
    {"BrokenOpcodeBehindTheEndLabel",
     PackageList(kListGuid, {Forms(Join({FormSet(kFormSetA),
                                         Form(1),
                                         Label(kStartLabel),
                                         Text(7),
                                         Label(kEndLabel),
                                         kEnd,
                                         {EFI_IFR_END_OP, 1}}))}),
     1},
};

class UnchangedListTest : public FormUpdateTest, public ::testing::WithParamInterface<UnchangedCase> {};

TEST_P(UnchangedListTest, LeavesTheListAsItWas) {
  EFI_HII_HANDLE handle = Register(GetParam().list);
  Section({Text(20)});
  // A missing target and a broken opcode give the same status, so callers cannot tell them apart
  // by it.
  EXPECT_EQ(ReplaceFormSection(handle, &kFormSetA, GetParam().form, start, end), EFI_NOT_FOUND);
  EXPECT_EQ(Exported(handle), GetParam().list);
  // An update with identical bytes would pass the comparison above; the call count shows that none
  // was attempted.
  EXPECT_EQ(machine.CallCount("UpdatePackageList"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lists, UnchangedListTest, ::testing::ValuesIn(kUnchanged),
                         [](const ::testing::TestParamInfo<UnchangedCase>& info) {
                           return std::string(info.param.name);
                         });

// Lists in which one section changes: the list before and after.
struct ChangedCase {
  // The form asked for is number 1 in both cases, and Text(20) is the replacement.
  const char* name;
  Bytes before;
  Bytes after;
};

// A forms package of the formset whose form carries the start label and no end label: the walk
// goes on to the next package, whose section is the one replaced.
ChangedCase EndLabelOnlyInTheLaterPackage() {
  // Formset, form and start label all match here, so the search must give up this package and
  // start afresh in the next one instead of joining a start from one with an end from the other.
  const Bytes startOnly = Forms(Join({FormSet(kFormSetA), Form(1), Label(kStartLabel), Text(7), kEnd, kEnd}));
  return {"EndLabelOnlyInTheLaterPackage",
          PackageList(kListGuid, {startOnly, Forms(FormSetWithSection(kFormSetA, Text(8)))}),
          PackageList(kListGuid, {startOnly, Forms(FormSetWithSection(kFormSetA, Text(20)))})};
}

// The form is opened by a form map rather than a form; a form of another number before it
// holds the same labels, which stay.
ChangedCase FormOpenedByAFormMap() {
  // Before and after come from one layout and differ only in the section of the form map, so the
  // Text(7) of form 2 is required to stay.
  const auto list = [](const Bytes& section) {
    return PackageList(kListGuid,
                       {Forms(Join({FormSet(kFormSetA), Form(2), Label(kStartLabel), Text(7), Label(kEndLabel), kEnd,
                                    FormMap(1), Label(kStartLabel), section, Label(kEndLabel), kEnd, kEnd}))});
  };
  return {"FormOpenedByAFormMap", list(Text(8)), list(Text(20))};
}

class ChangedListTest : public FormUpdateTest, public ::testing::WithParamInterface<ChangedCase> {};

TEST_P(ChangedListTest, ReplacesTheNamedSectionOnly) {
  EFI_HII_HANDLE handle = Register(GetParam().before);
  Section({Text(20)});
  ASSERT_EQ(ReplaceFormSection(handle, &kFormSetA, 1, start, end), EFI_SUCCESS);
  EXPECT_EQ(Exported(handle), GetParam().after);
  // One replacement hands the finished list to the database in a single call.
  EXPECT_EQ(machine.CallCount("UpdatePackageList"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Lists, ChangedListTest,
                         ::testing::Values(EndLabelOnlyInTheLaterPackage(), FormOpenedByAFormMap()),
                         [](const ::testing::TestParamInfo<ChangedCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(FormUpdateTest, OnlyThePackageOfTheNamedFormSetChanges) {
  // This package holds the same form number and the same labels; only the formset GUID rules it
  // out.
  const Bytes other = Forms(FormSetWithSection(kFormSetB, Text(7)));
  EFI_HII_HANDLE handle = Register(PackageList(kListGuid, {other, Forms(FormSetWithSection(kFormSetA, Text(7)))}));
  Section({Text(30)});
  ASSERT_EQ(ReplaceFormSection(handle, &kFormSetA, 1, start, end), EFI_SUCCESS);
  EXPECT_EQ(Exported(handle), PackageList(kListGuid, {other, Forms(FormSetWithSection(kFormSetA, Text(30)))}));
}

TEST_F(FormUpdateTest, LabelsOfAnEarlierFormSetInThePackageStay) {
  // Both formsets share one package, so the GUID has to be compared again at each formset opcode,
  // not once per package.
  const Bytes earlier = FormSetWithSection(kFormSetB, Text(7));
  EFI_HII_HANDLE handle =
      Register(PackageList(kListGuid, {Forms(Join({earlier, FormSetWithSection(kFormSetA, Text(7))}))}));
  Section({Text(30)});
  ASSERT_EQ(ReplaceFormSection(handle, &kFormSetA, 1, start, end), EFI_SUCCESS);
  EXPECT_EQ(Exported(handle),
            PackageList(kListGuid, {Forms(Join({earlier, FormSetWithSection(kFormSetA, Text(30))}))}));
}

TEST_F(FormUpdateTest, TwoPackagesOfOneFormSetUpdateOnlyTheFirst) {
  // Sized for one insertion: a second match would overrun the new list.
  const Bytes twin = Forms(FormSetWithSection(kFormSetA, Text(7)));
  EFI_HII_HANDLE handle = Register(PackageList(kListGuid, {twin, twin}));
  // Four opcodes of 8 bytes replace one, so the list grows by 24 bytes; a second replacement would
  // need 24 more.
  Section({Text(40), Text(41), Text(42), Text(43)});
  ASSERT_EQ(ReplaceFormSection(handle, &kFormSetA, 1, start, end), EFI_SUCCESS);
  EXPECT_EQ(Exported(handle),
            PackageList(kListGuid,
                        {Forms(FormSetWithSection(kFormSetA, Join({Text(40), Text(41), Text(42), Text(43)}))), twin}));
}

TEST_F(FormUpdateTest, AllocationFailuresLeaveTheList) {
  const Bytes list = PackageList(kListGuid, {Forms(FormSetWithSection(kFormSetA, Text(7)))});
  EFI_HII_HANDLE handle = Register(list);
  Section({Text(20)});
  // Each of the first three allocations of a replacement fails in turn, and each failure must be
  // reported before the registered list changes.
  for (std::size_t n = 1; n <= 3; n++) {
    machine.Pool().FailNth(n);
    EXPECT_EQ(ReplaceFormSection(handle, &kFormSetA, 1, start, end), EFI_OUT_OF_RESOURCES) << n;
    // The injection is removed before the list is exported, so that the check itself cannot run
    // into it.
    machine.Pool().ClearInjection();
    EXPECT_EQ(Exported(handle), list);
  }
}

// A database whose export is whatever the test says, so that lists it would never register
// reach the walk.
Bytes ExportedBytes;
int Updates = 0;
// It ignores the handle, which is why the test can pass nullptr. Size works as in the real export:
// too small a buffer gets the needed size back, and the second call gets the bytes.
EFI_STATUS EFIAPI ExportAsGiven(CONST EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE, UINTN* Size,
                                EFI_HII_PACKAGE_LIST_HEADER* Buffer) {
  if (*Size < ExportedBytes.size()) {
    *Size = ExportedBytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, ExportedBytes.data(), ExportedBytes.size());
  *Size = ExportedBytes.size();
  return EFI_SUCCESS;
}
// It counts the call and drops the list, so a wrongly accepted list shows up as a count.
EFI_STATUS EFIAPI CountUpdate(CONST EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE, CONST EFI_HII_PACKAGE_LIST_HEADER*) {
  Updates++;
  return EFI_SUCCESS;
}

TEST_F(FormUpdateTest, PackageLengthsOutsideTheListEndTheWalk) {
  // The real database's table is copied and two entries are replaced; everything else still goes
  // to the emulator.
  EFI_HII_DATABASE_PROTOCOL database = *hii.Database().Protocol();
  database.ExportPackageLists = ExportAsGiven;
  database.UpdatePackageList = CountUpdate;
  HiiDatabaseApi = &database;
  Section({Text(20)});
  const Bytes good = PackageList(kListGuid, {Forms(FormSetWithSection(kFormSetA, Text(7)))});
  // Overwrites one 32-bit word of an intact list. The list header is a GUID and a length, so
  // offset 16 is the list's length and offset 20 the first package's header.
  const auto withWord = [&](std::size_t offset, std::uint32_t word) {
    Bytes list = good;
    std::memcpy(list.data() + offset, &word, 4);
    return list;
  };
  // Two bytes more, counted in the list's length: too few for a package header.
  const auto withFragment = [&] {
    Bytes list = good;
    list.insert(list.end(), {0, 0});
    const std::uint32_t length = static_cast<std::uint32_t>(list.size());
    // The list's length is raised to match, so the two extra bytes lie inside the list and only
    // the package walk can object to them.
    std::memcpy(list.data() + 16, &length, 4);
    return list;
  };
  // A package header keeps its length in the low 24 bits and its type in the top 8, so this word
  // is a forms package of length 0.
  const std::uint32_t forms = std::uint32_t{EFI_HII_PACKAGE_FORMS} << 24;
  // In order: a package length of 0, which would never advance; one of 65535, past the list's end;
  // a list length of 65536, more than was exported; one of 10, less than the 20-byte list header;
  // exports cut to 12 and 19 bytes, both shorter than that header; and the two-byte fragment.
  for (const Bytes& list :
       {withWord(20, forms), withWord(20, forms | 0xFFFF), withWord(16, 0x10000), withWord(16, 10),
        Bytes(good.begin(), good.begin() + 12), Bytes(good.begin(), good.begin() + 19), withFragment()}) {
    ExportedBytes = list;
    Updates = 0;
    EXPECT_EQ(ReplaceFormSection(nullptr, &kFormSetA, 1, start, end), EFI_NOT_FOUND);
    EXPECT_EQ(Updates, 0);
  }
  ExportedBytes = good;
  EXPECT_EQ(ReplaceFormSection(nullptr, &kFormSetA, 1, start, end), EFI_SUCCESS);
  EXPECT_EQ(Updates, 1);
}

// ---- Opcode buffers ----------------------------------------------------------------------------

TEST_F(FormUpdateTest, BufferGrowsByTheRequestAndOneStep) {
  start = NewOpcodeBuffer();
  ASSERT_NE(start, nullptr);
  // One growth step is 512 bytes, the size the next reservation uses up exactly.
  EXPECT_EQ(start->Capacity, OPCODE_GROWTH);
  auto* first = static_cast<std::uint8_t*>(ReserveOpcodeSpace(start, 512));
  ASSERT_NE(first, nullptr);
  // The values repeat after 256, but they are enough to notice bytes lost or moved when the buffer
  // grows.
  for (int i = 0; i < 512; i++) first[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(start->Capacity, 512u);  // exactly full: no growth

  ASSERT_NE(ReserveOpcodeSpace(start, 1), nullptr);
  // The new capacity is the used 512, the 1 requested and a further step of 512, 1025 in all, so
  // small appends do not reallocate each time.
  EXPECT_EQ(start->Capacity, 512u + 1 + 512);
  EXPECT_EQ(start->Used, 513u);
  // Read through start->Data, because growth may have moved the bytes and left `first` pointing at
  // the old block.
  for (int i = 0; i < 512; i++) ASSERT_EQ(start->Data[i], static_cast<std::uint8_t>(i));
}

TEST_F(FormUpdateTest, FailedGrowthKeepsTheBuffer) {
  start = NewOpcodeBuffer();
  ASSERT_NE(AppendEndOpcode(start), nullptr);
  std::uint8_t* data = start->Data;
  machine.Pool().FailNth(1);
  // 2 bytes are used and 600 wanted, which exceeds 512, so the buffer must grow and the injected
  // failure strikes.
  EXPECT_EQ(ReserveOpcodeSpace(start, 600), nullptr);
  // The old block must stay in place until its replacement exists; otherwise a failed append would
  // lose the opcodes stored so far.
  EXPECT_EQ(start->Data, data);
  EXPECT_EQ(start->Used, 2u);
  EXPECT_EQ(start->Capacity, 512u);
  // No failure is injected any more. Added to the 2 used bytes, the largest UINTN wraps round to
  // 1, which would seem to fit, so the request has to be refused before such a sum is relied on.
  EXPECT_EQ(ReserveOpcodeSpace(start, ~UINTN{0}), nullptr);

  // Either allocation of a new buffer failing leaves nothing behind.
  for (std::size_t n = 1; n <= 2; n++) {
    // A new buffer takes two allocations. When the second fails, the first must be given back.
    machine.Pool().FailNth(n);
    EXPECT_EQ(NewOpcodeBuffer(), nullptr);
    machine.Pool().ClearInjection();
  }
}

TEST_F(FormUpdateTest, AppendRoutinesStoreTheOpcodes) {
  start = NewOpcodeBuffer();
  end = NewOpcodeBuffer();
  EFI_IFR_TEXT text{};
  text.Statement.Prompt = 5;
  text.Header.Scope = 1;  // AppendOpcode clears it
  // The opcode and the length come from the arguments, since the header in `text` was left zero. A
  // surviving scope bit would make the length byte 0x88 instead of the 8 in Text(5).
  ASSERT_NE(AppendOpcode(end, &text, EFI_IFR_TEXT_OP, sizeof text), nullptr);
  // 0x82 is a length of 2 with the scope bit set. The raw append takes the length from the low
  // seven bits and stores the byte unchanged, scope bit included.
  const Bytes scoped = {EFI_IFR_SUPPRESS_IF_OP, 0x82};
  ASSERT_NE(AppendRawOpcode(start, scoped.data()), nullptr);
  ASSERT_NE(AppendOpcodeBuffer(start, end), nullptr);
  ASSERT_NE(AppendEndOpcode(start), nullptr);
  // The contents of `end` were copied in behind the raw opcode: 2 bytes, then 8, then the 2 of the
  // end opcode, in the order of the calls.
  EXPECT_EQ(Bytes(start->Data, start->Data + start->Used), Join({scoped, Text(5), kEnd}));
}

}  // namespace
