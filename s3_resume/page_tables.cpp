// Resume page tables: 1 GB pages when the processor has them, 2 MB pages otherwise.
#include "s3_resume/page_tables.h"

#include "s3_resume/guest_access.h"
#include "s3_resume/pei_platform.h"
#include "support/memory.h"
#include "support/uefi/pcd_service_ppi.h"

namespace {

constexpr UINT64 PAGE_SIZE_4K = 0x1000;
constexpr UINT64 PAGE_SIZE_2M = 0x200000;
constexpr UINT64 PAGE_SIZE_1G = 0x40000000;
constexpr UINT64 ENTRIES_PER_TABLE = 512;
constexpr UINT64 TABLE_ENTRY_BITS = 0x03;       // present, writable
constexpr UINT64 LARGE_PAGE_ENTRY_BITS = 0x83;  // present, writable, page size
constexpr UINT64 PAGE_ENTRY_MASK_BITS = 0x000FFFFFC0000000ULL;
constexpr UINT32 MAX_WIDTH = 48;
constexpr UINT32 MIN_WIDTH = 32;

UINT32 HighestExtendedLeaf() {
  UINT32 Eax = 0;
  CpuidQuery(0x80000000U, &Eax, nullptr, nullptr, nullptr);
  return Eax;
}

UINT64 PageEntryMask() {
  PCD_SERVICE_PPI* Pcd = nullptr;
  // Without the PCD service no extra bits are known.
  if (EFI_ERROR(PeiLocatePpi(&PCD_SERVICE_PPI_GUID, reinterpret_cast<VOID**>(&Pcd))) || Pcd == nullptr) {
    return 0;
  }
  return Pcd->Get64(PAGE_ENTRY_MASK_TOKEN) & PAGE_ENTRY_MASK_BITS;
}

UINT32 FullAddressWidth() {
  UINT32 Width = 36;
  const auto* Cpu = reinterpret_cast<const EFI_HOB_CPU*>(FindFirstHob(EFI_HOB_TYPE_CPU, nullptr));
  if (Cpu != nullptr && Cpu->Header.HobLength >= sizeof(EFI_HOB_CPU)) {
    Width = Cpu->SizeOfMemorySpace;
  } else if (HighestExtendedLeaf() >= 0x80000008U) {
    UINT32 Eax = 0;
    CpuidQuery(0x80000008U, &Eax, nullptr, nullptr, nullptr);
    Width = Eax & 0xFF;
  }
  if (Width > MAX_WIDTH) {
    Width = MAX_WIDTH;
  }
  // Below 4 GB the counts have no meaning; the first 4 GB are always mapped.
  return Width < MIN_WIDTH ? MIN_WIDTH : Width;
}

UINT64* TableAt(UINT64 Address) { return reinterpret_cast<UINT64*>(Address); }

// Table[k] = (Address + k * Step) | Bits for k < Count: OR, not a sum, because with 1 GB steps the
// address bits meet the mask bits.
VOID FillEntries(UINT64* Table, UINT64 Count, UINT64 Address, UINT64 Step, UINT64 Bits) {
  for (UINT64 K = 0; K < Count; K++, Address += Step) {
    Table[K] = Address | Bits;
  }
}

}  // namespace

PAGE_TABLE_PLAN PlanResumePageTables(BOOLEAN FullWidth) {
  PAGE_TABLE_PLAN Plan = {};
  Plan.PageEntryMask = PageEntryMask();
  Plan.Use1GPages = FALSE;
  if (HighestExtendedLeaf() > 0x80000000U) {
    UINT32 Edx = 0;
    CpuidQuery(0x80000001U, nullptr, nullptr, nullptr, &Edx);
    Plan.Use1GPages = (Edx & (1U << 26)) != 0;
  }
  Plan.Width = FullWidth ? FullAddressWidth() : MIN_WIDTH;
  if (Plan.Width <= 39) {
    Plan.TopLevelCount = 1;
    Plan.SecondLevelCount = 1ULL << (Plan.Width - 30);
  } else {
    Plan.TopLevelCount = 1ULL << (Plan.Width - 39);
    Plan.SecondLevelCount = ENTRIES_PER_TABLE;
  }
  return Plan;
}

VOID WriteResumePageTables(UINT64 Area, const PAGE_TABLE_PLAN& Plan) {
  const UINT64 Mask = Plan.PageEntryMask;
  UINT64* const TopLevel = TableAt(Area);
  UINT64 Next = Area + PAGE_SIZE_4K;
  UINT64 Address = 0;
  for (UINT64 Top = 0; Top < Plan.TopLevelCount; Top++) {
    UINT64* const SecondLevel = TableAt(Next);
    TopLevel[Top] = Next | Mask | TABLE_ENTRY_BITS;
    Next += PAGE_SIZE_4K;
    if (Plan.Use1GPages) {
      FillEntries(SecondLevel, ENTRIES_PER_TABLE, Address, PAGE_SIZE_1G, Mask | LARGE_PAGE_ENTRY_BITS);
      Address += ENTRIES_PER_TABLE * PAGE_SIZE_1G;
      continue;
    }
    // The third-level tables follow their second-level table page by page.
    FillEntries(SecondLevel, Plan.SecondLevelCount, Next, PAGE_SIZE_4K, Mask | TABLE_ENTRY_BITS);
    for (UINT64 Second = 0; Second < Plan.SecondLevelCount; Second++) {
      // Within one table only bits 21 to 29 change, below every mask bit: the entries are sums.
      UINT64* const ThirdLevel = TableAt(Next);
      const UINT64 First = Address | Mask | LARGE_PAGE_ENTRY_BITS;
      for (UINT64 Entry = 0; Entry < ENTRIES_PER_TABLE; Entry++) {
        ThirdLevel[Entry] = First + Entry * PAGE_SIZE_2M;
      }
      Next += PAGE_SIZE_4K;
      Address += PAGE_SIZE_1G;
    }
  }
  // The top-level table and the first second-level table hold entries no step above writes; stale
  // bits there would be stray mappings, whatever the width. Only those entries are cleared.
  MemZero(TopLevel + Plan.TopLevelCount, (ENTRIES_PER_TABLE - Plan.TopLevelCount) * sizeof(UINT64));
  if (!Plan.Use1GPages) {
    MemZero(TableAt(Area + PAGE_SIZE_4K) + Plan.SecondLevelCount,
            (ENTRIES_PER_TABLE - Plan.SecondLevelCount) * sizeof(UINT64));
  }
}

VOID BuildResumePageTables(UINT64 Area, BOOLEAN FullWidth) {
  WriteResumePageTables(Area, PlanResumePageTables(FullWidth));
}
