// Coverage of a mapped image's own code, which carries no instrumentation: a one-time
// breakpoint (INT3) at every row address of its debug copy's line table. The first time the
// processor reaches one, the SIGTRAP handler sets the site's counter, puts the original byte
// back and resumes at the site; from then on that code runs at full speed. A site is thus seen
// once per arming, which is what a fuzzer's "new coverage" asks (libFuzzer clears its extra
// counters before each input, and an input that reaches a block first leaves its mark).
//
// The handler takes only traps at sites still armed; any other SIGTRAP goes to the handler that
// was in place before (the image fault reporter, which is installed first so that it comes
// after this one); a single step goes on too. Code pages are writable only while bytes are
// written. An image whose code is not its file's (the instruction trap's armed sites, say) is
// refused, since those bytes would be taken for the code's. End the coverage before the image is
// unmapped, and arm no image while an instruction trap is live: its handler, installed on top,
// would take the breakpoints for its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zema {

class PeImage;

class ImageCoverage {
 public:
  // Arms every site of the image (it must have a debug copy with a line table); site n counts
  // in counters[n % counters.size()]. Nothing with *error set when it cannot.
  static std::unique_ptr<ImageCoverage> Arm(const PeImage& image, std::span<std::uint8_t> counters, std::string* error);
  ~ImageCoverage();  // puts back the bytes of the sites not reached
  ImageCoverage(const ImageCoverage&) = delete;
  ImageCoverage& operator=(const ImageCoverage&) = delete;

  std::size_t Sites() const { return sites_.size(); }
  // Sites reached since the arming.
  std::size_t Seen() const;
  // The image offsets of the sites, in counter order.
  std::vector<std::uint32_t> SiteOffsets() const;

  // For the handler: takes a trap at `address` when it is a site still armed.
  bool Take(std::uintptr_t address) noexcept;

 private:
  struct Site {
    std::uintptr_t address;
    std::uint8_t original;
    bool reached;
  };
  ImageCoverage(const PeImage& image, std::span<std::uint8_t> counters) : image_(image), counters_(counters) {}
  // Every site not reached yet: a breakpoint, or its own byte again.
  void WriteSites(bool armed);

  const PeImage& image_;
  std::span<std::uint8_t> counters_;
  std::vector<Site> sites_;  // sorted by address; fixed once armed (the handler reads it)
  std::size_t seen_ = 0;
};

}  // namespace zema
