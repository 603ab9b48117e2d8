// The loader refuses damaged copies of a real image, saying what is wrong and where.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdio>
#include <functional>
#include <random>

#include "emulator/loader/pe_loader.h"
#include "tests/loader/pe_files.h"

namespace zema {
namespace {

using test::Bytes;
using test::Get;
using test::PeLayout;
using test::Put;

// A driver image with a relocation block (DIR64 entries, then ABSOLUTE padding) whose layout
// stays fixed.
constexpr const char* kBaseImage = test::kFixtureImage;

// One damage case of the table below. The test hands apply a fresh copy of the fixture with the
// layout measured on the undamaged bytes, then loads the result and expects a refusal whose text
// holds the fragments.
struct Mutation {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest demands.
  const char* label;
  // Changes the bytes in place and may also shorten the file. Lambdas that take the second
  // parameter as an unnamed auto& work on fixed offsets and need no layout.
  std::function<void(Bytes&, const PeLayout&)> apply;
  // Matched as exact substrings, in no particular order. A fragment may stop early to leave out a
  // number the case does not pin, as the file size after "do not fit in 0x".
  std::vector<const char*> fragments;  // each must appear in the error
  // Found by GoogleTest through argument-dependent lookup, so a failing case is printed by its
  // label rather than as the raw bytes of the struct.
  friend void PrintTo(const Mutation& m, std::ostream* os) { *os << m.label; }
};

// File offset of the first relocation block: data directory 5 gives its RVA, which the section
// layout turns into an offset. The directory is read from b as it stands, so call this before
// damaging that entry. From the result, +0 is the page RVA, +4 the block size, and the 16-bit
// entries start at +8.
std::size_t RelocBlock(const Bytes& b, const PeLayout& l) {
  return l.FileOffset(Get<std::uint32_t>(b, l.Directory(5)));
}

// Each case breaks one thing in a good file, so the check meant for it is the one that speaks.
// Offsets added to l.optional, l.coff and a section's header are fields of the PE32+ format:
// optional + 56 is SizeOfImage, section header + 12 the section's RVA. Numbers in the fragments
// follow from the fixture's layout: the COFF header sits at 0x7c, so a file cut 10 bytes into it
// ends at 0x86, and the optional header at 0x90 cut after 100 bytes ends at 0xf4.
const Mutation kMutations[] = {
    {"Empty", [](Bytes& b, auto&) { b.clear(); }, {"file of 0 bytes is too small for the DOS header"}},
    {"OneByte", [](Bytes& b, auto&) { b.resize(1); }, {"file of 1 bytes"}},
    {"TruncatedDosHeader", [](Bytes& b, auto&) { b.resize(63); }, {"file of 63 bytes"}},
    {"TruncatedPastLfanew",
     [](Bytes& b, const PeLayout& l) { b.resize(l.lfanew + 2); },
     {"PE signature at offset 0x78: 4 bytes do not fit in 0x7a"}},
    {"TruncatedInCoffHeader",
     [](Bytes& b, const PeLayout& l) { b.resize(l.coff + 10); },
     {"COFF header at offset 0x7c: 20 bytes do not fit in 0x86"}},
    {"TruncatedInOptionalHeader",
     [](Bytes& b, const PeLayout& l) { b.resize(l.optional + 100); },
     {"optional header at offset 0x90: 112 bytes do not fit in 0xf4"}},
    {"TruncatedMidSectionTable",
     [](Bytes& b, const PeLayout& l) { b.resize(l.sectionTable + 40 + 20); },
     {"section table of 4 sections at offset 0x180: 160 bytes do not fit in 0x1bc"}},
    {"TruncatedMidSectionData",
     [](Bytes& b, const PeLayout& l) { b.resize(l.sections[0].rawOffset + 0x100); },
     {"section 0 '.text' (header at offset 0x180): raw data at offset 0x400: 512 bytes do not fit in 0x500"}},
    {"TruncatedHeaders",
     [](Bytes& b, const PeLayout& l) { b.resize(l.sectionTable + 4 * 40); },
     {"SizeOfHeaders 0x400 at offset 0x0: 1024 bytes do not fit in 0x220"}},
    {"BadMz", [](Bytes& b, auto&) { b[1] = 'X'; }, {"does not start with 'MZ'"}},
    {"LfanewPastEnd",
     [](Bytes& b, auto&) { Put<std::uint32_t>(b, 0x3C, 0xFFFFFFF0); },
     {"e_lfanew 0xfffffff0 at offset 0x3c points past the end"}},
    {"BadPeSignature",
     [](Bytes& b, const PeLayout& l) { b[l.lfanew + 1] = 'X'; },
     {"no 'PE\\0\\0' signature at offset 0x78"}},
    {"MachineI386",
     [](Bytes& b, const PeLayout& l) { Put<std::uint16_t>(b, l.coff, 0x14C); },
     {"machine 0x14c", "not AMD64"}},
    {"Pe32Magic",
     [](Bytes& b, const PeLayout& l) { Put<std::uint16_t>(b, l.optional, 0x10B); },
     {"magic 0x10b at offset 0x90 is not PE32+"}},
    {"OptionalHeaderTooSmall",
     [](Bytes& b, const PeLayout& l) { Put<std::uint16_t>(b, l.coff + 16, 100); },
     {"SizeOfOptionalHeader 100"}},
    {"DirectoriesPastOptionalHeader",
     [](Bytes& b, const PeLayout& l) { Put<std::uint16_t>(b, l.coff + 16, 200); },
     {"16 data directories do not fit in SizeOfOptionalHeader 200"}},
    {"TooManyDirectories",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, l.optional + 108, 17); },
     {"NumberOfRvaAndSizes 17"}},
    {"SubsystemBelowEfi",
     [](Bytes& b, const PeLayout& l) { Put<std::uint16_t>(b, l.optional + 68, 9); },
     {"subsystem 9 is not an EFI subsystem"}},
    {"SubsystemAboveEfi",
     [](Bytes& b, const PeLayout& l) { Put<std::uint16_t>(b, l.optional + 68, 13); },
     {"subsystem 13 is not an EFI subsystem"}},
    {"SubsystemConsole",
     [](Bytes& b, const PeLayout& l) { Put<std::uint16_t>(b, l.optional + 68, 3); },
     {"subsystem 3"}},
    {"SectionAlignmentBelowPage",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, l.optional + 32, 0x200); },
     {"SectionAlignment 0x200"}},
    {"SizeOfImageZero",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, l.optional + 56, 0); },
     {"SizeOfImage 0x0"}},
    {"SizeOfImageHuge",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, l.optional + 56, 0xFFFFF000); },
     {"SizeOfImage 0xfffff000"}},
    {"HeadersLargerThanImage",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, l.optional + 60, 0x6000); },
     {"SizeOfHeaders 0x6000 is zero or larger than SizeOfImage 0x5000"}},
    // Relocations are applied against the linked base, so it must be one a linker could give.
    {"ImageBaseZero",
     [](Bytes& b, const PeLayout& l) { Put<std::uint64_t>(b, l.optional + 24, 0); },
     {"ImageBase 0x0 is not a linked base"}},
    {"ImageBaseNotOn64KiB",
     [](Bytes& b, const PeLayout& l) { Put<std::uint64_t>(b, l.optional + 24, 0x140001000); },
     {"ImageBase 0x140001000 is not a linked base"}},
    {"ImageBaseNearTheTop",
     [](Bytes& b, const PeLayout& l) { Put<std::uint64_t>(b, l.optional + 24, 0xFFFFFFFFFFFF0000); },
     {"ImageBase 0xffffffffffff0000 + SizeOfImage 0x5000 reaches past the top"}},
    {"ImageBaseAtTheTop",
     [](Bytes& b, const PeLayout& l) { Put<std::uint64_t>(b, l.optional + 24, 0x800000000000); },
     {"reaches past the top of the address space images run in (0x800000000000)"}},
    {"ImportDirectoryAdded",
     [](Bytes& b, const PeLayout& l) {
       // A directory entry is an RVA followed by a 32-bit size. Both are filled in, so the entry
       // describes a table that is present.
       Put<std::uint32_t>(b, l.Directory(1), 0x2000);
       Put<std::uint32_t>(b, l.Directory(1) + 4, 0x28);
     },
     {"image has an import table"}},
    {"NoSections", [](Bytes& b, const PeLayout& l) { Put<std::uint16_t>(b, l.coff + 2, 0); }, {"no sections"}},
    {"SectionCountPastFile",
     [](Bytes& b, const PeLayout& l) { Put<std::uint16_t>(b, l.coff + 2, 0xFFFF); },
     {"section table of 65535 sections at offset 0x180: 2621400 bytes do not fit in 0x"}},
    {"SectionRawDataPastFile",
     [](Bytes& b, const PeLayout& l) {
       // The new raw offset is itself inside the file: 0xa00 - 0x10 = 0x9f0. Only the end of the
       // 512 bytes, at 0xbf0, runs past it, so a check of the start alone would miss this case.
       Put<std::uint32_t>(b, l.sections[1].header + 20, static_cast<std::uint32_t>(b.size()) - 0x10);
     },
     {"section 1 '.rdata' (header at offset 0x1a8)", "raw data at offset 0x9f0: 512 bytes do not fit in 0xa00"}},
    {"SectionRawOffsetHuge",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, l.sections[1].header + 20, 0xFFFFFFFF); },
     {"'.rdata'", "raw data at offset 0xffffffff: 512 bytes do not fit in 0x"}},
    {"SectionStartsOutsideImage",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, l.sections[3].header + 12, 0x10000); },
     {"section 3 '.reloc'", "virtual range 0x10000+0xc lies outside SizeOfImage 0x5000"}},
    {"SectionEndsOutsideImage",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, l.sections[3].header + 8, 0x1001); },
     {"'.reloc'", "virtual range 0x4000+0x1001 lies outside SizeOfImage"}},
    {"SectionMisaligned",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, l.sections[2].header + 12, 0x3100); },
     {"section 2 '.data'", "RVA 0x3100 is not aligned"}},
    {"SectionsOverlap",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, l.sections[1].header + 12, 0x1000); },
     {"'.rdata'", "overlaps the headers or the previous section"}},
    {"EntryInDataSection",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, l.optional + 16, 0x2000); },
     {"entry point RVA 0x2000 is not inside an executable section"}},
    {"EntryOutsideImage",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, l.optional + 16, 0x7FFFFFFF); },
     {"entry point RVA 0x7fffffff"}},
    {"RelocationDirectoryOutsideImage",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, l.Directory(5) + 4, 0x1001); },
     {"relocation directory at RVA 0x4000 (0x1001 bytes) lies outside SizeOfImage"}},
    {"RelocationBlockSizeZero",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, RelocBlock(b, l) + 4, 0); },
     {"relocation block at RVA 0x4000", "size 0x0 is smaller than its 8-byte header"}},
    {"RelocationBlockPastDirectory",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, RelocBlock(b, l) + 4, 0x100); },
     {"relocation block at RVA 0x4000", "size 0x100 runs past the relocation directory (0xc bytes)"}},
    {"RelocationBlockOddSize",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, RelocBlock(b, l) + 4, 0xB); },
     {"size 0xb is not a whole number"}},
    {"RelocationHeaderPastDirectory",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, RelocBlock(b, l) + 4, 8); },
     {"relocation block at RVA 0x4008: header runs past the relocation directory"}},
    {"RelocationTypeHighLow",
     [](Bytes& b, const PeLayout& l) { Put<std::uint16_t>(b, RelocBlock(b, l) + 8, 0x3008); },
     {"relocation block at RVA 0x4000, entry 0", "relocation type 3 is not supported"}},
    {"RelocationTypeHighAdj",
     [](Bytes& b, const PeLayout& l) { Put<std::uint16_t>(b, RelocBlock(b, l) + 10, 0x4000); },
     {"entry 1", "relocation type 4"}},
    {"RelocationPageOutsideImage",
     [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, RelocBlock(b, l), 0x7FFFF000); },
     {"entry 0: slot RVA 0x7ffff000 lies outside the image"}},
    // The slot's first byte is inside, its last seven are not.
    {"RelocationSlotStraddlesEnd",
     [](Bytes& b, const PeLayout& l) {
       // The page RVA of the block; an entry's low 12 bits are added to it to give the slot.
       Put<std::uint32_t>(b, RelocBlock(b, l), 0x4000);
       // The top four bits, 0xA, are type DIR64, and the low twelve are the offset 0xFFF. The slot
       // is thus 0x4000 + 0xFFF = 0x4FFF and its eight bytes reach to 0x5006, while the image ends
       // at 0x5000.
       Put<std::uint16_t>(b, RelocBlock(b, l) + 8, 0xAFFF);
     },
     {"slot RVA 0x4fff lies outside the image (0x5000 bytes)"}},
};

class CorruptImageTest : public testing::TestWithParam<Mutation> {};

// Runs once per table entry: measure the good file, damage it, load it, then compare the message.
TEST_P(CorruptImageTest, IsRefusedWithWhatAndWhere) {
  Bytes file = test::ReadFixture();
  // Stops here if the fixture could not be read, before a layout is taken from nothing.
  ASSERT_FALSE(file.empty());
  // Must come before the damage: cases such as Empty or BadPeSignature leave no headers from which
  // a layout could be read.
  const PeLayout layout = PeLayout::Of(file);
  // The fragments name the offsets of the fixture; a toolchain that lays it out otherwise shows here.
  ASSERT_EQ(layout.lfanew, 0x78u);
  // Besides being quoted in messages, this size is what makes a slot at 0x4FFF straddle the end of
  // the image.
  ASSERT_EQ(layout.sizeOfImage, 0x5000u);
  // The cases index sections up to 3, so fewer than four would read past the end of the list.
  ASSERT_EQ(layout.sections.size(), 4u);
  // Twelve bytes are one 8-byte block header and two 2-byte entries, which is why the cases write
  // entry 0 at +8 and entry 1 at +10. With the block size set to 8, the next block would start at
  // 0x4008 with only 4 bytes left, too few for a header.
  ASSERT_EQ(Get<std::uint32_t>(file, layout.Directory(5) + 4), 0xCu);
  GetParam().apply(file, layout);
  const auto loaded = PeImage::Load(file, kBaseImage);
  EXPECT_FALSE(loaded);
  const std::string error = loaded.Message();
  // The name given to Load opens the message, so a refusal tells which image it is about.
  EXPECT_THAT(error, testing::StartsWith(std::string(kBaseImage) + ": "));
  for (const char* fragment : GetParam().fragments) EXPECT_THAT(error, testing::HasSubstr(fragment));
}

// The labels serve as test names, so a single kind of damage can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Mutations, CorruptImageTest, testing::ValuesIn(kMutations),
                         [](const auto& info) { return std::string(info.param.label); });

// An image without relocations runs only at its linked base, whatever its header says of them:
// with that base taken it is refused, never mapped elsewhere with addresses nothing corrects.
struct NoRelocations {
  // Used as the test name, under the same limits as a Mutation's label.
  const char* label;
  // Makes the relocation directory empty or absent in the headers; the relocation data itself
  // stays in the file.
  std::function<void(Bytes&, const PeLayout&)> apply;
  friend void PrintTo(const NoRelocations& c, std::ostream* os) { *os << c.label; }
};

class NoRelocationsTest : public testing::TestWithParam<NoRelocations> {};

// Loads the same bytes twice: first with the linked base as the process left it, where landing on
// the base or being refused are both accepted, then with the base occupied, where only a refusal
// is.
TEST_P(NoRelocationsTest, RunsOnlyAtItsBase) {
  Bytes file = test::ReadFixture();
  ASSERT_FALSE(file.empty());
  const PeLayout layout = PeLayout::Of(file);
  GetParam().apply(file, layout);
  // The field at COFF + 18 is Characteristics, and bit 0 marks stripped relocations. It must be
  // clear after the change, so that the refusal below rests on the directory and not on this flag.
  ASSERT_EQ(Get<std::uint16_t>(file, layout.coff + 18) & 0x0001, 0) << "the fixture says its relocations are stripped";
  {
    // Lives in a scope of its own, so this image is gone before its address range is claimed
    // below.
    const auto loaded = PeImage::Load(file, kBaseImage);
    const std::string error = loaded.Message();
    const PeImage* image = loaded ? loaded->get() : nullptr;
    // Where the base is free (not under a sanitizer's shadow) the image lands on it.
    if (image != nullptr) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(image->Base()), layout.imageBase);
      // At the linked base there is nothing to adjust, and the directory offers nothing to apply.
      EXPECT_EQ(image->RelocationsApplied(), 0u);
    }
  }
  // Occupies the base without making it usable. MAP_FIXED_NOREPLACE fails instead of replacing a
  // mapping already there, and in that case the range is taken anyway, so the result is not
  // asserted.
  void* taken = mmap(reinterpret_cast<void*>(layout.imageBase), layout.sizeOfImage, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  char base[32];
  // Spelled as the loader's message spells it: lowercase hex without leading zeros.
  std::snprintf(base, sizeof base, "0x%llx", static_cast<unsigned long long>(layout.imageBase));
  const auto loaded = PeImage::Load(file, kBaseImage);
  EXPECT_FALSE(loaded);
  EXPECT_THAT(loaded.Message(), testing::HasSubstr(std::string("at its fixed ImageBase ") + base +
                                                   ", and it has no base relocations to run anywhere else"));
  // Unmaps only what this test mapped; after a failed mmap the range belongs to someone else.
  if (taken != MAP_FAILED) munmap(taken, layout.sizeOfImage);
}

// Two ways to have no relocations: entry 5 present with size zero, or a directory count of 5,
// which covers only entries 0 to 4 and so leaves the relocation entry uncounted though its bytes
// are still there.
INSTANTIATE_TEST_SUITE_P(
    Headers, NoRelocationsTest,
    testing::Values(NoRelocations{"EmptyDirectory",
                                  [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, l.Directory(5) + 4, 0); }},
                    NoRelocations{"FiveDirectories",
                                  [](Bytes& b, const PeLayout& l) { Put<std::uint32_t>(b, l.optional + 108, 5); }}),
    [](const auto& info) { return std::string(info.param.label); });

// Every proper prefix of an image whose last section's data ends the file must be refused.
TEST(CorruptImage, EveryTruncationIsRefused) {
  const Bytes file = test::ReadFixture();
  // With an empty file the loop would not run and the test would pass having checked nothing.
  ASSERT_FALSE(file.empty());
  // Starts at the empty prefix and stops one byte short of the whole file, the only length that
  // may load.
  for (std::size_t length = 0; length < file.size(); ++length) {
    // A view of the first bytes, so the file is not copied for each length.
    const auto loaded = PeImage::Load(std::span(file.data(), length), kBaseImage);
    EXPECT_FALSE(loaded) << "prefix of " << length << " bytes loaded";
    EXPECT_FALSE(loaded.Message().empty()) << "prefix of " << length << " bytes";
  }
}

// Random damage in the headers and the relocation block: each copy is refused with a reason or,
// when the damage is harmless, mapped with its entry inside the image. Never a crash.
TEST(CorruptImage, RandomDamageIsRefusedOrMappedSafely) {
  const Bytes original = test::ReadFixture();
  ASSERT_FALSE(original.empty());
  const PeLayout layout = PeLayout::Of(original);
  // Taken once from the undamaged file, since the damage may hit the directory entry that leads to
  // the block.
  const std::size_t relocs = RelocBlock(original, layout);
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a round number
  // in a failure names the same damaged copy on every run.
  std::mt19937 random(20240611);
  std::size_t refused = 0;
  for (int round = 0; round < 4000; ++round) {
    // Starts from the original each round, so damage does not pile up and a round depends only on
    // its own flips.
    Bytes file = original;
    // One to four bytes are overwritten.
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) {
      // Headers most of the time, the relocation block otherwise: that is where the parser reads.
      const std::size_t at = (random() % 4 != 0) ? random() % 0x200 : relocs + random() % 12;
      // The new value may equal the old one, or two flips may hit the same byte, so some rounds
      // change little or nothing; that is one reason a copy may still load.
      file[at] = static_cast<std::uint8_t>(random());
    }
    const auto loaded = PeImage::Load(file, kBaseImage);
    const std::string error = loaded.Message();
    // Null stands for a refusal, and either outcome is valid here; each branch checks what its
    // outcome promises.
    const PeImage* image = loaded ? loaded->get() : nullptr;
    if (image == nullptr) {
      ++refused;
      EXPECT_THAT(error, testing::StartsWith(std::string(kBaseImage) + ": ")) << "round " << round;
    } else {
      // The damage can reach the entry point field, so an image that was mapped must still have
      // its entry within its own range.
      EXPECT_TRUE(image->Contains(image->EntryPoint())) << "round " << round;
    }
  }
  // Shows that the damage does reach checked fields: if every copy loaded, the refusal branch
  // would never have been tested.
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace zema
