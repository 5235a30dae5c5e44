// The walk of data templates: items spanned and record bytes, and the
// templates it must refuse.
#include <gtest/gtest.h>

#include <vector>

#include "tests/platform/tavro/message_fixtures.h"

using fixtures::item;

namespace {

// Expected result of one walk: items is how many template entries the structure spans, itself
// included, and record is the bytes its data takes with all repeats multiplied out.
struct SizeCase {
  const char *what;
  std::vector<TavroTplItem> tpl;
  uint32_t items;
  uint32_t record;
};

class DconvSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DconvSize, GivesItemsAndRecordBytes) {
  const SizeCase &c = GetParam();
  // Trailing items beyond the template must not be counted.
  std::vector<TavroTplItem> tpl = c.tpl;
  // The extra entry is inside the length passed in, so only the member counts can stop the walk
  // before it. Counting it would add one item and 4 * 99 = 396 bytes.
  tpl.push_back(item(TAVRO_DT_INT32, 4, 99));
  uint32_t items = 0, record = 0;
  StatusBlock b;
  TAVRO_DCONV_SIZE(tpl.data(), static_cast<uint32_t>(tpl.size()), &items, &record, &b);
  ASSERT_TRUE(fixtures::ok(b)) << c.what;
  EXPECT_EQ(items, c.items) << c.what;
  EXPECT_EQ(record, c.record) << c.what;
}

// For type 7 the second value is the number of direct members, and a nested structure counts as
// one of them. In the nested case the inner structure holds 4 + 2 = 6 bytes, three times over, and
// the last member adds 4: 22 bytes from 5 items. A member with count zero adds no bytes but is
// still an item spanned. Types given with length 0 take their own fixed size.
INSTANTIATE_TEST_SUITE_P(
    Templates, DconvSize,
    ::testing::Values(
        SizeCase{"no members", {item(7, 0, 1)}, 1, 0},
        SizeCase{"every element type",
                 {item(7, 6, 1), item(1, 0, 1), item(2, 0, 1), item(3, 5, 1), item(4, 0, 1),
                  item(5, 0, 1), item(6, 0, 1)},
                 7, 4 + 2 + 5 + 4 + 8 + 8},
        SizeCase{"member counts multiply", {item(7, 2, 1), item(1, 4, 3), item(3, 10, 2)}, 3,
                 12 + 20},
        SizeCase{"repeated top level", {item(7, 1, 4), item(5, 8, 1)}, 2, 32},
        SizeCase{"nested structure",
                 {item(7, 2, 1), item(7, 2, 3), item(4, 4, 1), item(2, 2, 1), item(1, 4, 1)}, 5,
                 3 * 6 + 4},
        SizeCase{"count zero member", {item(7, 2, 1), item(5, 8, 0), item(4, 4, 2)}, 3, 8}));

struct BadCase {
  const char *what;
  std::vector<TavroTplItem> tpl;
  uint32_t max_items;  // 0: the vector's size
};

class DconvRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(DconvRefuses, LoadsMalformedAndLeavesOutputs) {
  const BadCase &c = GetParam();
  // 77 is a marker: finding it again shows that a refused template leaves both outputs unwritten.
  uint32_t items = 77, record = 77;
  StatusBlock b;
  uint32_t max = c.max_items ? c.max_items : static_cast<uint32_t>(c.tpl.size());
  TAVRO_DCONV_SIZE(c.tpl.data(), max, &items, &record, &b);
  EXPECT_TRUE(fixtures::failed_with(b, TAVRO_E_MALFORMED)) << c.what;
  EXPECT_EQ(items, 77u);
  EXPECT_EQ(record, 77u);
}

// A chain of depth structures with one member each, closed by a single 4-byte element, so the
// template has depth + 1 items.
std::vector<TavroTplItem> nested(int depth) {
  std::vector<TavroTplItem> t;
  for (int i = 0; i < depth; ++i) t.push_back(item(7, 1, 1));
  t.push_back(item(4, 4, 1));
  return t;
}

// The size cases sit at the edges of the arithmetic. 8 * (8388608 + 1) is 8 bytes above 64 MiB,
// while 0x10000 * 0x10000 is 2^32, which would wrap to 0 in 32 bits and pass a plain limit check.
// The cases are named by index because the descriptions contain spaces, which GoogleTest does not
// accept in test names.
INSTANTIATE_TEST_SUITE_P(
    Templates, DconvRefuses,
    ::testing::Values(
        BadCase{"first item not a structure", {item(4, 4, 1)}, 0},
        BadCase{"unknown member type", {item(7, 1, 1), item(9, 4, 1)}, 0},
        BadCase{"type zero", {item(7, 1, 1), item(0, 4, 1)}, 0},
        BadCase{"members past the items given", {item(7, 3, 1), item(4, 4, 1), item(4, 4, 1)}, 0},
        BadCase{"huge member count", {item(7, 0xFFFFFFFFu, 1), item(4, 4, 1)}, 0},
        BadCase{"nested past the items given", {item(7, 1, 1), item(7, 2, 1), item(4, 4, 1)}, 0},
        BadCase{"record above 64 MiB", {item(7, 1, 1), item(5, 8, (8u << 20) + 1)}, 0},
        BadCase{"product overflowing 32 bits", {item(7, 1, 0x10000), item(3, 0x10000, 1)}, 0},
        BadCase{"count times string overflow", {item(7, 1, 1), item(3, 0xFFFFFFFFu, 0xFFFFFFFFu)},
                0},
        BadCase{"nesting deeper than 16", nested(17), 0}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(Dconv, NestingOfSixteenIsAcceptedAndNullIsAnArgumentError) {
  std::vector<TavroTplItem> t = nested(16);
  uint32_t items = 0, record = 0;
  StatusBlock b;
  TAVRO_DCONV_SIZE(t.data(), static_cast<uint32_t>(t.size()), &items, &record, &b);
  EXPECT_TRUE(fixtures::ok(b));
  EXPECT_EQ(items, 17u);
  EXPECT_EQ(record, 4u);
  // A null template is an argument error even with a count of 5, whereas a valid pointer with no
  // items is a malformed template.
  TAVRO_DCONV_SIZE(nullptr, 5, &items, &record, &b);
  EXPECT_TRUE(fixtures::failed_with(b, TAVRO_E_ARG));
  TavroTplItem one = item(7, 0, 1);
  TAVRO_DCONV_SIZE(&one, 0, &items, &record, &b);
  EXPECT_TRUE(fixtures::failed_with(b, TAVRO_E_MALFORMED));
}

}  // namespace
