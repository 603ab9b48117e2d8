// The emulated boot processor and the host build's side of the processor seam.
#include "emulator/cpu/processor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zema {
namespace {

// Points to the newest Processor on this thread. Each one keeps its predecessor in previous_ and
// puts it back when destroyed, so nested processors must be destroyed in reverse order of
// creation.
thread_local Processor* current = nullptr;

// Module code cannot report a missing processor; stopping here names the mistake in the test.
Processor& RequireCurrent(const char* reader) {
  if (current == nullptr) {
    std::fprintf(stderr, "zema: %s called with no emulated processor on this thread (create a zema::Processor)\n",
                 reader);
    std::abort();
  }
  return *current;
}

// Packs four characters with the first in the lowest byte, as CPUID returns text: "Genu" becomes
// 0x756E6547. The text must hold at least four characters.
constexpr std::uint32_t Text4(const char* text) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

constexpr std::uint32_t kEfer = 0xC0000080;
constexpr std::uint32_t kX2ApicId = 0x802;
constexpr std::uint32_t kX2ApicIcr = 0x830;
constexpr std::uint64_t kPaging = 1ULL << 31;  // CR0.PG
constexpr std::uint64_t kPae = 1ULL << 5;      // CR4.PAE
constexpr std::uint64_t kLme = 1ULL << 8;      // EFER.LME
constexpr std::uint64_t kLma = 1ULL << 10;     // EFER.LMA
constexpr const char* kSegmentNames[6] = {"ES", "CS", "SS", "DS", "FS", "GS"};

// "NAME on" or "NAME off" when the bit changes.
void NoteChange(std::vector<std::string>& changes, const char* name, std::uint64_t before, std::uint64_t after,
                std::uint64_t bit) {
  if (((before ^ after) & bit) != 0) {
    changes.push_back(std::string(name) + ((after & bit) != 0 ? " on" : " off"));
  }
}

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

Processor::Processor() : previous_(current) { current = this; }

Processor::~Processor() { current = previous_; }

Processor* Processor::Current() { return current; }

std::string HandOffText(const HandOff& h) {
  // Indexed by the numeric value of kind, so the order here must follow that enumeration.
  static const char* const names[] = {"SwitchStack", "CallIn32Bit", "RealModeJump", "DeadLoop", "HostHalt", "Halt"};
  char text[160];
  std::snprintf(text, sizeof text, "%s(entry 0x%llx, 0x%llx, 0x%llx, stack 0x%llx, selector 0x%x)",
                names[static_cast<int>(h.kind)], static_cast<unsigned long long>(h.entry),
                static_cast<unsigned long long>(h.arg1), static_cast<unsigned long long>(h.arg2),
                static_cast<unsigned long long>(h.stack), h.selector);
  return text;
}

std::optional<HandOff> Processor::Run(const std::function<void()>& body) {
  std::jmp_buf exit;
  // The outer target is saved so that runs can nest, and both ways out put it back. It is set
  // before setjmp and not changed after, so its value is still defined after the jump.
  std::jmp_buf* const outer = exit_;
  exit_ = &exit;
  // Nothing with a destructor lives between here and the hand-off that jumps back: module code has none.
  endPending_ = false;
  // The first return is 0 and runs body; EndRun's longjmp returns here with 1, and the newest
  // recorded hand-off becomes the result.
  if (setjmp(exit) == 0) {
    body();
    exit_ = outer;
    return std::nullopt;
  }
  exit_ = outer;
  return handOffs.back();
}

void Processor::HandOver(const HandOff& handOff, bool mayReturn) {
  handOffs.push_back(handOff);
  if (mayReturn) {
    return;
  }
  // With deferEnd set the hand-off is only recorded and control goes back to the caller; the run
  // ends when EndRun is called, which also clears the flag.
  if (deferEnd) {
    endPending_ = true;
    return;
  }
  EndRun();
}

void Processor::EndRun() {
  endPending_ = false;
  if (exit_ == nullptr) {
    std::fprintf(stderr, "zema: hand-off %s outside Processor::Run\n",
                 handOffs.empty() ? "(none)" : HandOffText(handOffs.back()).c_str());
    std::abort();
  }
  std::longjmp(*exit_, 1);
}

void Processor::Breach(std::string what) { breaches.push_back(std::move(what)); }

std::uint16_t* Processor::SegmentRegister(unsigned encoding) {
  // Ordered by the instruction encoding, ES 0 to GS 5, the same order as kSegmentNames; encodings
  // 6 and 7 name no register and give nullptr.
  std::uint16_t* const registers[6] = {&es, &cs, &ss, &ds, &fs, &gs};
  return encoding < 6 ? registers[encoding] : nullptr;
}

void Processor::LoadSegment(unsigned encoding, std::uint16_t selector) {
  std::uint16_t* const target = SegmentRegister(encoding);
  // CS is loaded only by far transfers; MOV cannot name it.
  if (target == nullptr || target == &cs) {
    Breach("#UD: MOV to segment register encoding " + std::to_string(encoding));
    return;
  }
  const std::string load = std::string("load of ") + kSegmentNames[encoding] + " with " + Hex(selector);
  const bool stack = target == &ss;
  // The low two bits are the requested privilege level, so selectors 0 to 3 all count as null and
  // need no descriptor.
  if ((selector & ~3U) == 0) {
    *target = selector;  // a null selector, allowed for every data segment in 64-bit mode
    return;
  }
  // Dropping the low three bits leaves the byte offset of the 8-byte descriptor: 0x1B gives 0x18.
  // The limit is the last valid byte, so with limit 0x1F offset 0x18 still fits (0x18 + 7 = 0x1F)
  // and 0x20 does not.
  const std::uint64_t offset = selector & 0xFFF8U;
  // The selector must name a descriptor of the GDT (not the LDT) inside its limit.
  if ((selector & 4U) != 0 || Gdtr.Base == 0 || offset + 7 > Gdtr.Limit) {
    Breach("#GP: " + load + ": not inside the GDT (base " + Hex(Gdtr.Base) + ", limit " + Hex(Gdtr.Limit) + ")");
    return;
  }
  std::uint64_t descriptor;
  // The GDT base is used as an address in this process, so the table must be readable there.
  std::memcpy(&descriptor, reinterpret_cast<const void*>(Gdtr.Base + offset), 8);
  // With access byte 0x92 (bits 40 to 47) the descriptor is a present, writable data segment and
  // fits SS; with 0x9A it is readable code, which fits DS but not SS.
  const bool present = (descriptor >> 47 & 1) != 0;
  const bool codeOrData = (descriptor >> 44 & 1) != 0;
  const bool code = (descriptor >> 43 & 1) != 0;
  const bool writableOrReadable = (descriptor >> 41 & 1) != 0;
  // SS takes a writable data segment; the others a data segment or a readable code segment.
  const bool fits = codeOrData && (stack ? !code && writableOrReadable : !code || writableOrReadable);
  if (!fits) {
    Breach("#GP: " + load + ": descriptor " + Hex(descriptor) + " is not a" + (stack ? " writable" : "") +
           " data segment");
    return;
  }
  // Checked after the type, so a descriptor that is both unfit and absent reports #GP.
  if (!present) {
    Breach(std::string(stack ? "#SS: " : "#NP: ") + load + ": descriptor " + Hex(descriptor) + " not present");
    return;
  }
  *target = selector;
}

void Processor::WriteControl(unsigned number, std::uint64_t value, bool from64BitCode) {
  const std::uint64_t efer = MsrValue(kEfer);
  switch (number) {
    case 0:
      if ((cr0 & kPaging) != 0 && (value & kPaging) == 0 && from64BitCode) {
        Breach("#GP: CR0.PG cleared by 64-bit code (long mode is left from compatibility mode)");
        return;
      }
      if ((cr0 & kPaging) == 0 && (value & kPaging) != 0 && (efer & kLme) != 0 && (cr4 & kPae) == 0) {
        Breach("#GP: CR0.PG set with EFER.LME and without CR4.PAE");
        return;
      }
      NoteChange(modeChanges, "CR0.PG", cr0, value, kPaging);
      // Reached only when both checks pass, so a breach leaves CR0 and EFER unchanged. EFER is
      // then stored directly, not through WriteMsr, and so does not appear in msrWrites: 0x500
      // becomes 0x100 when paging goes off.
      cr0 = value;
      // Long mode is active while paging is on with EFER.LME.
      msrs[kEfer] = (efer & ~kLma) | ((value & kPaging) != 0 && (efer & kLme) != 0 ? kLma : 0);
      return;
    case 3:
      cr3 = value;
      cr3Loads.push_back(value);
      return;
    case 4:
      if ((cr4 & kPae) != 0 && (value & kPae) == 0 && (efer & kLma) != 0) {
        Breach("#GP: CR4.PAE cleared while long mode is active");
        return;
      }
      NoteChange(modeChanges, "CR4.PAE", cr4, value, kPae);
      cr4 = value;
      return;
    default:
      Breach("#UD: MOV to CR" + std::to_string(number));
  }
}

std::uint64_t Processor::MsrValue(std::uint32_t index) const {
  // The x2APIC ID comes from apicId, whatever msrs holds; any other MSR without an entry reads as
  // 0.
  if (index == kX2ApicId) {
    return apicId;
  }
  const auto found = msrs.find(index);
  return found == msrs.end() ? 0 : found->second;
}

void Processor::WriteMsr(std::uint32_t index, std::uint64_t value) {
  // Logged before any check, so msrWrites also holds writes that end in a breach.
  msrWrites.emplace_back(index, value);
  if (index == kX2ApicIcr) {
    // The low half is the command and the high half the destination. The value is not stored in
    // msrs.
    ipis.push_back({static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32), true});
    return;
  }
  if (index == kEfer) {
    const std::uint64_t efer = MsrValue(kEfer);
    // Only a change of LME is refused while paging is on. Writing 0x900 over 0x500 passes, and the
    // kept LMA makes it 0xD00.
    if (((efer ^ value) & kLme) != 0 && (cr0 & kPaging) != 0) {
      Breach("#GP: EFER.LME changed while paging is on");
      return;
    }
    NoteChange(modeChanges, "EFER.LME", efer, value, kLme);
    value = (value & ~kLma) | (efer & kLma);  // LMA is the processor's to set
  }
  msrs[index] = value;
}

std::uint64_t Processor::ApicPage() const {
  const auto found = msrs.find(0x1B);
  // The low 12 bits of the APIC base register are flags, not address: 0xFEE00900 gives page
  // 0xFEE00000.
  return found == msrs.end() ? 0xFEE00000ULL : found->second & ~0xFFFULL;
}

void Processor::SetOrdinaryCpuid(std::uint8_t addressWidth, bool pages1G) {
  // Values are in the order EAX, EBX, ECX, EDX, while the vendor text is read from EBX, EDX, ECX,
  // hence the last two pieces look swapped.
  cpuid[0] = {0x16, Text4("Genu"), Text4("ntel"), Text4("ineI")};
  cpuid[1] = {0x000806C1, 0x00000800, 0x00000000, 0x078BFBFF};  // family 6
  cpuid[0x80000000] = {0x80000008, 0, 0, 0};
  cpuid[0x80000001] = {0, 0, 0, pages1G ? (1U << 26) : 0U};
  cpuid[0x80000008] = {addressWidth, 0, 0, 0};
  // Both MSRs are set directly, so this setup leaves no trace in msrWrites or modeChanges.
  msrs[0x1B] = 0xFEE00000ULL | (1ULL << 11) | (1ULL << 8);  // xAPIC enabled, boot processor
  msrs[0xC0000080] = 0x500;                                 // EFER: long mode enabled and active
}

void Processor::SetTdxCpuid(std::uint8_t addressWidth, bool pages1G) {
  // Must come first: it assigns whole leaves and would overwrite the changes below, which raise
  // the highest leaf to 0x21 and set the hypervisor bit, ECX bit 31 of leaf 1.
  SetOrdinaryCpuid(addressWidth, pages1G);
  cpuid[0][0] = 0x21;
  cpuid[1][2] |= 1U << 31;
  cpuidSub[{0x21, 0}] = {0, Text4("Inte"), Text4("    "), Text4("lTDX")};
}

}  // namespace zema

extern "C" VOID ArchReadIdtr(IA32_DESCRIPTOR* Idtr) { *Idtr = zema::RequireCurrent("ArchReadIdtr").Idtr; }
