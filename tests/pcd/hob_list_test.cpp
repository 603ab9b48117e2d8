// The HOB walk of the support library (host build of pcd_driver): HOBs too short to hold what
// their type says end the walk or are passed over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pcd/pcd_database.h"
#include "support/hob_list.h"

namespace {

// A HOB list in 8-byte units; Add appends one HOB (its length as stored may lie).
class HobList {
 public:
  std::size_t Add(UINT16 type, UINT16 storedLength, std::size_t realLength, const EFI_GUID* name = nullptr) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + ((realLength + 7) & ~std::size_t{7}), 0);
    const EFI_HOB_GENERIC_HEADER header{type, storedLength, 0};
    std::memcpy(bytes_.data() + at, &header, sizeof header);
    if (name != nullptr) {
      // As much of the name as the HOB holds.
      std::memcpy(bytes_.data() + at + 8, name, std::min(sizeof *name, realLength - 8));
    }
    return at;
  }
  void* Start() {
    storage_.assign((bytes_.size() + 7) / 8, 0);
    std::memcpy(storage_.data(), bytes_.data(), bytes_.size());
    return storage_.data();
  }
  void* At(std::size_t offset) { return reinterpret_cast<std::uint8_t*>(storage_.data()) + offset; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint64_t> storage_;
};

TEST(FindGuidHob, FindsTheNamedHobAfterOthers) {
  HobList list;
  list.Add(EFI_HOB_TYPE_CPU, 16, 16);
  const std::size_t hob = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, 32, &PEI_PCD_HANDOFF_GUID);
  list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 8);
  void* start = list.Start();
  EXPECT_EQ(FindGuidHob(&PEI_PCD_HANDOFF_GUID, start), list.At(hob));
  EXPECT_EQ(FindGuidHob(&PCD_DRIVER_FILE_GUID, start), nullptr);
  EXPECT_EQ(FindGuidHob(&PEI_PCD_HANDOFF_GUID, nullptr), nullptr);
}

TEST(FindGuidHob, AHobThatCannotBeSteppedOverEndsTheWalk) {
  for (UINT16 length : {0, 4, 12}) {  // shorter than its header; off the 8-byte grid
    SCOPED_TRACE(length);
    HobList list;
    list.Add(EFI_HOB_TYPE_CPU, length, 16);
    list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, 32, &PEI_PCD_HANDOFF_GUID);
    list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 8);
    EXPECT_EQ(FindGuidHob(&PEI_PCD_HANDOFF_GUID, list.Start()), nullptr);
  }
}

TEST(FindGuidHob, AGuidHobShorterThanItsNameIsNoMatch) {
  // 16 bytes long: its "name" runs into the next HOB, whose header completes the GUID; taking it
  // would make its data HobLength - 24 bytes, a wrapped size.
  HobList list;
  const EFI_GUID& name = PEI_PCD_HANDOFF_GUID;
  list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 16, 16, &name);
  UINT16 nextType, nextLength;
  std::memcpy(&nextType, name.Data4, 2);
  std::memcpy(&nextLength, name.Data4 + 2, 2);
  const std::size_t next = list.Add(nextType, nextLength, nextLength);
  list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 8);
  void* start = list.Start();
  std::memcpy(list.At(next), name.Data4, 8);
  EXPECT_EQ(FindGuidHob(&name, start), nullptr);
}

}  // namespace
