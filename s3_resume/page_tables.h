// Identity-mapping page tables for the resume, built in the area the previous boot reserved.
#pragma once

#include "support/uefi/base.h"

#define PAGE_ENTRY_MASK_TOKEN 5

struct PAGE_TABLE_PLAN {
  UINT64 PageEntryMask;
  BOOLEAN Use1GPages;
  UINT32 Width;
  UINT64 TopLevelCount;
  UINT64 SecondLevelCount;
};

// The mask, page size, width and counts that BuildResumePageTables uses.
PAGE_TABLE_PLAN PlanResumePageTables(BOOLEAN FullWidth);
// Writes the tables at Area (4 KB aligned); CR3 is loaded later with Area.
VOID BuildResumePageTables(UINT64 Area, BOOLEAN FullWidth);
// The tables of a plan, at Area; what BuildResumePageTables writes once the plan is made.
VOID WriteResumePageTables(UINT64 Area, const PAGE_TABLE_PLAN& Plan);
