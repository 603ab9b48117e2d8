// The loader on the real firmware images: mapping, relocation, protections and the registry.
#include "emulator/loader/pe_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>
#include <filesystem>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/loader/pe_files.h"

namespace zema {
namespace {

using test::Bytes;
using test::Get;
using test::PeLayout;

// Loads images through PeImage and compares what lies in memory with what PeLayout reads from the
// same file bytes. The parameterized fixture reads and maps one firmware image afresh for each
// test, so a test may destroy its image without disturbing the next. The other tests change the
// file bytes in a buffer, build a tiny image, or load several images side by side. Page
// permissions come from the kernel's own list instead of from the loader, and each is compared
// with the string that the section's characteristics call for.
constexpr std::uint32_t kScnExecute = 0x20000000, kScnRead = 0x40000000, kScnWrite = 0x80000000;

// Permissions ("r-x" etc.) of the mapping holding address, from /proc/self/maps.
std::string PermissionsAt(const void* address) {
  // Each line of the list starts like "7f0000-7f1000 r-xp": a hexadecimal range, then the
  // permissions. Only these two fields are parsed.
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    const auto dash = range.find('-');
    const auto begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // The end of a range is exclusive, so an address equal to it belongs to a later line, if to
    // any. Cutting to three characters drops the private/shared letter: "r-xp" becomes "r-x".
    if (a >= begin && a < end) return perms.substr(0, 3);
  }
  // Equals no string ExpectedPermissions can build, so an unmapped address fails the comparison
  // with a readable value.
  return "unmapped";
}

std::string ExpectedPermissions(std::uint32_t characteristics) {
  // For example 0x60000020 has the read and execute bits set but not the write bit, which gives
  // "r-x".
  return std::string((characteristics & kScnRead) ? "r" : "-") + ((characteristics & kScnWrite) ? "w" : "-") +
         ((characteristics & kScnExecute) ? "x" : "-");
}

class FirmwareImageTest : public testing::TestWithParam<const char*> {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use image_ without
  // checking it for null.
  void SetUp() override {
    file_ = test::ReadFirmware(GetParam());
    ASSERT_FALSE(file_.empty());
    layout_ = PeLayout::Of(file_);
    auto loaded = PeImage::Load(file_, GetParam());
    ASSERT_TRUE(loaded) << loaded.Message();
    // Moves the ownership out of the result, leaving image_ the sole owner; resetting it therefore
    // destroys the image.
    image_ = *std::move(loaded);
  }

  Bytes file_;
  PeLayout layout_;
  std::unique_ptr<PeImage> image_;
};

TEST_P(FirmwareImageTest, LoadsAsBootServiceDriverForThisMachine) {
  EXPECT_EQ(image_->Name(), GetParam());
  EXPECT_EQ(image_->Machine(), 0x8664);
  EXPECT_EQ(image_->Subsystem(), 11);
  // Only a lower bound: the mapping may be larger than the SizeOfImage of the header.
  EXPECT_GE(image_->Size(), layout_.sizeOfImage);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(image_->Base()) % sysconf(_SC_PAGESIZE), 0u);
  EXPECT_TRUE(image_->Contains(image_->EntryPoint()));
  EXPECT_EQ(static_cast<std::uint8_t*>(image_->EntryPoint()) - image_->Base(),
            Get<std::uint32_t>(file_, layout_.optional + 16));
  // Fatal on a mismatch, because the loop below indexes both lists with the same i.
  ASSERT_EQ(image_->Sections().size(), layout_.sections.size());
  for (std::size_t i = 0; i < layout_.sections.size(); ++i) {
    EXPECT_EQ(image_->Sections()[i].name, layout_.sections[i].name);
    EXPECT_EQ(image_->Sections()[i].rva, layout_.sections[i].rva);
  }
}

TEST_P(FirmwareImageTest, AppliesEveryDir64RelocationOfTheFile) {
  const auto slots = layout_.Dir64Slots(file_);
  EXPECT_EQ(image_->RelocationsApplied(), slots.size());
  // The matcher ignores the order but counts duplicates, so a slot reported twice fails even when
  // the set of addresses is right.
  EXPECT_THAT(image_->RelocatedSlots(), testing::UnorderedElementsAreArray(slots));
  // Each image runs wherever it is mapped, so each must carry its relocations.
  EXPECT_GT(image_->RelocationsApplied(), 0u) << "an image without relocations";
}

// Mapped bytes are the file's bytes, zero past the raw data, and original + delta at each slot.
TEST_P(FirmwareImageTest, MapsSectionBytesAndRelocatesSlotsByTheDelta) {
  // Unsigned arithmetic wraps, so the sum below also holds for an image mapped under its link
  // address. Linked at 0x10000000 and mapped at 0x7F0000000000, the delta is 0x7EFFF0000000.
  const std::uint64_t delta = reinterpret_cast<std::uintptr_t>(image_->Base()) - layout_.imageBase;
  ASSERT_NE(delta, 0u) << "mapped at the link address: relocation would go unseen";
  const auto fileSlots = layout_.Dir64Slots(file_);
  const std::set<std::uint32_t> slots(fileSlots.begin(), fileSlots.end());
  for (const auto& s : layout_.sections) {
    // A section header may leave VirtualSize zero; the raw size then says how much to compare.
    const std::uint32_t mapped = s.virtualSize != 0 ? s.virtualSize : s.rawSize;
    for (std::uint32_t at = 0; at < mapped;) {
      const std::uint32_t rva = s.rva + at;
      // Slots are checked first and skipped as whole 8-byte values, since their bytes differ from
      // the file's by design. Everything else advances byte by byte.
      if (slots.count(rva) != 0) {
        std::uint64_t now;
        std::memcpy(&now, image_->Base() + rva, sizeof now);
        EXPECT_EQ(now, Get<std::uint64_t>(file_, s.rawOffset + at) + delta)
            << s.name << " slot at RVA 0x" << std::hex << rva;
        at += 8;
        continue;
      }
      // With 0x200 raw bytes and a VirtualSize of 0x300, offsets 0x200 to 0x2FF must read as zero.
      const std::uint8_t expected = at < s.rawSize ? file_[s.rawOffset + at] : 0;
      ASSERT_EQ(image_->Base()[rva], expected) << s.name << " at RVA 0x" << std::hex << rva;
      ++at;
    }
  }
}

TEST_P(FirmwareImageTest, ProtectsHeadersAndEachSectionPerItsFlags) {
  EXPECT_EQ(PermissionsAt(image_->Base()), "r--") << "headers";
  for (const auto& s : image_->Sections()) {
    EXPECT_EQ(PermissionsAt(image_->Base() + s.rva), ExpectedPermissions(s.characteristics)) << s.name;
    // The maximum keeps an empty section from wrapping to offset 0xFFFFFFFF: a size of 0 checks
    // the first byte again.
    EXPECT_EQ(PermissionsAt(image_->Base() + s.rva + std::max(s.virtualSize, 1u) - 1),
              ExpectedPermissions(s.characteristics))
        << s.name << " last byte";
  }
}

TEST_P(FirmwareImageTest, RegistryFindsTheImageUntilItIsDestroyed) {
  // Base and size are copied now because the checks after the reset can no longer ask the image.
  const std::uint8_t* base = image_->Base();
  const std::size_t size = image_->Size();
  EXPECT_EQ(PeImage::Containing(base), image_.get());
  EXPECT_EQ(PeImage::Containing(base + size - 1), image_.get());
  EXPECT_EQ(PeImage::Containing(base + size), nullptr);
  EXPECT_EQ(PeImage::Containing(base - 1), nullptr);
  image_.reset();
  EXPECT_EQ(PeImage::Containing(base), nullptr);
  unsigned char resident;
  // mincore fails with ENOMEM on an unmapped page, so the address is probed without being read,
  // which would crash the test. It needs a page-aligned address, which the image base is.
  EXPECT_EQ(mincore(const_cast<std::uint8_t*>(base), 1, &resident), -1) << "still mapped after destruction";
  EXPECT_EQ(errno, ENOMEM);
}

INSTANTIATE_TEST_SUITE_P(Images, FirmwareImageTest, testing::ValuesIn(test::kFirmwareImages), [](const auto& info) {
  std::string name = info.param;
  // Test names may not contain a dot, so "pcd_driver.efi" becomes "pcd_driver".
  return name.substr(0, name.find('.'));
});

// Raw data past VirtualSize is file padding, not image content: the mapping stays zero there.
TEST(PeImagePadding, FileBytesPastVirtualSizeAreNotMapped) {
  Bytes file = test::ReadFirmware("pcd_driver.efi");
  ASSERT_FALSE(file.empty());
  const PeLayout layout = PeLayout::Of(file);
  for (const auto& s : layout.sections) {
    // Marks the padding with a nonzero byte, so that a loader copying all raw data would be
    // noticed. Sections whose raw data ends within VirtualSize are left alone.
    for (std::uint32_t at = s.virtualSize; at < s.rawSize; ++at) file[s.rawOffset + at] = 0xCC;
  }
  const auto loaded = PeImage::Load(file, "padded.efi");
  ASSERT_TRUE(loaded) << loaded.Message();
  const auto& image = *loaded;
  int checked = 0;
  for (const auto& s : layout.sections) {
    for (std::uint32_t at = s.virtualSize; at < s.rawSize; ++at, ++checked) {
      ASSERT_EQ(image->Base()[s.rva + at], 0) << s.name << " + 0x" << std::hex << at;
    }
  }
  // Without this the test would pass silently on an image where the loops above find nothing to
  // compare.
  EXPECT_GT(checked, 0) << "the image has no padding to check";
}

// Several images at once each answer for their own addresses only.
TEST(PeImageRegistry, DistinguishesImagesLoadedTogether) {
  std::vector<std::unique_ptr<PeImage>> images;
  for (const char* name : test::kFirmwareImages) {
    auto loaded = PeImage::LoadFile(test::FirmwarePath(name));
    ASSERT_TRUE(loaded) << loaded.Message();
    images.push_back(*std::move(loaded));
    EXPECT_EQ(images.back()->Name(), std::filesystem::path(name).stem().string())
        << "LoadFile names the image after its file, without the extension, as the image table does";
  }
  for (const auto& image : images) {
    EXPECT_EQ(PeImage::Containing(image->EntryPoint()), image.get()) << image->Name();
  }
  // Removes an image from the middle. The vector shifts only the pointers, so the other images
  // stay at their addresses and must still be found there.
  images.erase(images.begin() + 1);
  for (const auto& image : images) {
    EXPECT_EQ(PeImage::Containing(image->Base()), image.get()) << image->Name();
  }
}

TEST(PeImageLoadFile, MissingFileSaysWhichFile) {
  const auto loaded = PeImage::LoadFile("/nonexistent/zema.efi");
  EXPECT_FALSE(loaded);
  EXPECT_THAT(loaded.Message(), testing::HasSubstr("/nonexistent/zema.efi"));
}

// A tiny image's code runs where it was mapped and its result comes back through the ms_abi entry.
TEST(PeImageTiny, EntryPointRunsMappedCode) {
  // mov eax, ecx; add eax, edx; ret  -- ms_abi: first two arguments in rcx, rdx
  const Bytes file = test::TinyImage({0x89, 0xC8, 0x01, 0xD0, 0xC3});
  const auto loaded = PeImage::Load(file, "tiny_add.efi");
  ASSERT_TRUE(loaded) << loaded.Message();
  const auto& image = *loaded;
  EXPECT_EQ(image->Subsystem(), 10);
  EXPECT_EQ(image->RelocationsApplied(), 0u);
  using Add = std::uint32_t(__attribute__((ms_abi))*)(std::uint32_t, std::uint32_t);
  // The ms_abi type makes the compiler pass 40 in ecx and 2 in edx, where the code expects them;
  // the host's own convention uses other registers.
  EXPECT_EQ(reinterpret_cast<Add>(image->EntryPoint())(40, 2), 42u);
}

// An image without relocations runs only at its link address, and only one copy fits there.
TEST(PeImageTiny, RelocationsStrippedImageMapsAtItsImageBaseOnly) {
  Bytes file = test::TinyImage({0xC3});
  const PeLayout layout = PeLayout::Of(file);
  // Sets the lowest bit of the characteristics: 0x22 becomes 0x23.
  test::Put<std::uint16_t>(file, layout.coff + 18, 0x23);  // + relocations stripped
  const auto first = PeImage::Load(file, "fixed.efi");
  ASSERT_TRUE(first) << first.Message();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>((*first)->Base()), layout.imageBase);
  // The first image is still alive here and occupies the range, so the second load has nowhere to
  // go.
  const auto again = PeImage::Load(file, "fixed_again.efi");
  EXPECT_FALSE(again);
  EXPECT_THAT(again.Message(),
              testing::HasSubstr("fixed_again.efi: cannot map 0x2000 bytes at its fixed ImageBase 0x10000000"));
}

}  // namespace
}  // namespace zema
