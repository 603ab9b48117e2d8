// libFuzzer's extra counters for the coverage of a shipped image: one byte per line-table site
// (sites beyond its size share counters). libFuzzer finds the section by its name.
#include <cstdio>
#include <cstdlib>

#include "fuzz/shipped/shipped_image.h"

namespace {

// More than the sites of any image (about 6,500 in pcd_driver.efi).
__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t counters[1 << 14];

const zema::ImageCoverage* reported = nullptr;

void Report() {
  if (reported != nullptr) {
    std::fprintf(stderr, "image coverage: %zu of %zu sites of the image's line table reached\n", reported->Seen(),
                 reported->Sites());
  }
}

}  // namespace

namespace zema::fuzzing {

std::span<std::uint8_t> ImageCounters() { return counters; }

void ReportImageCoverageAtExit(const ImageCoverage& coverage) {
  if (reported == nullptr) std::atexit(Report);
  reported = &coverage;
}

}  // namespace zema::fuzzing
