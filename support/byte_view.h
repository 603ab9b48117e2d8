// A bounds-checked view of bytes that came from outside the module: a base and a size. Every
// test is a subtraction from the size, so no offset or length read from the data can overflow
// it; every load checks first and reads byte-wise, so no alignment is assumed.
#pragma once

#include "memory.h"
#include "uefi/base.h"

// Little-endian loads and stores at an address already known to be inside its data.
inline UINT16 LoadU16(CONST UINT8* Address) { return static_cast<UINT16>(Address[0] | (Address[1] << 8)); }

inline UINT32 LoadU32(CONST UINT8* Address) {
  return static_cast<UINT32>(Address[0]) | (static_cast<UINT32>(Address[1]) << 8) |
         (static_cast<UINT32>(Address[2]) << 16) | (static_cast<UINT32>(Address[3]) << 24);
}

inline UINT64 LoadU64(CONST UINT8* Address) {
  return static_cast<UINT64>(LoadU32(Address)) | (static_cast<UINT64>(LoadU32(Address + 4)) << 32);
}

inline VOID StoreU16(UINT8* Address, UINT16 Value) {
  Address[0] = static_cast<UINT8>(Value);
  Address[1] = static_cast<UINT8>(Value >> 8);
}

// How a walk over records ended.
enum RECORD_WALK_END {
  RECORDS_STOPPED,  // the visitor asked to stop
  RECORDS_ENDED,    // the records fill the view up to its end
  RECORDS_BROKEN,   // a record is shorter than its head or runs past the view
};

struct BYTE_VIEW {
  CONST UINT8* Base;
  UINT64 Size;

  // A structure that states no total size of its own (a device path): only its records' lengths
  // bound a walk over it, which must stop at its end record.
  static BYTE_VIEW Unsized(CONST VOID* Base) {
    return {static_cast<CONST UINT8*>(Base), ~static_cast<UINT64>(0) - reinterpret_cast<UINTN>(Base)};
  }

  BOOLEAN Fits(UINT64 Offset, UINT64 Length) const { return Offset <= Size && Length <= Size - Offset; }
  // Count elements of ElementSize (not 0) bytes each, without multiplying.
  BOOLEAN FitsArray(UINT64 Offset, UINT64 Count, UINT64 ElementSize) const {
    return Offset <= Size && Count <= (Size - Offset) / ElementSize;
  }

  // The Length bytes at Offset as a view of their own; FALSE (and Part untouched) when they do not fit.
  BOOLEAN Sub(UINT64 Offset, UINT64 Length, BYTE_VIEW* Part) const {
    if (!Fits(Offset, Length)) {
      return FALSE;
    }
    *Part = {Base + Offset, Length};
    return TRUE;
  }
  // The bytes from Offset to the end; empty when Offset lies past it.
  BYTE_VIEW Tail(UINT64 Offset) const {
    return Offset <= Size ? BYTE_VIEW{Base + Offset, Size - Offset} : BYTE_VIEW{Base, 0};
  }

  BOOLEAN ReadU8(UINT64 Offset, UINT8* Value) const {
    return Load(Offset, 1, Value, [](CONST UINT8* At) { return *At; });
  }
  BOOLEAN ReadU16(UINT64 Offset, UINT16* Value) const { return Load(Offset, 2, Value, LoadU16); }
  BOOLEAN ReadU32(UINT64 Offset, UINT32* Value) const { return Load(Offset, 4, Value, LoadU32); }
  BOOLEAN ReadU64(UINT64 Offset, UINT64* Value) const { return Load(Offset, 8, Value, LoadU64); }
  // A copy of a stored layout at Offset.
  template <typename LAYOUT>
  BOOLEAN Read(UINT64 Offset, LAYOUT* Value) const {
    if (!Fits(Offset, sizeof(LAYOUT))) {
      return FALSE;
    }
    MemCopy(Value, Base + Offset, sizeof(LAYOUT));
    return TRUE;
  }
  // The layout in place, for data that is read where it lies; null when it does not fit.
  template <typename LAYOUT>
  CONST LAYOUT* Overlay(UINT64 Offset) const {
    return Fits(Offset, sizeof(LAYOUT)) ? reinterpret_cast<CONST LAYOUT*>(Base + Offset) : nullptr;
  }
  // Whether the Length bytes at Offset fit and equal Expected.
  BOOLEAN Holds(UINT64 Offset, CONST VOID* Expected, UINT64 Length) const {
    return Fits(Offset, Length) && MemCompare(Base + Offset, Expected, Length) == 0;
  }

  // A 0-terminated string of 8-bit (or 16-bit, read byte-wise) units from Offset ends inside the view.
  BOOLEAN AsciiTerminated(UINT64 Offset) const { return Terminated<UINT8>(Offset, &BYTE_VIEW::ReadU8); }
  BOOLEAN Ucs2Terminated(UINT64 Offset) const { return Terminated<UINT16>(Offset, &BYTE_VIEW::ReadU16); }

  // The length of the record at Offset, which LengthOf reads from the record's HeadSize-byte head
  // (HeadSize not 0); 0 when the head does not fit, or the length is shorter than the head or runs
  // past the view. So a walk can neither stall nor overrun.
  template <typename LENGTH_OF>
  UINT64 RecordAt(UINT64 Offset, UINT64 HeadSize, LENGTH_OF&& LengthOf) const {
    if (!Fits(Offset, HeadSize)) {
      return 0;
    }
    const UINT64 Length = LengthOf(Base + Offset);
    return Length >= HeadSize && Length <= Size - Offset ? Length : 0;
  }

  // Visits the records from Offset to the end of the view, Visit(Offset, Length) returning TRUE to stop.
  template <typename LENGTH_OF, typename VISIT>
  RECORD_WALK_END WalkRecords(UINT64 Offset, UINT64 HeadSize, LENGTH_OF&& LengthOf, VISIT&& Visit) const {
    while (Offset < Size) {
      const UINT64 Length = RecordAt(Offset, HeadSize, LengthOf);
      if (Length == 0) {
        return RECORDS_BROKEN;
      }
      if (Visit(Offset, Length)) {
        return RECORDS_STOPPED;
      }
      Offset += Length;
    }
    return RECORDS_ENDED;
  }

 private:
  template <typename VALUE, typename LOADER>
  BOOLEAN Load(UINT64 Offset, UINT64 Width, VALUE* Value, LOADER&& Loader) const {
    if (!Fits(Offset, Width)) {
      return FALSE;
    }
    *Value = Loader(Base + Offset);
    return TRUE;
  }

  template <typename UNIT>
  BOOLEAN Terminated(UINT64 Offset, BOOLEAN (BYTE_VIEW::*ReadUnit)(UINT64, UNIT*) const) const {
    for (UNIT Unit = 0; (this->*ReadUnit)(Offset, &Unit); Offset += sizeof(UNIT)) {
      if (Unit == 0) {
        return TRUE;
      }
    }
    return FALSE;
  }
};
static_assert(sizeof(BYTE_VIEW) == 16);

// The record lengths of the HII walks: an opcode's is 7 bits of its second byte, a package's the
// low 24 bits of its first word.
inline UINT64 OpcodeRecordLength(CONST UINT8* Opcode) { return Opcode[1] & 0x7FU; }
inline UINT64 PackageRecordLength(CONST UINT8* Package) { return LoadU32(Package) & 0xFFFFFFU; }
