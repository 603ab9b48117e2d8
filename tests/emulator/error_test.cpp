#include "emulator/base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zema {
namespace {

Result<int> Half(int value) {
  if (value % 2 != 0) return Error{std::to_string(value) + " is odd"};
  return value / 2;
}

Status Even(int value) {
  if (auto half = Half(value); !half) return half.error().Within("checking " + std::to_string(value));
  return {};
}

TEST(ResultTest, CarriesTheValueOrTheFailuresWords) {
  const Result<int> half = Half(8);
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(*half, 4);
  EXPECT_EQ(half.Message(), "");

  const Result<int> odd = Half(7);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "7 is odd");

  EXPECT_TRUE(Even(6).ok());
  EXPECT_EQ(Even(5).Message(), "checking 5: 5 is odd");
}

TEST(ResultTest, AValueThatOnlyMovesIsHandedOver) {
  Result<std::unique_ptr<int>> made = std::make_unique<int>(3);
  ASSERT_TRUE(made);
  std::unique_ptr<int> taken = *std::move(made);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 3);
}

// A range-for keeps only what *Result() gives alive: a reference into the temporary Result
// would walk freed memory (ASan names it).
TEST(ResultTest, WhatATemporaryHandsOverOutlivesIt) {
  const auto digits = []() -> Result<std::vector<int>> { return std::vector<int>{1, 2, 3}; };
  int sum = 0;
  for (int digit : *digits()) sum += digit;
  EXPECT_EQ(sum, 6);
}

}  // namespace
}  // namespace zema
