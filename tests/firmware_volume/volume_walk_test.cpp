// The volume and file walk on small volumes made by the writer, whole and damaged: each damage
// refuses what it touches with the file and the field named, and the files after it are still read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emulator/base/guid.h"
#include "emulator/devices/volume_walk.h"
#include "support/uefi/firmware_volume_format.h"
#include "tests/common/named_case.h"
#include "tools/fvtool/ffs_writer.h"

namespace zema {
namespace {

using zema::testing::PrintTo;

// Each name repeats one hex digit, so its bytes read the same in memory as in the printed text,
// and a single changed byte is easy to spot in a message.
constexpr EFI_GUID kFirst = EFI_GUID_INIT(0x11111111, 0x1111, 0x1111, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11);
constexpr EFI_GUID kSecond = EFI_GUID_INIT(0x22222222, 0x2222, 0x2222, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22);
constexpr EFI_GUID kThird = EFI_GUID_INIT(0x33333333, 0x3333, 0x3333, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33);

// A driver file of one RAW section and the UI name "x". A build that fails is recorded as a test
// failure and yields empty bytes, so the caller carries on with a zero-length file.
Bytes File(const EFI_GUID& name, std::size_t payload, std::size_t alignment = 1) {
  Bytes data(payload);
  // The low byte of Data1 seeds the pattern, so the files differ in content: kSecond's payload
  // starts 0x22, 0x29, 0x30. The cast lets the values wrap at 256.
  for (std::size_t i = 0; i < payload; i++) data[i] = static_cast<std::uint8_t>(i * 7 + name.Data1);
  std::string error;
  const auto file = BuildFile({.name = name,
                               .type = EFI_FV_FILETYPE_DRIVER,
                               .sections = {BuildSection(EFI_SECTION_RAW, data), UserInterfaceSection(u"x")},
                               .alignment = alignment},
                              &error);
  EXPECT_TRUE(file) << error;
  return file.value_or(Bytes{});
}

// Three files: the first at 0x48, each 8-aligned after the one before.
struct Layout {
  // The image the damages change. The offsets beside it are worked out once from the undamaged
  // files and do not follow later edits.
  Bytes volume;
  std::size_t first, second, third;
};
Layout ThreeFiles() {
  const std::vector<Bytes> files = {File(kFirst, 100), File(kSecond, 61), File(kThird, 30)};
  std::string error;
  Layout layout{.volume = *BuildVolume(files, &error)};
  // The header structure already holds one block map entry and the terminating entry follows it:
  // 64 + 8 = 72, the 0x48 of kFirstAt.
  layout.first = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  // Rounds the end of the file before up to a multiple of 8: an end at 308 gives 315 / 8 * 8 =
  // 312, and one at 208 stays 208.
  layout.second = (layout.first + files[0].size() + 7) / 8 * 8;
  layout.third = (layout.second + files[1].size() + 7) / 8 * 8;
  return layout;
}

// Makes the 16-bit words of the volume header sum to zero again, so that a damage to another
// header field is not also a checksum fault.
void FixVolumeChecksum(Bytes& volume) {
  EFI_FIRMWARE_VOLUME_HEADER header;
  std::memcpy(&header, volume.data(), sizeof header);
  // The zero has to reach the volume before the sum is taken, since Sum16 reads the bytes there
  // and not this copy.
  header.Checksum = 0;
  std::memcpy(volume.data(), &header, sizeof header);
  // The two's complement of the sum: 0x1234 gives 0xEDCC. A sum of 0 gives 0x10000, which the cast
  // turns into 0.
  header.Checksum = static_cast<UINT16>(0x10000 - Sum16({volume.data(), header.HeaderLength}));
  std::memcpy(volume.data(), &header, sizeof header);
}

// The header checksum of the file at `at` made right again after a change to its header.
void FixFileHeader(Bytes& volume, std::size_t at) {
  auto* header = reinterpret_cast<EFI_FFS_FILE_HEADER*>(volume.data() + at);
  header->IntegrityCheck.Checksum.Header = 0;
  // The header checksum leaves out State and the data checksum, so both are taken off the sum of
  // all 24 bytes. That is why a damage to either of these two needs no call here.
  const std::uint8_t excluded = header->State + header->IntegrityCheck.Checksum.File;
  header->IntegrityCheck.Checksum.Header =
      static_cast<std::uint8_t>(0x100 - static_cast<std::uint8_t>(Sum8({volume.data() + at, 24}) - excluded));
}

// Keeps the order of the walk, so comparing the result checks the sequence of the files as well as
// their presence.
std::vector<std::string> Names(const VolumeWalk& walk) {
  std::vector<std::string> names;
  for (const FfsFile& file : walk.files) names.push_back(GuidText(file.name));
  return names;
}

TEST(VolumeWalk, WriterOutputWalksCleanWithEveryFileAndSection) {
  const Layout layout = ThreeFiles();
  const VolumeWalk walk = WalkVolume(layout.volume);
  ASSERT_TRUE(walk.usable);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(walk.problems.empty()) << walk.problems.front();
  EXPECT_TRUE(walk.erasePolarity);
  ASSERT_EQ(Names(walk), (std::vector<std::string>{GuidText(kFirst), GuidText(kSecond), GuidText(kThird)}));
  EXPECT_EQ(walk.files[1].offset, layout.second);
  // With an erase polarity of 1 a state bit counts as set when it is 0 in the image. The walk
  // gives the state with that undone, so the bit can be tested directly.
  EXPECT_EQ(walk.files[1].state & EFI_FILE_DATA_VALID, EFI_FILE_DATA_VALID);
  ASSERT_EQ(walk.files[1].sections.size(), 2u);
  EXPECT_EQ(walk.files[1].sections[0].type, EFI_SECTION_RAW);
  EXPECT_EQ(walk.files[1].sections[0].data.size(), 61u);
  // The RAW section takes 4 + 61 = 65 bytes, so three bytes of padding bring the next one to 68.
  EXPECT_EQ(walk.files[1].sections[1].offset % 4, 0u);  // after 61 bytes, on the next 4-byte boundary
  EXPECT_EQ(walk.files[1].UiName(), "x");
  // Free space starts at the 8-byte boundary after the last file. Building the third file again
  // with the same arguments gives its size.
  EXPECT_EQ(walk.freeSpace, layout.volume.size() - ((layout.third + File(kThird, 30).size() + 7) / 8 * 8));
}

TEST(VolumeWalk, AFileAskingForAlignmentGetsAPadFileBeforeIt) {
  std::string error;
  const std::vector<Bytes> files = {File(kFirst, 10), File(kSecond, 40, 4096)};
  const auto volume = BuildVolume(files, &error);
  ASSERT_TRUE(volume) << error;
  const VolumeWalk walk = WalkVolume(*volume);
  ASSERT_TRUE(walk.problems.empty()) << walk.problems.front();
  ASSERT_EQ(walk.files.size(), 2u);
  // The alignment applies to the data and not to the header: with a 24-byte header, data at 4096
  // means a file at 4072.
  EXPECT_EQ((walk.files[1].offset + walk.files[1].headerSize) % 4096, 0u);
  // Pad files are listed apart from the others, which is why the count above is two. This one must
  // end exactly where the aligned file begins.
  ASSERT_EQ(walk.padFiles.size(), 1u);
  EXPECT_EQ(walk.padFiles[0].offset + walk.padFiles[0].size, walk.files[1].offset);
  EXPECT_EQ(walk.alignment, 4096u);  // the volume promises what its files ask for
}

// One fault applied to a fresh three-file volume. An empty file list means the volume header
// itself is refused and no file is read.
struct Damage {
  const char* name;
  std::function<void(Layout&)> apply;
  std::string where;            // the start of the one problem: the volume header or the file
  std::string field;            // the field it names, somewhere in it
  std::vector<EFI_GUID> files;  // the files still read
};

class VolumeDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(VolumeDamage, IsNamedWithItsFieldAndTheRestIsStillRead) {
  const Damage& damage = GetParam();
  Layout layout = ThreeFiles();
  damage.apply(layout);
  const VolumeWalk walk = WalkVolume(layout.volume);
  // Exactly one problem is allowed, so a damage must not cause a second report. When the check
  // fails on a list that is not empty, it holds at least two entries, so index 1 exists.
  ASSERT_EQ(walk.problems.size(), 1u) << (walk.problems.empty() ? "no problem" : walk.problems[1]);
  EXPECT_TRUE(walk.problems[0].starts_with(damage.where)) << walk.problems[0];
  EXPECT_NE(walk.problems[0].find(damage.field), std::string::npos) << walk.problems[0];
  std::vector<std::string> expected;
  for (const EFI_GUID& guid : damage.files) expected.push_back(GuidText(guid));
  EXPECT_EQ(Names(walk), expected);
}

// The first file's offset is fixed by the volume header and can be spelled out. The other two
// prefixes stop at "0x" because their offsets depend on the sizes of the files before.
const std::string kFirstAt = "file 11111111-1111-1111-1111-111111111111 at 0x48: ";
const std::string kSecondAt = "file 22222222-2222-2222-2222-222222222222 at 0x";
const std::string kThirdAt = "file 33333333-3333-3333-3333-333333333333 at 0x";

// The numeric offsets are header fields. In the volume: 16 file system GUID, 40 signature, 50
// checksum, 56 block map. In a file: 0 name, 16 and 17 the header and data checksums, 19
// attributes, 20 to 22 size, 23 state. A case that changes a summed header field repairs that
// checksum, unless the checksum is what it tests.
INSTANTIATE_TEST_SUITE_P(
    Damages, VolumeDamage,
    ::testing::Values(
        Damage{"VolumeChecksum", [](Layout& l) { l.volume[50] ^= 1; }, "volume header: ", "Checksum: ", {}},
        Damage{"Signature",
               [](Layout& l) {
                 l.volume[40] = 'X';
                 FixVolumeChecksum(l.volume);
               },
               "volume header: ",
               "Signature: ",
               {}},
        Damage{"FileSystem",
               [](Layout& l) {
                 l.volume[16] ^= 1;
                 FixVolumeChecksum(l.volume);
               },
               "volume header: ",
               "FileSystemGuid: ",
               {}},
        Damage{"LengthPastTheImage",
               [](Layout& l) { l.volume.resize(l.volume.size() - 8); },
               "volume header: ",
               "FvLength: 0x",
               {}},
        Damage{"BlockMapLong",
               [](Layout& l) {
                 // Raises the block count by one, so the map covers one block more than FvLength
                 // states.
                 l.volume[56] += 1;
                 FixVolumeChecksum(l.volume);
               },
               "volume header: ",
               "BlockMap: the blocks cover",
               {}},
        // The walk finds the third file again after a header it cannot trust.
        Damage{"HeaderChecksum",
               [](Layout& l) { l.volume[l.second + 15] ^= 0x40; },
               "file 22222222-2222-2222-2222-222222222262 at 0x",
               "IntegrityCheck.Checksum.Header",
               {kFirst, kThird}},
        Damage{"DataChecksum",
               [](Layout& l) { l.volume[l.second + 40] ^= 0x01; },
               kSecondAt,
               "IntegrityCheck.Checksum.File",
               {kFirst, kThird}},
        Damage{"LengthPastTheVolume",
               [](Layout& l) {
                 // The top byte of the 24-bit little-endian size: 0x7F makes it at least 0x7F0000,
                 // over eight million bytes.
                 l.volume[l.second + 22] = 0x7F;
                 FixFileHeader(l.volume, l.second);
               },
               kSecondAt,
               ": Size: 0x7F",
               {kFirst, kThird}},
        Damage{"Overlap",
               [](Layout& l) {
                 // The first file claims the second's first bytes: its sections run into that header.
                 auto* header = reinterpret_cast<EFI_FFS_FILE_HEADER*>(l.volume.data() + l.first);
                 // At most 7 bytes of padding separate two files, so 8 more always reach into the
                 // second header.
                 header->Size[0] += 8;
                 // Without this attribute the data checksum field holds a fixed value instead of a
                 // sum, so the longer body needs no new sum.
                 header->Attributes &= ~FFS_ATTRIB_CHECKSUM;
                 header->IntegrityCheck.Checksum.File = FFS_FIXED_CHECKSUM;
                 FixFileHeader(l.volume, l.first);
               },
               kFirstAt,
               "Size: the file runs into the file at 0x",
               {kSecond, kThird}},
        Damage{"SectionLongerThanItsFile",
               [](Layout& l) {
                 // The middle byte of the section's 24-bit size: 4 + 61 = 0x41 becomes 0x1041, far
                 // past the end of the file. The data sum grows by 0x10, so the checksum drops by
                 // as much.
                 l.volume[l.second + 24 + 1] = 0x10;  // the RAW section's size, under the data checksum
                 reinterpret_cast<EFI_FFS_FILE_HEADER*>(l.volume.data() + l.second)->IntegrityCheck.Checksum.File -=
                     0x10;
               },
               kSecondAt,
               ": section 1 (RAW at 0x",
               {kFirst, kThird}},
        Damage{"StateNeverValid",
               [](Layout& l) { l.volume[l.second + 23] |= EFI_FILE_DATA_VALID; },
               kSecondAt,
               ": State: 0xFC",
               {kFirst, kThird}},
        Damage{"DuplicateName",
               [](Layout& l) {
                 // The name is the first field of the file header. Of two files with one name the
                 // earlier is kept and the later refused.
                 std::memcpy(l.volume.data() + l.third, &kSecond, sizeof kSecond);
                 FixFileHeader(l.volume, l.third);
               },
               kSecondAt,
               ": Name: a second file of this name",
               {kFirst, kSecond}},
        Damage{"MisalignedData",
               [](Layout& l) {
                 // Bits 3 to 5 of the attributes hold an alignment code; 0x10 sets it to 2, which
                 // stands for 128 bytes.
                 l.volume[l.third + 19] |= 0x10;  // asks for 128-byte alignment where it stands
                 FixFileHeader(l.volume, l.third);
               },
               kThirdAt,
               ": Attributes: the data at 0x",
               {kFirst, kSecond}},
        Damage{"WrittenFreeSpace",
               [](Layout& l) { l.volume[l.volume.size() - 3] = 0; },
               "free space at 0x",
               "holds written bytes",
               {kFirst, kSecond, kThird}}),
    zema::testing::ByName);

TEST(FirmwareFile, ReadAloneAndRefusedWhenCutShort) {
  const Bytes file = File(kFirst, 33);
  const auto read = ReadFirmwareFile(file);
  ASSERT_TRUE(read) << read.Message();
  EXPECT_EQ(read->sections.size(), 2u);
  // The header is untouched and still states the full length, four bytes more than are left, so
  // the refusal must name Size.
  const Bytes cut(file.begin(), file.end() - 4);
  const auto refused = ReadFirmwareFile(cut);
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.Message().find("Size: 0x"), std::string::npos) << refused.Message();
}

}  // namespace
}  // namespace zema
