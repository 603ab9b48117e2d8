// The emulated device-path utilities: sizes, copies and appends owned by the caller, and
// walks that stop at a node shorter than its header.
#include <gtest/gtest.h>

#include "emulator/core/device_path_services.h"
#include "tests/hii/hii_fixture.h"

namespace {

using namespace zema::testing;

// PCI(0x1F|0x2) node, then the end of the path.
const Bytes kPci = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0x02, 0x1F};
// Carries 4 data bytes, fewer than a MAC node's fields take. That is enough for walks and copies,
// but as text it appears as raw data.
const Bytes kMac = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 8, 0, 1, 2, 3, 4};
// Ends the whole path, while kEndInstance below only separates two instances. They differ in the
// subtype alone, so a walk has to look at both bytes.
const Bytes kEnd = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
const Bytes kEndInstance = {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0};

// Joins the nodes as they are and adds no end node, so that a test can also build malformed paths.
// A path meant to be complete has to list kEnd itself.
Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes out;
  for (const Bytes& node : nodes) out.insert(out.end(), node.begin(), node.end());
  return out;
}

// A view into the caller's bytes without a copy. A temporary passed here lives until the end of
// the full expression, which covers one call; a path used across statements needs a variable of
// its own.
const EFI_DEVICE_PATH_PROTOCOL* AsPath(const Bytes& bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

class DevicePathServicesTest : public HiiTest {
 protected:
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL* util() { return hii.DevicePaths().Utilities(); }

  // The bytes of a pool path handed back, freed here.
  Bytes Take(EFI_DEVICE_PATH_PROTOCOL* path) {
    // An empty result equals none of the expected paths, so a null from the service fails the
    // comparison instead of crashing the test.
    if (path == nullptr) return {};
    const UINTN size = util()->GetDevicePathSize(path);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(path);
    // Copied before the pool memory is released. The length comes from walking the path, so the
    // end node is part of the result.
    Bytes out(bytes, bytes + size);
    bs()->FreePool(path);
    return out;
  }
};

TEST_F(DevicePathServicesTest, SizeCountsEveryInstanceAndTheEndNode) {
  // 6 for the PCI node, 8 for the MAC node and 4 for the end make 18. The separator in the next
  // line adds 4 more.
  EXPECT_EQ(util()->GetDevicePathSize(AsPath(Path({kPci, kMac, kEnd}))), 18u);
  EXPECT_EQ(util()->GetDevicePathSize(AsPath(Path({kPci, kEndInstance, kMac, kEnd}))), 22u);
  EXPECT_EQ(util()->GetDevicePathSize(nullptr), 0u);
}

TEST_F(DevicePathServicesTest, NodeShorterThanItsHeaderEndsTheWalk) {
  // Length 0 would loop for ever; length 3 would read a header partly outside the node.
  for (std::uint8_t length : {0, 1, 3}) {
    // The length is the third byte of the node, its low half. The nodes around it are well formed,
    // so the short one is the sole cause of the results below.
    const Bytes path = Path({kPci, {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, length, 0}, kEnd});
    EXPECT_EQ(util()->GetDevicePathSize(AsPath(path)), 0u) << int(length);
    EXPECT_EQ(util()->DuplicateDevicePath(AsPath(path)), nullptr);
    // The second path is valid, so the null comes from the malformed first one.
    EXPECT_EQ(util()->AppendDevicePath(AsPath(path), AsPath(kEnd)), nullptr);
    EXPECT_FALSE(util()->IsDevicePathMultiInstance(AsPath(path)));
  }
}

TEST_F(DevicePathServicesTest, AnEndNodeLongerThanItsHeaderMakesThePathMalformed) {
  // Copies and appends would replace such an end by a 4-byte one and keep the rest of it: an
  // append would then end at the first path's end, the second path lost.
  const Bytes longEnd = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 8, 0, 0, 0, 0, 0};
  // The same fault at an instance separator: the path goes on correctly behind it, yet the whole
  // path is refused.
  const Bytes longSeparator = {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 8, 0, 0, 0, 0, 0};
  for (const Bytes& path : {Path({kPci, longEnd}), Path({kPci, longSeparator, kMac, kEnd})}) {
    EXPECT_EQ(util()->GetDevicePathSize(AsPath(path)), 0u);
    EXPECT_EQ(util()->DuplicateDevicePath(AsPath(path)), nullptr);
    // The appended path is well formed and not empty, so an append that lost it would return a
    // path here and not null.
    EXPECT_EQ(util()->AppendDevicePath(AsPath(path), AsPath(Path({kMac, kEnd}))), nullptr);
    EXPECT_EQ(hii.DevicePaths().ToText()->ConvertDevicePathToText(AsPath(path), FALSE, TRUE), nullptr);
  }
}

TEST_F(DevicePathServicesTest, CopiesAndAppends) {
  const Bytes first = Path({kPci, kEnd});
  const Bytes second = Path({kMac, kEnd});
  EXPECT_EQ(Take(util()->DuplicateDevicePath(AsPath(first))), first);
  EXPECT_EQ(Take(util()->AppendDevicePath(AsPath(first), AsPath(second))), Path({kPci, kMac, kEnd}));
  // A null first path counts as empty and the result is a copy of the second. With both null, the
  // next line expects a bare end node and not null.
  EXPECT_EQ(Take(util()->AppendDevicePath(nullptr, AsPath(second))), second);
  EXPECT_EQ(Take(util()->AppendDevicePath(nullptr, nullptr)), kEnd);
  // Takes a node without an end node behind it; the service puts it ahead of the path's own end. A
  // null path gives the node followed by a new end.
  EXPECT_EQ(Take(util()->AppendDeviceNode(AsPath(first), AsPath(kMac))), Path({kPci, kMac, kEnd}));
  EXPECT_EQ(Take(util()->AppendDeviceNode(nullptr, AsPath(kMac))), second);
  // Unlike AppendDevicePath, the end of the first path is not dropped: it becomes a separator
  // between the two instances.
  EXPECT_EQ(Take(util()->AppendDevicePathInstance(AsPath(first), AsPath(second))),
            Path({kPci, kEndInstance, kMac, kEnd}));

  EFI_DEVICE_PATH_PROTOCOL* node = util()->CreateDeviceNode(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6);
  ASSERT_NE(node, nullptr);
  // Compares all 6 bytes asked for, so the two data bytes behind the header are expected to be
  // zero.
  EXPECT_EQ(Bytes(reinterpret_cast<std::uint8_t*>(node), reinterpret_cast<std::uint8_t*>(node) + 6),
            (Bytes{MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, 0, 0}));
  bs()->FreePool(node);
  // 3 bytes cannot hold the 4-byte node header.
  EXPECT_EQ(util()->CreateDeviceNode(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 3), nullptr);
}

TEST_F(DevicePathServicesTest, WalksInstances) {
  const Bytes multi = Path({kPci, kEndInstance, kMac, kEnd});
  EXPECT_TRUE(util()->IsDevicePathMultiInstance(AsPath(multi)));
  EXPECT_FALSE(util()->IsDevicePathMultiInstance(AsPath(Path({kPci, kEnd}))));

  // The service moves the cursor through a pointer to a non-const path, while the test's bytes are
  // const.
  auto* cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(AsPath(multi));
  UINTN size = 0;
  // Each instance comes back as a path of its own: the separator is replaced by an end node of the
  // whole path.
  EXPECT_EQ(Take(util()->GetNextDevicePathInstance(&cursor, &size)), Path({kPci, kEnd}));
  // The size includes that end node: 6 + 4 here, and 8 + 4 for the second instance.
  EXPECT_EQ(size, 10u);
  // The cursor stands on the MAC node, past the PCI node and the 4-byte separator. An assertion
  // that stops the test, because the next call reads from there.
  ASSERT_EQ(reinterpret_cast<const std::uint8_t*>(cursor), multi.data() + 10);
  EXPECT_EQ(Take(util()->GetNextDevicePathInstance(&cursor, &size)), Path({kMac, kEnd}));
  EXPECT_EQ(size, 12u);
  // A null cursor is the sign that the last instance has been handed out.
  EXPECT_EQ(cursor, nullptr);
}

// The end type with a subtype that ends neither the path nor an instance: a node like any other
// for every walk. (The instance walk took it for a separator and went on inside it, past the
// path's end.)
TEST_F(DevicePathServicesTest, AnEndNodeOfAnotherSubtypeIsANodeLikeAnyOther) {
  const Bytes odd = {END_DEVICE_PATH_TYPE, 0x14, 8, 0, 0x11, 0x22, 0x33, 0x44};
  const Bytes path = Path({kPci, odd, kMac, kEnd});
  EXPECT_EQ(util()->GetDevicePathSize(AsPath(path)), path.size());
  EXPECT_FALSE(util()->IsDevicePathMultiInstance(AsPath(path)));
  auto* cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(AsPath(path));
  UINTN size = 0;
  // One instance, the whole path: the odd node is kept within it with its 4 data bytes and does
  // not split it.
  EXPECT_EQ(Take(util()->GetNextDevicePathInstance(&cursor, &size)), path);
  EXPECT_EQ(size, path.size());
  EXPECT_EQ(cursor, nullptr);
  CHAR16* text = hii.DevicePaths().ToText()->ConvertDevicePathToText(AsPath(path), FALSE, TRUE);
  ASSERT_NE(text, nullptr);
  // The odd node appears in the general form of type, subtype and data: 0x7F is 127 and 0x14 is
  // 20. The MAC node takes that form too, because its data is too short for its fields.
  EXPECT_EQ(std::u16string(text), u"Pci(0x1F,0x2)/Path(127,20,11223344)/Path(3,11,01020304)");
  bs()->FreePool(text);
}

}  // namespace

namespace {

// ---- Text ---------------------------------------------------------------------------------------

Bytes Node(std::uint8_t type, std::uint8_t subtype, const Bytes& data) {
  // The length covers the 4-byte header and is written to its low byte only, so the data may be at
  // most 251 bytes long.
  Bytes out{type, subtype, static_cast<std::uint8_t>(data.size() + 4), 0};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes MacNode(std::uint8_t ifType) {
  // The address field is 32 bytes wide whatever the address length, and the interface type follows
  // at index 32. Here 6 bytes are set and the rest stay zero; with type 1 the text shows just
  // those 6.
  Bytes data(33, 0);
  const std::uint8_t mac[] = {0x52, 0x54, 0x00, 0x12, 0x34, 0xAB};
  std::memcpy(data.data(), mac, sizeof mac);
  data[32] = ifType;
  return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, data);
}

Bytes GuidNode(std::uint8_t type, std::uint8_t subtype, const Bytes& extra = {}) {
  static constexpr EFI_GUID kGuid =
      EFI_GUID_INIT(0xD79DF6B0, 0xEF44, 0x43BD, 0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8);
  Bytes data;
  PutBytes(data, &kGuid, sizeof kGuid);
  // Data behind the GUID; a vendor node shows it as hex digits after a comma.
  data.insert(data.end(), extra.begin(), extra.end());
  return Node(type, subtype, data);
}

Bytes FileNode(const std::u16string& name) {
  Bytes data;
  PutText(data, name);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, data);
}

struct TextCase {
  const char* name;
  Bytes node;
  std::u16string text;
};

// Numbers in the node data have their low byte first. In the ACPI cases D0 41 03 0A is the
// hardware id 0x0A0341D0, whose low half marks a PNP id and whose high half is 0A03; the last 4
// bytes are the unit number. PCI data holds the function before the device, so {0x2, 0x1F} reads
// Pci(0x1F,0x2).
const std::vector<TextCase> kTextCases = {
    {"Pci", Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x2, 0x1F}), u"Pci(0x1F,0x2)"},
    {"PciRoot", Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}), u"PciRoot(0x0)"},
    {"PcieRoot", Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x08, 0x0A, 1, 0, 0, 0}), u"PcieRoot(0x1)"},
    {"OtherPnp", Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x01, 0x05, 2, 0, 0, 0}), u"Acpi(PNP0501,0x2)"},
    {"Mac", MacNode(1), u"MAC(5254001234AB,0x1)"},
    {"Vlan", Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {100, 0}), u"Vlan(100)"},
    {"VendorHardware", GuidNode(HARDWARE_DEVICE_PATH, HW_VENDOR_DP), u"VenHw(D79DF6B0-EF44-43BD-9797-43E93BCF5FA8)"},
    {"VendorMessagingWithData", GuidNode(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, {0xAB, 0x01}),
     u"VenMsg(D79DF6B0-EF44-43BD-9797-43E93BCF5FA8,AB01)"},
    {"FirmwareFile", GuidNode(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP),
     u"FvFile(D79DF6B0-EF44-43BD-9797-43E93BCF5FA8)"},
    {"FirmwareVolume", GuidNode(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP), u"Fv(D79DF6B0-EF44-43BD-9797-43E93BCF5FA8)"},
    {"FilePath", FileNode(u"\\EFI\\boot.efi"), u"\\EFI\\boot.efi"},
    {"Unknown", Node(MESSAGING_DEVICE_PATH, 0x7E, {0x01, 0x02}), u"Path(3,126,0102)"},
    // A node too short for its kind's fields is shown as raw data, not read past its end.
    {"ShortPci", Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x2}), u"Path(1,1,02)"},
    {"ShortMac", Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, {1, 2}), u"Path(3,11,0102)"},
};

class DevicePathTextTest : public DevicePathServicesTest, public ::testing::WithParamInterface<TextCase> {
 protected:
  // Hides the inherited Take for paths within this class. A null becomes a marker text, since
  // building a string from a null pointer is undefined.
  std::u16string Take(CHAR16* text) {
    if (text == nullptr) return u"<null>";
    std::u16string out(text);
    bs()->FreePool(text);
    return out;
  }
};

TEST_P(DevicePathTextTest, NodeAndPathText) {
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* toText = hii.DevicePaths().ToText();
  const Bytes path = Path({GetParam().node, kEnd});
  // The node is passed without an end node, so the conversion has to rely on the length in its
  // header. In a path of one node the text has to be the same.
  EXPECT_EQ(Take(toText->ConvertDeviceNodeToText(AsPath(GetParam().node), FALSE, FALSE)), GetParam().text);
  EXPECT_EQ(Take(toText->ConvertDevicePathToText(AsPath(path), FALSE, FALSE)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Nodes, DevicePathTextTest, ::testing::ValuesIn(kTextCases),
                         [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST_F(DevicePathServicesTest, PathTextJoinsNodesAndInstances) {
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* toText = hii.DevicePaths().ToText();
  const Bytes root = Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});
  const Bytes path =
      Path({root, kPci, MacNode(1), Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {5, 0}), kEndInstance, root, kEnd});
  CHAR16* text = toText->ConvertDevicePathToText(AsPath(path), TRUE, TRUE);
  ASSERT_NE(text, nullptr);
  // Nodes are joined with a slash and instances with a comma; the end nodes themselves leave no
  // text.
  EXPECT_EQ(std::u16string(text), u"PciRoot(0x0)/Pci(0x1F,0x2)/MAC(5254001234AB,0x1)/Vlan(5),PciRoot(0x0)");
  bs()->FreePool(text);
  // A malformed path has no text.
  EXPECT_EQ(toText->ConvertDevicePathToText(AsPath(Path({kPci, {1, 1, 0, 0}, kEnd})), FALSE, FALSE), nullptr);
  // A lone node is checked as well: its length of 2 is less than its own header.
  EXPECT_EQ(toText->ConvertDeviceNodeToText(AsPath(Bytes{1, 1, 2, 0}), FALSE, FALSE), nullptr);
}

}  // namespace
