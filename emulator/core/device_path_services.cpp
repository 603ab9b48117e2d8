// The emulated device-path utilities. The protocol has no This, so the shims find the pool
// through the current machine.
#include "emulator/core/device_path_services.h"

#include <cstring>
#include <vector>

#include "emulator/base/guid.h"
#include "emulator/base/text_format.h"
#include "emulator/core/machine.h"
#include "emulator/core/protocol_db.h"
#include "emulator/core/service_shim.h"

namespace zema {
namespace {

using PathBytes = std::vector<std::uint8_t>;

// Bytes 2 and 3 hold the length, low byte first: 06 01 is 262. Reading single bytes needs no
// alignment. The result may be anything from 0 to 65535, so a walk that steps by it must have had
// the path measured by DevicePathSize, or a zero would keep it in place.
std::size_t NodeLength(const std::uint8_t* node) { return node[2] | (node[3] << 8); }

// Both bytes must match: a node of the end type with some other subtype is neither end and is
// treated as an ordinary node.
bool IsEnd(const std::uint8_t* node, std::uint8_t subtype) {
  return node[0] == END_DEVICE_PATH_TYPE && node[1] == subtype;
}

// The four bytes are the type, the subtype and the length, low byte first. They close each path
// made here.
constexpr std::uint8_t kEndEntire[END_DEVICE_PATH_LENGTH] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                                                             END_DEVICE_PATH_LENGTH, 0};

// The path's bytes without its final end node; nullopt when malformed.
std::optional<PathBytes> Body(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // Measuring comes first, as it proves that every node up to the end is whole. Without it the
  // copy below would have no known length.
  const std::optional<std::size_t> size = DevicePathSize(path);
  if (!size) {
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(path);
  // Drops the closing four bytes: a 6-byte PCI node and its end measure 10, and 6 are copied.
  // End-of-instance nodes in the middle stay, so a path of several instances keeps its form.
  return PathBytes(bytes, bytes + *size - END_DEVICE_PATH_LENGTH);
}

// Makes the copy that the caller of the service owns and frees. The callers here never pass fewer
// than four bytes, as there is at least an end node or a node header. A failed allocation gives
// null, which ServePath reports.
EFI_DEVICE_PATH_PROTOCOL* ToPool(Machine& machine, PathBytes bytes, const void* caller) {
  void* buffer = nullptr;
  if (EFI_ERROR(machine.Pool().Allocate(EfiBootServicesData, bytes.size(), caller, &buffer))) {
    return nullptr;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(buffer);
}

// Changes its argument in place and returns it, so that the call fits inside ToPool's. It must be
// given bytes without an end node, as Body returns them; otherwise the path would stop at the
// first of two.
PathBytes& Terminate(PathBytes& bytes) {
  bytes.insert(bytes.end(), kEndEntire, kEndEntire + END_DEVICE_PATH_LENGTH);
  return bytes;
}

// Runs body(Machine&) -> pointer inside the service frame; the log shows success or not, the
// trace the arguments describe(TraceArgs&) names and the path made. Inlined into the entry, as
// Serve must be, so the trace's caller is the image.
template <typename Describe, typename Body>
[[gnu::always_inline]] inline EFI_DEVICE_PATH_PROTOCOL* ServePath(const char* service, Describe&& describe,
                                                                  Body&& body) {
  // Lives in the entry because the trace takes its address and the body fills it in through the
  // capture.
  EFI_DEVICE_PATH_PROTOCOL* result = nullptr;
  Serve(
      service, TPL_NOTIFY,
      [&](TraceArgs& a) {
        describe(a);
        a.Out("Result", TraceKind::DevicePath, &result);
      },
      [&](Machine& m) {
        result = body(m);
        // The status goes to Serve alone: these services return a pointer, so the image sees null
        // for bad input and for a full pool alike.
        return result != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
      });
  return result;
}

UINTN EFIAPI DpGetDevicePathSize(CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  UINTN size = 0;
  Serve(
      "GetDevicePathSize", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("DevicePath", TraceKind::DevicePath, DevicePath).Out("Size", TraceKind::Number, &size);
      },
      [&](Machine&) {
        // Counts the end node too, so a path with nothing but its end measures 4. Null and
        // malformed paths both give 0, and the service itself still reports success.
        size = DevicePath == nullptr ? 0 : DevicePathSize(DevicePath).value_or(0);
        return EFI_SUCCESS;
      });
  return size;
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI DpDuplicateDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  const void* caller = __builtin_return_address(0);
  return ServePath(
      "DuplicateDevicePath", [&](TraceArgs& a) { a.In("DevicePath", TraceKind::DevicePath, DevicePath); },
      [&](Machine& m) -> EFI_DEVICE_PATH_PROTOCOL* {
        // Taking the end node off and putting the same one back leaves the bytes equal to the
        // original. A null or malformed path stops here, before the pool is asked for memory.
        std::optional<PathBytes> body = DevicePath == nullptr ? std::nullopt : Body(DevicePath);
        return body ? ToPool(m, Terminate(*body), caller) : nullptr;
      });
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI DpAppendDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL* Src1,
                                                    CONST EFI_DEVICE_PATH_PROTOCOL* Src2) {
  const void* caller = __builtin_return_address(0);
  return ServePath(
      "AppendDevicePath",
      [&](TraceArgs& a) { a.In("Src1", TraceKind::DevicePath, Src1).In("Src2", TraceKind::DevicePath, Src2); },
      [&](Machine& m) -> EFI_DEVICE_PATH_PROTOCOL* {
        // A missing path counts as an empty one.
        std::optional<PathBytes> first = Src1 == nullptr ? PathBytes{} : Body(Src1);
        // The same rule for the second path, so two nulls give a path that is only an end node.
        std::optional<PathBytes> second = Src2 == nullptr ? PathBytes{} : Body(Src2);
        // Malformed is not the same as missing: one bad path fails the whole call, and nothing is
        // allocated.
        if (!first || !second) {
          return nullptr;
        }
        // Neither body has an end node, so the nodes of both follow each other directly and
        // Terminate closes them once: two 10-byte paths give 6 + 6 + 4 = 16 bytes.
        first->insert(first->end(), second->begin(), second->end());
        return ToPool(m, Terminate(*first), caller);
      });
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI DpAppendDeviceNode(CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                    CONST EFI_DEVICE_PATH_PROTOCOL* DeviceNode) {
  const void* caller = __builtin_return_address(0);
  return ServePath(
      "AppendDeviceNode",
      [&](TraceArgs& a) {
        a.In("DevicePath", TraceKind::DevicePath, DevicePath).In("DeviceNode", TraceKind::DeviceNode, DeviceNode);
      },
      [&](Machine& m) -> EFI_DEVICE_PATH_PROTOCOL* {
        // With no path the result is the node alone, followed by an end.
        std::optional<PathBytes> path = DevicePath == nullptr ? PathBytes{} : Body(DevicePath);
        if (!path) {
          return nullptr;
        }
        // With no node the result is a plain copy of the path.
        if (DeviceNode != nullptr) {
          const auto* node = reinterpret_cast<const std::uint8_t*>(DeviceNode);
          // A node is at least its header.
          if (NodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
            return nullptr;
          }
          // Takes exactly as many bytes as the node's header says, so the node needs no end node
          // behind it.
          path->insert(path->end(), node, node + NodeLength(node));
        }
        return ToPool(m, Terminate(*path), caller);
      });
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI DpAppendDevicePathInstance(CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                            CONST EFI_DEVICE_PATH_PROTOCOL* DevicePathInstance) {
  const void* caller = __builtin_return_address(0);
  return ServePath(
      "AppendDevicePathInstance",
      [&](TraceArgs& a) {
        a.In("DevicePath", TraceKind::DevicePath, DevicePath);
        a.In("DevicePathInstance", TraceKind::DevicePath, DevicePathInstance);
      },
      [&](Machine& m) -> EFI_DEVICE_PATH_PROTOCOL* {
        // Unlike a missing path, a missing instance is an error: there is nothing to append.
        if (DevicePathInstance == nullptr) {
          return nullptr;
        }
        std::optional<PathBytes> instance = Body(DevicePathInstance);
        std::optional<PathBytes> path = DevicePath == nullptr ? PathBytes{} : Body(DevicePath);
        if (!instance || !path) {
          return nullptr;
        }
        // Without an earlier path there is nothing to separate from, and the result is a copy of
        // the instance. With one, two 6-byte bodies become 6 + 4 + 6 + 4 = 20 bytes.
        if (DevicePath != nullptr) {
          // The instances are separated by an end-of-instance node.
          const std::uint8_t separator[] = {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0};
          path->insert(path->end(), separator, separator + 4);
        }
        path->insert(path->end(), instance->begin(), instance->end());
        return ToPool(m, Terminate(*path), caller);
      });
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI DpGetNextDevicePathInstance(EFI_DEVICE_PATH_PROTOCOL** DevicePathInstance,
                                                             UINTN* DevicePathInstanceSize) {
  const void* caller = __builtin_return_address(0);
  return ServePath(
      "GetNextDevicePathInstance",
      [&](TraceArgs& a) {
        if (DevicePathInstance != nullptr) {
          a.In("DevicePathInstance", TraceKind::DevicePath, *DevicePathInstance);
        }
        a.Out("DevicePathInstanceSize", TraceKind::Number, DevicePathInstanceSize);
      },
      [&](Machine& m) -> EFI_DEVICE_PATH_PROTOCOL* {
        // Returns before either output is written, since one of the pointers needed for that may
        // be null.
        if (DevicePathInstance == nullptr || *DevicePathInstance == nullptr || DevicePathInstanceSize == nullptr) {
          return nullptr;
        }
        const std::optional<std::size_t> whole = DevicePathSize(*DevicePathInstance);
        // A malformed path also clears the caller's pointer, so a loop that runs until the pointer
        // is null comes to an end.
        if (!whole) {
          *DevicePathInstance = nullptr;
          *DevicePathInstanceSize = 0;
          return nullptr;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(*DevicePathInstance);
        // The walk needs no bound of its own: the measure above has found a closing end node, and
        // each step is at least four bytes.
        std::size_t offset = 0;
        // An end node of another subtype is stepped over like any node, as the measure does.
        while (!IsEnd(bytes + offset, END_ENTIRE_DEVICE_PATH_SUBTYPE) &&
               !IsEnd(bytes + offset, END_INSTANCE_DEVICE_PATH_SUBTYPE)) {
          offset += NodeLength(bytes + offset);
        }
        PathBytes instance(bytes, bytes + offset);
        // For a 6-byte node, an instance end, a 6-byte node and the final end, the first call
        // stops at 6, moves the pointer to 10 and reports 10 bytes. The second measures from
        // there, stops at the final end and sets null. The pointer moves within the caller's own
        // path, so the caller must keep its start to free it.
        const bool last = IsEnd(bytes + offset, END_ENTIRE_DEVICE_PATH_SUBTYPE) || offset + 4 >= *whole;
        *DevicePathInstance =
            last ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<std::uint8_t*>(bytes + offset + 4));
        *DevicePathInstanceSize = offset + END_DEVICE_PATH_LENGTH;
        return ToPool(m, Terminate(instance), caller);
      });
}

BOOLEAN EFIAPI DpIsDevicePathMultiInstance(CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  BOOLEAN multi = FALSE;
  Serve(
      "IsDevicePathMultiInstance", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("DevicePath", TraceKind::DevicePath, DevicePath).Out("Multi", TraceKind::Flag, &multi);
      },
      [&](Machine&) {
        // A null or malformed path has no size, the loop does not run, and the answer is FALSE.
        const std::optional<std::size_t> size = DevicePath == nullptr ? std::nullopt : DevicePathSize(DevicePath);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(DevicePath);
        // Ends exactly at the size, because the final end node is stepped over like the others.
        // That node has the other subtype and does not count as a separator.
        for (std::size_t offset = 0; size && offset < *size; offset += NodeLength(bytes + offset)) {
          multi = multi || IsEnd(bytes + offset, END_INSTANCE_DEVICE_PATH_SUBTYPE);
        }
        return EFI_SUCCESS;
      });
  return multi;
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI DpCreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength) {
  const void* caller = __builtin_return_address(0);
  return ServePath(
      "CreateDeviceNode",
      [&](TraceArgs& a) {
        a.In("NodeType", TraceKind::Hex, NodeType).In("NodeSubType", TraceKind::Hex, NodeSubType);
        a.In("NodeLength", TraceKind::Number, NodeLength);
      },
      [&](Machine& m) -> EFI_DEVICE_PATH_PROTOCOL* {
        // In this entry NodeLength is the parameter and hides the function of that name. Below
        // four there would be no room for the header bytes written next.
        if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
          return nullptr;
        }
        // Starts as zeros, so the data after the header is zero until the caller fills it in.
        PathBytes node(NodeLength, 0);
        node[0] = NodeType;
        node[1] = NodeSubType;
        // The low byte goes first, the reverse of what the NodeLength function reads: 262 is
        // stored as 06 01.
        node[2] = static_cast<std::uint8_t>(NodeLength);
        node[3] = static_cast<std::uint8_t>(NodeLength >> 8);
        // A single node gets no end node: it is meant to be appended to a path, and that step adds
        // the end.
        return ToPool(m, std::move(node), caller);
      });
}

// ---- Text ---------------------------------------------------------------------------------------

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Without a format call per byte: a node may be 64 KiB long.
std::string HexData(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Two characters for each byte, so the loop can write by position and the string never grows. No
  // data gives an empty string.
  std::string out(2 * size, '0');
  for (std::size_t i = 0; i < size; i++) {
    // The high half comes first: 0x3F is written as 3F.
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

// Copies instead of casting, since fields in a packed node may not be aligned for their type. The
// caller must have checked that the node reaches offset + sizeof(T); NodeText does so with its
// length tests.
template <typename T>
T Field(const std::uint8_t* node, std::size_t offset) {
  T value;
  std::memcpy(&value, node + offset, sizeof value);
  return value;
}

// The text of one node whose length has been checked; each kind needs its fixed fields.
std::u16string NodeText(const std::uint8_t* node) {
  const std::size_t length = NodeLength(node);
  const std::uint8_t type = node[0], subtype = node[1];
  // A node too short for the fields of its kind fails this test and falls through to the general
  // form at the end, so no branch reads beyond the node.
  const auto fixed = [&](std::size_t size) { return length >= size; };
  // The function is stored before the device, but the text names the device first: bytes 03 1F at
  // offset 4 give Pci(0x1F,0x3).
  if (type == HARDWARE_DEVICE_PATH && subtype == HW_PCI_DP && fixed(6)) {
    return Wide(Format("Pci(0x%X,0x%X)", node[5], node[4]));
  }
  if (type == ACPI_DEVICE_PATH && subtype == ACPI_DP && fixed(12)) {
    const auto hid = Field<std::uint32_t>(node, 4);
    const auto uid = Field<std::uint32_t>(node, 8);
    // A compressed EISA id: PNP in the low half, the product number in the high half.
    if ((hid & 0xFFFF) == 0x41D0) {
      // For the id 0x0A0341D0 the low half matches and the product is 0x0A03, so the node reads
      // PciRoot with its uid. Other PNP products keep their number, and ids of other makers are
      // shown whole.
      const unsigned product = hid >> 16;
      if (product == 0x0A03) return Wide(Format("PciRoot(0x%X)", uid));
      if (product == 0x0A08) return Wide(Format("PcieRoot(0x%X)", uid));
      return Wide(Format("Acpi(PNP%04X,0x%X)", product, uid));
    }
    return Wide(Format("Acpi(0x%08X,0x%X)", hid, uid));
  }
  // 37 is the 4-byte header, the 32-byte address field and the interface type at offset 36.
  if (type == MESSAGING_DEVICE_PATH && subtype == MSG_MAC_ADDR_DP && fixed(37)) {
    const std::uint8_t ifType = node[36];
    // Ethernet-like interface types carry a six-byte address in the 32-byte field.
    const std::size_t shown = ifType == 0 || ifType == 1 ? 6 : 32;
    return Wide(Format("MAC(%s,0x%X)", HexData(node + 4, shown).c_str(), ifType));
  }
  if (type == MESSAGING_DEVICE_PATH && subtype == MSG_VLAN_DP && fixed(6)) {
    return Wide(Format("Vlan(%u)", Field<std::uint16_t>(node, 4)));
  }
  // Each vendor subtype counts only together with its own node type. All three have the same
  // layout, a GUID at 4 and free data from 20 on.
  if ((subtype == HW_VENDOR_DP && type == HARDWARE_DEVICE_PATH) ||
      (subtype == MSG_VENDOR_DP && type == MESSAGING_DEVICE_PATH) ||
      (subtype == MEDIA_VENDOR_DP && type == MEDIA_DEVICE_PATH)) {
    if (fixed(20)) {
      const char* kind = type == HARDWARE_DEVICE_PATH ? "VenHw" : type == MESSAGING_DEVICE_PATH ? "VenMsg" : "VenMedia";
      const std::string guid = GuidText(Field<EFI_GUID>(node, 4));
      // Only data that is present brings its comma: a 22-byte node ending in AB CD adds ",ABCD", a
      // 20-byte node adds nothing.
      const std::string data = length > 20 ? "," + HexData(node + 20, length - 20) : "";
      return Wide(Format("%s(%s%s)", kind, guid.c_str(), data.c_str()));
    }
  }
  if (type == MEDIA_DEVICE_PATH && subtype == MEDIA_FILEPATH_DP) {
    std::u16string text;
    // Reads whole characters only, up to a null or the end of the node. With a length of 9 it
    // reads at 4 and 6 and leaves the odd byte, and a bare header gives empty text.
    for (std::size_t at = 4; at + 1 < length; at += 2) {
      const auto c = Field<char16_t>(node, at);
      if (c == 0) break;
      text += c;
    }
    return text;
  }
  if (type == MEDIA_DEVICE_PATH && (subtype == MEDIA_PIWG_FW_FILE_DP || subtype == MEDIA_PIWG_FW_VOL_DP) && fixed(20)) {
    const char* kind = subtype == MEDIA_PIWG_FW_FILE_DP ? "FvFile" : "Fv";
    return Wide(Format("%s(%s)", kind, GuidText(Field<EFI_GUID>(node, 4)).c_str()));
  }
  // The general form, for unknown kinds and for nodes too short for theirs: type 1, subtype 5 with
  // data 01 02 reads Path(1,5,0102). The subtraction cannot wrap, because the callers have refused
  // lengths below four.
  return Wide(Format("Path(%u,%u,%s)", type, subtype, HexData(node + 4, length - 4).c_str()));
}

CHAR16* TextToPool(Machine& machine, const std::optional<std::u16string>& text, const void* caller) {
  void* buffer = nullptr;
  // Room for the text and its closing null at two bytes each: five characters take 12 bytes. Empty
  // text still gets a buffer, so a path that is only an end node gives an empty string and not
  // null.
  if (!text || EFI_ERROR(machine.Pool().Allocate(EfiBootServicesData, (text->size() + 1) * 2, caller, &buffer))) {
    return nullptr;
  }
  std::memcpy(buffer, text->c_str(), (text->size() + 1) * 2);
  return static_cast<CHAR16*>(buffer);
}

// The two conversions to text: `describe` of the input, in pool owned by the caller (null for no
// input or none). Inlined into the EFIAPI entries, as Serve is, for the caller's return address.
template <typename Describe>
[[gnu::always_inline]] inline CHAR16* ServeText(const char* service, const char* argument, TraceKind kind,
                                                const EFI_DEVICE_PATH_PROTOCOL* input, Describe describe) {
  const void* caller = __builtin_return_address(0);
  CHAR16* text = nullptr;
  Serve(
      service, TPL_NOTIFY, [&](TraceArgs& a) { a.In(argument, kind, input).Out("Text", TraceKind::Text16, &text); },
      [&](Machine& m) {
        // The null test comes before describe, because the functions passed in read their input at
        // once.
        text = input == nullptr ? nullptr : TextToPool(m, describe(input), caller);
        return text != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
      });
  return text;
}

// The two flags, for display only and for shortcuts, have no names because nothing uses them: the
// text is the same for each setting.
CHAR16* EFIAPI DpConvertDeviceNodeToText(CONST EFI_DEVICE_PATH_PROTOCOL* DeviceNode, BOOLEAN, BOOLEAN) {
  return ServeText("ConvertDeviceNodeToText", "DeviceNode", TraceKind::DeviceNode, DeviceNode, DeviceNodeText);
}

CHAR16* EFIAPI DpConvertDevicePathToText(CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath, BOOLEAN, BOOLEAN) {
  return ServeText("ConvertDevicePathToText", "DevicePath", TraceKind::DevicePath, DevicePath, DevicePathText);
}

// Both entries are plain functions that keep no state, so one constant table can serve as the
// pattern for each copy.
const EFI_DEVICE_PATH_TO_TEXT_PROTOCOL kToTextTemplate = {
    .ConvertDeviceNodeToText = DpConvertDeviceNodeToText,
    .ConvertDevicePathToText = DpConvertDevicePathToText,
};

const EFI_DEVICE_PATH_UTILITIES_PROTOCOL kUtilitiesTemplate = {
    .GetDevicePathSize = DpGetDevicePathSize,
    .DuplicateDevicePath = DpDuplicateDevicePath,
    .AppendDevicePath = DpAppendDevicePath,
    .AppendDeviceNode = DpAppendDeviceNode,
    .AppendDevicePathInstance = DpAppendDevicePathInstance,
    .GetNextDevicePathInstance = DpGetNextDevicePathInstance,
    .IsDevicePathMultiInstance = DpIsDevicePathMultiInstance,
    .CreateDeviceNode = DpCreateDeviceNode,
};

}  // namespace

// Every walk over a path in these services relies on this check. It reads the path at once, so a
// null must be kept out by the caller. The result counts all instances and the final end node.
std::optional<std::size_t> DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(path);
  std::size_t offset = 0;
  while (true) {
    // Every node header lies within the limit, every node is at least its header.
    if (kMaxDevicePath - offset < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return std::nullopt;
    }
    const std::size_t length = NodeLength(bytes + offset);
    // The lower bound makes each step move on, and the upper one keeps offset within
    // kMaxDevicePath, so the subtraction in the test above cannot wrap on the next round.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > kMaxDevicePath - offset) {
      return std::nullopt;
    }
    // An end node is its header alone: the copies and appends replace it by one of that size,
    // and the instance walk steps over one of that size.
    const bool end = IsEnd(bytes + offset, END_ENTIRE_DEVICE_PATH_SUBTYPE) ||
                     IsEnd(bytes + offset, END_INSTANCE_DEVICE_PATH_SUBTYPE);
    if (end && length != END_DEVICE_PATH_LENGTH) {
      return std::nullopt;
    }
    // Only this end finishes the measure. An end of instance is stepped over, so two 6-byte
    // instances measure 6 + 4 + 6 + 4 = 20.
    if (IsEnd(bytes + offset, END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
      return offset + length;
    }
    offset += length;
  }
}

std::optional<std::u16string> DeviceNodeText(const EFI_DEVICE_PATH_PROTOCOL* node) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(node);
  // A single node has no end to look for, so only the lower bound is tested. The memory must hold
  // as many bytes as the header claims.
  if (NodeLength(bytes) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return std::nullopt;
  }
  return NodeText(bytes);
}

std::optional<std::u16string> DevicePathText(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // After this test the loop below can step from node to node without checks of its own.
  const std::optional<std::size_t> size = DevicePathSize(path);
  if (!size) {
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(path);
  std::u16string text;
  // True once the current instance has a node, so a slash stands between nodes only:
  // PciRoot(0x0)/Pci(0x1F,0x0) has none at either end.
  bool separate = false;
  for (std::size_t offset = 0; !IsEnd(bytes + offset, END_ENTIRE_DEVICE_PATH_SUBTYPE);
       offset += NodeLength(bytes + offset)) {
    if (IsEnd(bytes + offset, END_INSTANCE_DEVICE_PATH_SUBTYPE)) {
      text += u",";
      // The next instance starts afresh, so no slash follows the comma.
      separate = false;
      continue;
    }
    if (separate) text += u"/";
    text += NodeText(bytes + offset);
    separate = true;
  }
  return text;
}

// Each object gets its own copy of both tables, all with the same entries. The entries find the
// machine when they are called, so nothing has to be bound here.
DevicePathServices::DevicePathServices() : utilities_(kUtilitiesTemplate), toText_(kToTextTemplate) {}

}  // namespace zema
