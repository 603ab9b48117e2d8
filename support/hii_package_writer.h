// The writer of the modules' constant HII packages: forms and strings packages laid out byte by
// byte at compile time, into initialised constant data of the image. Every opcode is as long as
// its layout in uefi/hii_ifr.h, every scope is closed, every package length is counted, and the
// image is exactly as large as declared; where any of that fails, the build stops.
#pragma once

#include "uefi/uefi.h"

// Not constexpr: reaching it while a package is written at compile time stops the build.
inline void HiiPackageLayoutMismatch() {}

// A built image: the packages back to back, each as RegisterPackageList takes them.
template <UINTN SIZE>
struct HII_PACKAGE_IMAGE {
  UINT8 Bytes[SIZE];
};
// No padding: images stand back to back in the structures that hold several.
static_assert(sizeof(HII_PACKAGE_IMAGE<7>) == 7 && alignof(HII_PACKAGE_IMAGE<7>) == 1);

// The question header fields of a question opcode.
struct HII_QUESTION {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
  EFI_QUESTION_ID QuestionId;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 VarStoreInfo;
  UINT8 Flags;
};

// A question without storage whose changes reach the driver's Callback.
constexpr HII_QUESTION CallbackQuestion(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID QuestionId) {
  return {Prompt, Help, QuestionId, 0, 0xFFFF, EFI_IFR_FLAG_CALLBACK};
}

// A question kept at Offset of a buffer store.
constexpr HII_QUESTION StoredQuestion(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID QuestionId,
                                      EFI_VARSTORE_ID VarStoreId, UINT16 Offset) {
  return {Prompt, Help, QuestionId, VarStoreId, Offset, 0};
}

template <UINTN SIZE>
struct HII_PACKAGE_WRITER {
  HII_PACKAGE_IMAGE<SIZE> Image = {};
  UINTN Used = 0;
  UINTN PackageStart = 0;
  BOOLEAN PackageOpen = FALSE;
  UINTN OpcodeEnd = 0;  // where the opcode being written ends; 0 between opcodes
  UINTN ScopeDepth = 0;

  // Units of Text with its terminator.
  template <typename CHAR>
  static constexpr UINTN UnitsWithNul(CONST CHAR* Text) {
    UINTN Units = 1;
    while (Text[Units - 1] != 0) {
      Units++;
    }
    return Units;
  }

  // ---- Fields, little-endian ----------------------------------------------------------------

  constexpr void U8(UINT8 Value) {
    if (Used >= SIZE) {
      HiiPackageLayoutMismatch();
    }
    Image.Bytes[Used++] = Value;
  }
  constexpr void U16(UINT16 Value) {
    U8(static_cast<UINT8>(Value));
    U8(static_cast<UINT8>(Value >> 8));
  }
  constexpr void U32(UINT32 Value) {
    U16(static_cast<UINT16>(Value));
    U16(static_cast<UINT16>(Value >> 16));
  }
  // The low Width bytes of Value, which must fit in them.
  constexpr void Unsigned(UINT64 Value, UINTN Width) {
    if (Width < sizeof(UINT64) && (Value >> (8 * Width)) != 0) {
      HiiPackageLayoutMismatch();
    }
    for (UINTN Index = 0; Index < Width; Index++) {
      U8(static_cast<UINT8>(Value >> (8 * Index)));
    }
  }
  constexpr void Guid(CONST EFI_GUID& Value) {
    U32(Value.Data1);
    U16(Value.Data2);
    U16(Value.Data3);
    for (UINT8 Byte : Value.Data4) {
      U8(Byte);
    }
  }
  constexpr void Zeros(UINTN Count) {
    for (UINTN Index = 0; Index < Count; Index++) {
      U8(0);
    }
  }
  // An ASCII text with its terminator, from 8- or 16-bit units.
  template <typename CHAR>
  constexpr void Ascii(CONST CHAR* Text) {
    for (UINTN Index = 0;; Index++) {
      if (static_cast<UINT32>(Text[Index]) >= 0x80) {
        HiiPackageLayoutMismatch();
      }
      U8(static_cast<UINT8>(Text[Index]));
      if (Text[Index] == 0) {
        return;
      }
    }
  }
  constexpr void Ucs2(CONST CHAR16* Text) {
    for (UINTN Index = 0;; Index++) {
      U16(Text[Index]);
      if (Text[Index] == 0) {
        return;
      }
    }
  }

  // ---- Packages -------------------------------------------------------------------------------

  // The 32-bit length in front of the image, which counts itself.
  constexpr void LengthPrefix() {
    if (Used != 0) {
      HiiPackageLayoutMismatch();
    }
    U32(static_cast<UINT32>(SIZE));
  }
  // The header's length is filled in by EndPackage.
  constexpr void BeginPackage(UINT8 Type) {
    if (PackageOpen) {
      HiiPackageLayoutMismatch();
    }
    PackageStart = Used;
    PackageOpen = TRUE;
    U32(static_cast<UINT32>(Type) << 24);
  }
  constexpr void EndPackage() {
    OpcodeWritten();
    const UINTN Length = Used - PackageStart;
    if (!PackageOpen || ScopeDepth != 0 || Length >= (1U << 24)) {
      HiiPackageLayoutMismatch();
    }
    Image.Bytes[PackageStart] = static_cast<UINT8>(Length);
    Image.Bytes[PackageStart + 1] = static_cast<UINT8>(Length >> 8);
    Image.Bytes[PackageStart + 2] = static_cast<UINT8>(Length >> 16);
    PackageOpen = FALSE;
  }
  // Checks that what follows starts at Offset from the package header.
  constexpr HII_PACKAGE_WRITER& At(UINTN Offset) {
    if (!PackageOpen || Used != PackageStart + Offset) {
      HiiPackageLayoutMismatch();
    }
    return *this;
  }
  constexpr HII_PACKAGE_IMAGE<SIZE> Finish() {
    if (PackageOpen || Used != SIZE) {
      HiiPackageLayoutMismatch();
    }
    return Image;
  }

  // ---- Opcodes --------------------------------------------------------------------------------

  // The opcode being written must have reached its length.
  constexpr void OpcodeWritten() {
    if (OpcodeEnd != 0 && Used != OpcodeEnd) {
      HiiPackageLayoutMismatch();
    }
    OpcodeEnd = 0;
  }
  // An opcode header; Length counts the whole opcode, which the caller writes to its end.
  constexpr void Op(UINT8 OpCode, UINTN Length, BOOLEAN Scope) {
    OpcodeWritten();
    if (!PackageOpen || Length < sizeof(EFI_IFR_OP_HEADER) || Length > 0x7F) {
      HiiPackageLayoutMismatch();
    }
    OpcodeEnd = Used + Length;
    ScopeDepth += Scope ? 1 : 0;
    U8(OpCode);
    U8(static_cast<UINT8>(Length | (Scope ? 0x80 : 0)));
  }
  constexpr void Question(CONST HII_QUESTION& Value) {
    U16(Value.Prompt);
    U16(Value.Help);
    U16(Value.QuestionId);
    U16(Value.VarStoreId);
    U16(Value.VarStoreInfo);
    U8(Value.Flags);
  }

  // Opens a scope; one class GUID.
  constexpr void FormSet(CONST EFI_GUID& FormSetGuid, EFI_STRING_ID Title, EFI_STRING_ID Help,
                         CONST EFI_GUID& ClassGuid) {
    Op(EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET) + sizeof(EFI_GUID), TRUE);
    Guid(FormSetGuid);
    U16(Title);
    U16(Help);
    U8(1);
    Guid(ClassGuid);
  }
  constexpr void DefaultStore(EFI_DEFAULT_ID DefaultId) {
    Op(EFI_IFR_DEFAULTSTORE_OP, sizeof(EFI_IFR_DEFAULTSTORE), FALSE);
    U16(0);  // no name
    U16(DefaultId);
  }
  // A buffer store; its name is ASCII in the opcode.
  constexpr void VarStore(CONST EFI_GUID& StoreGuid, EFI_VARSTORE_ID VarStoreId, UINT16 Size, CONST CHAR16* Name) {
    Op(EFI_IFR_VARSTORE_OP, offsetof(EFI_IFR_VARSTORE, Name) + UnitsWithNul(Name), FALSE);
    Guid(StoreGuid);
    U16(VarStoreId);
    U16(Size);
    Ascii(Name);
  }
  // Opens a scope.
  constexpr void Form(EFI_FORM_ID FormId, EFI_STRING_ID Title) {
    Op(EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), TRUE);
    U16(FormId);
    U16(Title);
  }
  // Opens a scope.
  constexpr void Subtitle(EFI_STRING_ID Prompt) {
    Op(EFI_IFR_SUBTITLE_OP, sizeof(EFI_IFR_SUBTITLE), TRUE);
    U16(Prompt);
    U16(0);  // no help
    U8(0);
  }
  // A goto to FormId of this formset.
  constexpr void Ref(CONST HII_QUESTION& Value, EFI_FORM_ID FormId) {
    Op(EFI_IFR_REF_OP, sizeof(EFI_IFR_REF), FALSE);
    Question(Value);
    U16(FormId);
  }
  // Opens a scope. Minimum, maximum and step take the width that Flags gives.
  constexpr void Numeric(CONST HII_QUESTION& Value, UINT8 Flags, UINT64 Minimum, UINT64 Maximum, UINT64 Step) {
    const UINTN Width = static_cast<UINTN>(1) << (Flags & EFI_IFR_NUMERIC_SIZE);
    Op(EFI_IFR_NUMERIC_OP, offsetof(EFI_IFR_NUMERIC, data) + 3 * Width, TRUE);
    Question(Value);
    U8(Flags);
    Unsigned(Minimum, Width);
    Unsigned(Maximum, Width);
    Unsigned(Step, Width);
  }
  // Opens a scope.
  constexpr void String(CONST HII_QUESTION& Value, UINT8 MinSize, UINT8 MaxSize) {
    Op(EFI_IFR_STRING_OP, sizeof(EFI_IFR_STRING), TRUE);
    Question(Value);
    U8(MinSize);
    U8(MaxSize);
    U8(0);
  }
  // Opens a scope; no configuration string.
  constexpr void Action(CONST HII_QUESTION& Value) {
    Op(EFI_IFR_ACTION_OP, sizeof(EFI_IFR_ACTION), TRUE);
    Question(Value);
    U16(0);
  }
  // A label that marks a section the driver fills at run time.
  constexpr void Label(UINT16 Number) {
    Op(EFI_IFR_GUID_OP, sizeof(EFI_IFR_GUID_LABEL), FALSE);
    Guid(FORM_LABEL_GUID);
    U8(EFI_IFR_EXTEND_OP_LABEL);
    U16(Number);
  }
  // Opens a scope.
  constexpr void SuppressIf() { Op(EFI_IFR_SUPPRESS_IF_OP, sizeof(EFI_IFR_OP_HEADER), TRUE); }
  constexpr void True() { Op(EFI_IFR_TRUE_OP, sizeof(EFI_IFR_OP_HEADER), FALSE); }
  // Closes the innermost scope.
  constexpr void End() {
    if (ScopeDepth == 0) {
      HiiPackageLayoutMismatch();
    }
    Op(EFI_IFR_END_OP, sizeof(EFI_IFR_END), FALSE);
    ScopeDepth--;
  }

  // ---- Strings --------------------------------------------------------------------------------

  // A strings package of one language: Texts[i] is string id i + 1, each a UCS-2 block; a null
  // text is an id the language leaves out (a skip block).
  template <UINTN COUNT>
  constexpr void StringsPackage(CONST CHAR8* Language, EFI_STRING_ID LanguageName,
                                CONST CHAR16* CONST (&Texts)[COUNT]) {
    BeginPackage(EFI_HII_PACKAGE_STRINGS);
    const UINTN HeaderSize = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + UnitsWithNul(Language);
    U32(static_cast<UINT32>(HeaderSize));  // HdrSize
    U32(static_cast<UINT32>(HeaderSize));  // StringInfoOffset: the blocks follow the header
    Zeros(sizeof(EFI_HII_STRING_PACKAGE_HDR::LanguageWindow));
    U16(LanguageName);
    Ascii(Language);
    At(HeaderSize);
    for (UINTN Index = 0; Index < COUNT;) {
      if (Texts[Index] != nullptr) {
        U8(EFI_HII_SIBT_STRING_UCS2);
        Ucs2(Texts[Index++]);
        continue;
      }
      UINTN Skipped = 0;
      while (Index < COUNT && Texts[Index] == nullptr && Skipped < 0xFF) {
        Skipped++;
        Index++;
      }
      U8(EFI_HII_SIBT_SKIP1);
      U8(static_cast<UINT8>(Skipped));
    }
    U8(EFI_HII_SIBT_END);
    EndPackage();
  }
};

// An image of one strings package behind its length prefix.
template <UINTN SIZE, UINTN COUNT>
constexpr HII_PACKAGE_IMAGE<SIZE> StringsImage(CONST CHAR8* Language, EFI_STRING_ID LanguageName,
                                               CONST CHAR16* CONST (&Texts)[COUNT]) {
  HII_PACKAGE_WRITER<SIZE> W;
  W.LengthPrefix();
  W.StringsPackage(Language, LanguageName, Texts);
  return W.Finish();
}
