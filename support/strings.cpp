// Bounded UCS-2 and ASCII string routines. Both widths share one template per routine; the
// exported names fix the width.
#include "strings.h"

#include "memory.h"

namespace {

template <typename CHAR>
UINTN LengthBounded(const CHAR* Text, UINTN Limit) {
  if (Text == nullptr) {
    return 0;
  }
  UINTN Length = 0;
  while (Length < Limit && Text[Length] != 0) {
    Length++;
  }
  return Length;
}

template <typename CHAR>
UINTN Length(const CHAR* Text) {
  UINTN Count = 0;
  while (Text[Count] != 0) {
    Count++;
  }
  return Count;
}

// Whether TargetSize units from Target share a unit with TextLength + 1 units from Source.
// Compared as addresses: the two buffers need not belong to one object.
template <typename CHAR>
bool Overlaps(const CHAR* Target, UINTN TargetSize, const CHAR* Source, UINTN TextLength) {
  UINTN To = reinterpret_cast<UINTN>(Target);
  UINTN From = reinterpret_cast<UINTN>(Source);
  if (To >= From) {
    return To - From < (TextLength + 1) * sizeof(CHAR);
  }
  return From - To < TargetSize * sizeof(CHAR);
}

// The destination must exist, hold at least one unit and stay within the accepted size.
template <typename CHAR>
bool ValidDestination(const CHAR* Target, UINTN TargetSize, const CHAR* Source) {
  return Target != nullptr && Source != nullptr && TargetSize != 0 && TargetSize <= MAX_STRING_CHARS;
}

// Stores TextLength units from Source and a terminator at At; all checks are done by the caller.
template <typename CHAR>
void Store(CHAR* At, const CHAR* Source, UINTN TextLength) {
  MemCopy(At, Source, TextLength * sizeof(CHAR));
  At[TextLength] = 0;
}

// Places the source after the first UsedLength characters of a valid destination.
template <typename CHAR>
EFI_STATUS PlaceBounded(CHAR* Target, UINTN TargetSize, UINTN UsedLength, const CHAR* Source) {
  UINTN Room = TargetSize - UsedLength;
  UINTN TextLength = LengthBounded(Source, Room);
  // The source and its terminator must fit in the room left.
  if (TextLength >= Room) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // The whole destination counts, not only the room left.
  if (Overlaps(Target, TargetSize, Source, TextLength)) {
    return EFI_ACCESS_DENIED;
  }
  Store(Target + UsedLength, Source, TextLength);
  return EFI_SUCCESS;
}

template <typename CHAR>
EFI_STATUS CopyBounded(CHAR* Target, UINTN TargetSize, const CHAR* Source) {
  if (!ValidDestination(Target, TargetSize, Source)) {
    return EFI_INVALID_PARAMETER;
  }
  return PlaceBounded(Target, TargetSize, 0, Source);
}

template <typename CHAR>
EFI_STATUS AppendBounded(CHAR* Target, UINTN TargetSize, const CHAR* Source) {
  if (!ValidDestination(Target, TargetSize, Source)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN UsedLength = LengthBounded(Target, TargetSize);
  // A destination without a terminator within its size has no end to append at.
  if (UsedLength == TargetSize) {
    return EFI_BAD_BUFFER_SIZE;
  }
  return PlaceBounded(Target, TargetSize, UsedLength, Source);
}

}  // namespace

UINTN Utf16LengthBounded(CONST CHAR16* Text, UINTN Limit) { return LengthBounded(Text, Limit); }

EFI_STATUS Utf16CopyBounded(CHAR16* Target, UINTN TargetSize, CONST CHAR16* Source) {
  return CopyBounded(Target, TargetSize, Source);
}

EFI_STATUS Utf16AppendBounded(CHAR16* Target, UINTN TargetSize, CONST CHAR16* Source) {
  return AppendBounded(Target, TargetSize, Source);
}

UINTN Utf16Length(CONST CHAR16* Text) { return Length(Text); }

CONST CHAR16* Utf16Find(CONST CHAR16* Text, CONST CHAR16* Pattern) {
  if (Text == nullptr || Pattern == nullptr) {
    return nullptr;
  }
  for (;; Text++) {
    UINTN Matched = 0;
    while (Pattern[Matched] != 0 && Text[Matched] == Pattern[Matched]) {
      Matched++;
    }
    if (Pattern[Matched] == 0) {
      return Text;
    }
    // A mismatch at the text's terminator means no later start can match either.
    if (Text[Matched] == 0) {
      return nullptr;
    }
  }
}

UINTN AsciiLengthBounded(CONST CHAR8* Text, UINTN Limit) { return LengthBounded(Text, Limit); }

EFI_STATUS AsciiAppendBounded(CHAR8* Target, UINTN TargetSize, CONST CHAR8* Source) {
  return AppendBounded(Target, TargetSize, Source);
}

UINTN AsciiSizeWithNul(CONST CHAR8* Text) { return Length(Text) + 1; }

INTN AsciiCompareN(CONST CHAR8* First, CONST CHAR8* Second, UINTN Length) {
  if (Length == 0) {
    return 0;
  }
  UINTN At = 0;
  while (First[At] == Second[At] && First[At] != 0 && At != Length - 1) {
    At++;
  }
  return static_cast<INTN>(static_cast<INT8>(First[At])) - static_cast<INTN>(static_cast<INT8>(Second[At]));
}
