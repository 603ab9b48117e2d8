// The one bounds-checked reader of outside data (PE files, firmware volumes and files): an object
// is taken at an offset only after offset and size are checked against what is left, by
// subtraction, so that no sum can overflow.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace zema {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t Size() const { return data_.size(); }
  bool Fits(std::uint64_t offset, std::uint64_t size) const {
    return offset <= data_.size() && size <= data_.size() - offset;
  }
  template <typename T>
  std::optional<T> Read(std::uint64_t offset) const {
    if (!Fits(offset, sizeof(T))) return std::nullopt;
    T value;
    std::memcpy(&value, data_.data() + offset, sizeof(T));
    return value;
  }
  // The bytes at offset, or an empty span when they do not fit.
  std::span<const std::uint8_t> Slice(std::uint64_t offset, std::uint64_t size) const {
    if (!Fits(offset, size)) return {};
    return data_.subspan(offset, size);
  }

 private:
  std::span<const std::uint8_t> data_;
};

}  // namespace zema
