// The emulated graphics output's frame buffer through its protocol, as a console or a splash
// screen driver reaches it: the mode's buffer, SetMode clearing it, and each Blt operation with
// its bounds.
#include <gtest/gtest.h>

#include <vector>

#include "emulator/devices/graphics_output.h"
#include "tests/common/machine_test.h"
#include "tests/common/named_case.h"

// Found by argument lookup: the pixel type is in the global namespace.
static bool operator==(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& a, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& b) {
  return a.Blue == b.Blue && a.Green == b.Green && a.Red == b.Red && a.Reserved == b.Reserved;
}

namespace {

using zema::testing::PrintTo;

using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

constexpr Pixel kRed{0, 0, 0xFF, 0};
constexpr Pixel kGreen{0, 0xFF, 0, 0};

// A pixel whose value names its place, so that a copy from the wrong place shows.
Pixel Marked(std::uint32_t x, std::uint32_t y) {
  return Pixel{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 0x5A, 0};
}

class GraphicsOutputTest : public MachineTest {
 protected:
  void SetUp() override { ASSERT_EQ(output.Install(), EFI_SUCCESS); }

  EFI_STATUS Blt(Pixel* buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sx, UINTN sy, UINTN dx, UINTN dy,
                 UINTN width, UINTN height, UINTN delta = 0) {
    return gop->Blt(gop, buffer, operation, sx, sy, dx, dy, width, height, delta);
  }
  // The frame buffer as the mode describes it: at FrameBufferBase, PixelsPerScanLine a row.
  Pixel At(std::uint32_t x, std::uint32_t y) const {
    const auto* base = reinterpret_cast<const Pixel*>(static_cast<std::uintptr_t>(gop->Mode->FrameBufferBase));
    return base[std::size_t{y} * gop->Mode->Info->PixelsPerScanLine + x];
  }
  // Every pixel of the screen marked with its place.
  void MarkScreen() {
    std::vector<Pixel> all;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) all.push_back(Marked(x, y));
    }
    ASSERT_EQ(Blt(all.data(), EfiBltBufferToVideo, 0, 0, 0, 0, kWidth, kHeight), EFI_SUCCESS);
  }

  static constexpr std::uint32_t kWidth = 64;
  static constexpr std::uint32_t kHeight = 48;
  zema::GraphicsOutput output{machine, {{kWidth, kHeight}, {200, 100}}};
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = output.Protocol();
};

TEST_F(GraphicsOutputTest, ModeDescribesALinearFrameBuffer) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE& mode = *gop->Mode;
  EXPECT_EQ(mode.Info->PixelFormat, PixelBlueGreenRedReserved8BitPerColor);
  EXPECT_NE(mode.FrameBufferBase, 0u);
  EXPECT_EQ(mode.FrameBufferSize, std::size_t{kWidth} * kHeight * sizeof(Pixel));
  ASSERT_EQ(gop->SetMode(gop, 1), EFI_SUCCESS);
  EXPECT_EQ(mode.Info->HorizontalResolution, 200u);
  EXPECT_EQ(mode.Info->PixelsPerScanLine, 200u);
  EXPECT_EQ(mode.FrameBufferSize, 200u * 100u * sizeof(Pixel));
  // What Blt draws is in the frame buffer, where the mode says.
  Pixel red = kRed;
  ASSERT_EQ(Blt(&red, EfiBltVideoFill, 0, 0, 199, 99, 1, 1), EFI_SUCCESS);
  EXPECT_EQ(At(199, 99), kRed);
  EXPECT_EQ(At(198, 99), Pixel{});
}

TEST_F(GraphicsOutputTest, SetModeClearsTheScreenToBlack) {
  MarkScreen();
  ASSERT_EQ(At(10, 10), Marked(10, 10));
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) ASSERT_EQ(At(x, y), Pixel{}) << x << "," << y;
  }
}

TEST_F(GraphicsOutputTest, FillCoversExactlyItsRectangle) {
  Pixel green = kGreen;
  ASSERT_EQ(Blt(&green, EfiBltVideoFill, 99, 99, 3, 4, 5, 2), EFI_SUCCESS);  // the source is not used
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const bool inside = x >= 3 && x < 8 && y >= 4 && y < 6;
      ASSERT_EQ(At(x, y), inside ? kGreen : Pixel{}) << x << "," << y;
    }
  }
}

// A rectangle of the screen into the middle of a larger buffer whose rows are Delta bytes apart.
TEST_F(GraphicsOutputTest, VideoToBufferHonoursDestinationAndDelta) {
  MarkScreen();
  constexpr std::size_t kBufferWidth = 10;
  std::vector<Pixel> buffer(kBufferWidth * 6, kRed);
  ASSERT_EQ(Blt(buffer.data(), EfiBltVideoToBltBuffer, 20, 30, 2, 1, 4, 3, kBufferWidth * sizeof(Pixel)), EFI_SUCCESS);
  for (std::size_t y = 0; y < 6; ++y) {
    for (std::size_t x = 0; x < kBufferWidth; ++x) {
      const bool copied = x >= 2 && x < 6 && y >= 1 && y < 4;
      const Pixel expected =
          copied ? Marked(static_cast<std::uint32_t>(20 + x - 2), static_cast<std::uint32_t>(30 + y - 1)) : kRed;
      ASSERT_EQ(buffer[y * kBufferWidth + x], expected) << x << "," << y;
    }
  }
}

TEST_F(GraphicsOutputTest, BufferToVideoTakesTheSourceRectangleOfTheBuffer) {
  constexpr std::size_t kBufferWidth = 8;
  std::vector<Pixel> buffer;
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < kBufferWidth; ++x) buffer.push_back(Marked(100 + x, 100 + y));
  }
  ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 3, 1, 60, 45, 4, 3, kBufferWidth * sizeof(Pixel)), EFI_SUCCESS);
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(At(60 + x, 45 + y), Marked(103 + x, 101 + y)) << x << "," << y;
  }
  EXPECT_EQ(At(59, 45), Pixel{});
}

// Modes beyond the video memory (a fuzzer's, a test's) are listed but have no frame buffer.
TEST_F(MachineTest, ModesLargerThanTheVideoMemoryCannotBeSet) {
  zema::GraphicsOutput output(machine, {{0xFFFFFFFF, 0xFFFFFFFF}, {640, 480}, {8192, 8192}});
  ASSERT_EQ(output.Install(), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = output.Protocol();
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  ASSERT_EQ(gop->QueryMode(gop, 2, &size, &info), EFI_SUCCESS);
  EXPECT_EQ(info->HorizontalResolution, 8192u);
  bs()->FreePool(info);
  // The first mode is current and too large: no frame buffer, nothing to draw on.
  EXPECT_EQ(gop->Mode->FrameBufferBase, 0u);
  EXPECT_EQ(gop->Mode->FrameBufferSize, 0u);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL pixel{};
  EXPECT_EQ(gop->Blt(gop, &pixel, EfiBltVideoFill, 0, 0, 0, 0, 1, 1, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(gop->SetMode(gop, 2), EFI_UNSUPPORTED);
  EXPECT_EQ(gop->SetMode(gop, 1), EFI_SUCCESS);
  EXPECT_NE(gop->Mode->FrameBufferBase, 0u);
  EXPECT_EQ(gop->Mode->FrameBufferSize, 640u * 480u * 4u);
  EXPECT_EQ(gop->Blt(gop, &pixel, EfiBltVideoFill, 0, 0, 639, 479, 1, 1, 0), EFI_SUCCESS);
}

// Overlapping copies in both directions end as if the rectangle were copied through a buffer.
struct Overlap {
  UINTN sx, sy, dx, dy;
};

class VideoToVideoTest : public GraphicsOutputTest, public ::testing::WithParamInterface<Overlap> {};

TEST_P(VideoToVideoTest, OverlappingCopyKeepsTheSource) {
  const Overlap o = GetParam();
  MarkScreen();
  constexpr UINTN kW = 20;
  constexpr UINTN kH = 15;
  ASSERT_EQ(Blt(nullptr, EfiBltVideoToVideo, o.sx, o.sy, o.dx, o.dy, kW, kH), EFI_SUCCESS);
  for (UINTN y = 0; y < kH; ++y) {
    for (UINTN x = 0; x < kW; ++x) {
      ASSERT_EQ(At(static_cast<std::uint32_t>(o.dx + x), static_cast<std::uint32_t>(o.dy + y)),
                Marked(static_cast<std::uint32_t>(o.sx + x), static_cast<std::uint32_t>(o.sy + y)))
          << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, VideoToVideoTest,
                         ::testing::Values(Overlap{10, 10, 13, 14}, Overlap{13, 14, 10, 10}, Overlap{10, 10, 15, 10},
                                           Overlap{15, 10, 10, 10}, Overlap{0, 0, 30, 20}));

// Requests the standard refuses: no effect on the screen.
struct Refused {
  const char* name;
  EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation;
  bool buffer;
  UINTN sx, sy, dx, dy, width, height;
};

class BltRefusalTest : public GraphicsOutputTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(BltRefusalTest, RefusedWithInvalidParameter) {
  const Refused r = GetParam();
  MarkScreen();
  std::vector<Pixel> buffer(kWidth * kHeight * 2, kRed);
  EXPECT_EQ(Blt(r.buffer ? buffer.data() : nullptr, r.operation, r.sx, r.sy, r.dx, r.dy, r.width, r.height),
            EFI_INVALID_PARAMETER);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) ASSERT_EQ(At(x, y), Marked(x, y)) << x << "," << y;
  }
}

constexpr UINTN kHuge = ~UINTN{0} - 2;

INSTANTIATE_TEST_SUITE_P(
    Cases, BltRefusalTest,
    ::testing::Values(Refused{"UnknownOperation", EfiGraphicsOutputBltOperationMax, true, 0, 0, 0, 0, 1, 1},
                      Refused{"ZeroWidth", EfiBltVideoFill, true, 0, 0, 0, 0, 0, 1},
                      Refused{"ZeroHeight", EfiBltBufferToVideo, true, 0, 0, 0, 0, 1, 0},
                      Refused{"FillWithoutBuffer", EfiBltVideoFill, false, 0, 0, 0, 0, 1, 1},
                      Refused{"BufferToVideoWithoutBuffer", EfiBltBufferToVideo, false, 0, 0, 0, 0, 1, 1},
                      Refused{"FillPastTheRightEdge", EfiBltVideoFill, true, 0, 0, 60, 0, 5, 1},
                      Refused{"FillPastTheBottom", EfiBltVideoFill, true, 0, 0, 0, 47, 1, 2},
                      Refused{"WriteStartingOutside", EfiBltBufferToVideo, true, 0, 0, 64, 0, 1, 1},
                      Refused{"WrappingWidth", EfiBltBufferToVideo, true, 0, 0, 4, 0, kHuge, 1},
                      Refused{"WrappingPlace", EfiBltVideoFill, true, 0, 0, kHuge, 0, 8, 1},
                      Refused{"ReadPastTheEdge", EfiBltVideoToBltBuffer, true, 60, 0, 0, 0, 5, 1},
                      Refused{"CopyFromOutside", EfiBltVideoToVideo, false, 0, 40, 0, 0, 4, 9},
                      Refused{"CopyToOutside", EfiBltVideoToVideo, false, 0, 0, 61, 0, 4, 1}),
    zema::testing::ByName);

}  // namespace
