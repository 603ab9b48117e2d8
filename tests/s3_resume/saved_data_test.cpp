// The restore side of the saved-data table, on a table written at its fixed address.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "s3_resume/saved_data.h"
#include "tests/s3_resume/s3_test_util.h"

namespace {

using zema::ResumeScenario;

constexpr EFI_GUID kFirst = EFI_GUID_INIT(0x11111111, 0x1111, 0x1111, 1, 1, 1, 1, 1, 1, 1, 1);
constexpr EFI_GUID kSecond = EFI_GUID_INIT(0x22222222, 0x2222, 0x2222, 2, 2, 2, 2, 2, 2, 2, 2);
constexpr EFI_GUID kAbsent = EFI_GUID_INIT(0x33333333, 0x3333, 0x3333, 3, 3, 3, 3, 3, 3, 3, 3);
constexpr UINT64 kHome = 0xF00000;
constexpr UINT64 kCopy = 0xF10000;

// An empty table (every slot free) with the module's bounds set.
class SavedDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(reinterpret_cast<void*>(SAVED_DATA_TABLE_ADDRESS), 0, 4096);
    InitSavedDataTable();
    std::memcpy(reinterpret_cast<void*>(kCopy), "preserved bytes!", 16);
  }
  void Add(const EFI_GUID& guid, UINT64 home, UINT64 copy, UINT32 size, UINT64 attributes) {
    const UINT64 slot = SAVED_DATA_FIRST_SLOT + slots_++ * sizeof(SAVED_DATA_ENTRY);
    const SAVED_DATA_ENTRY entry{guid, home, copy, size, attributes};
    std::memcpy(reinterpret_cast<void*>(slot), &entry, sizeof entry);
  }
  std::string Home(std::size_t size) const { return {reinterpret_cast<const char*>(kHome), size}; }

  ResumeScenario s;
  std::size_t slots_ = 0;
};

TEST_F(SavedDataTest, CopiesIntoTheCallersBufferWhenItIsLargeEnough) {
  Add(kFirst, kHome, kCopy, 8, 0);
  char buffer[8] = {};
  UINT32 size = 8;
  EXPECT_EQ(RestoreSavedData(&kFirst, buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::string(buffer, 8), "preserve");
}

TEST_F(SavedDataTest, ASmallBufferGetsTheNeededSizeAndNothingCopied) {
  Add(kFirst, kHome, kCopy, 8, 0);
  char buffer[8] = "-------";
  UINT32 size = 4;
  EXPECT_EQ(RestoreSavedData(&kFirst, buffer, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);
  EXPECT_STREQ(buffer, "-------");
}

TEST_F(SavedDataTest, InPlaceRestoreNeedsTheAttribute) {
  Add(kFirst, kHome, kCopy, 16, 0);
  Add(kSecond, kHome + 0x100, kCopy, 16, RESTORE_IN_PLACE);
  EXPECT_EQ(RestoreSavedData(&kFirst, nullptr, nullptr), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Home(16), std::string(16, '\0'));
  EXPECT_EQ(RestoreSavedData(&kSecond, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kHome + 0x100), 16), "preserved bytes!");
}

// A copy onto itself leaves the bytes as they were, so only a write fault can show one: the
// copy's page is made read-only for the calls (a write there kills the test).
TEST_F(SavedDataTest, AnEntryAtItsOwnHomeIsNotCopied) {
  Add(kFirst, kCopy, kCopy, 16, RESTORE_IN_PLACE);
  ASSERT_EQ(::mprotect(reinterpret_cast<void*>(kCopy), 4096, PROT_READ), 0);
  const EFI_STATUS inPlace = RestoreSavedData(&kFirst, nullptr, nullptr);
  UINT32 size = 16;
  // Handing the copy's own address as the buffer must not move a byte either.
  const EFI_STATUS intoCopy = RestoreSavedData(&kFirst, reinterpret_cast<VOID*>(kCopy), &size);
  ASSERT_EQ(::mprotect(reinterpret_cast<void*>(kCopy), 4096, PROT_READ | PROT_WRITE), 0);
  EXPECT_EQ(inPlace, EFI_SUCCESS);
  EXPECT_EQ(intoCopy, EFI_SUCCESS);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kCopy), 16), "preserved bytes!");
}

TEST_F(SavedDataTest, TheFirstFreeSlotEndsTheTable) {
  Add(kFirst, kHome, kCopy, 16, RESTORE_IN_PLACE);
  Add(kAbsent, 0, 0, 0, 0);  // free
  Add(kSecond, kHome + 0x100, kCopy, 16, RESTORE_IN_PLACE);
  EXPECT_EQ(RestoreSavedData(&kSecond, nullptr, nullptr), EFI_NOT_FOUND);
  RestoreAllInPlace();
  EXPECT_EQ(Home(16), "preserved bytes!");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kHome + 0x100), 16), std::string(16, '\0'));
}

TEST_F(SavedDataTest, AFullTableStopsAtTheEndBound) {
  for (int slot = 0; slot < 92; slot++) {
    Add(kFirst, kHome + 0x100 * slot, kCopy, 16, RESTORE_IN_PLACE);
  }
  // Whatever lies past the last slot is never taken for an entry.
  const SAVED_DATA_ENTRY beyond{kSecond, kHome, kCopy, 16, RESTORE_IN_PLACE};
  std::memcpy(reinterpret_cast<void*>(SAVED_DATA_END_SLOT), &beyond, 36);
  EXPECT_EQ(RestoreSavedData(&kSecond, nullptr, nullptr), EFI_NOT_FOUND);
  RestoreAllInPlace();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kHome + 0x100 * 91), 16), "preserved bytes!");
  EXPECT_EQ(RestoreSavedData(&kAbsent, nullptr, nullptr), EFI_NOT_FOUND);
}

TEST_F(SavedDataTest, RestoreAllSkipsEntriesWithoutTheAttribute) {
  Add(kFirst, kHome, kCopy, 16, 0);
  Add(kSecond, kHome + 0x100, kCopy, 16, RESTORE_IN_PLACE);
  RestoreAllInPlace();
  EXPECT_EQ(Home(16), std::string(16, '\0'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kHome + 0x100), 16), "preserved bytes!");
}

TEST_F(SavedDataTest, AnEmptyTableHasNothing) {
  UINT32 size = 8;
  char buffer[8];
  EXPECT_EQ(RestoreSavedData(&kFirst, buffer, &size), EFI_NOT_FOUND);
  EXPECT_EQ(size, 8u);
}

}  // namespace
