// Removing and merging tag lists whose templates hold structure members.
#include "lists/tag_lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lists/list_codes.h"

namespace {

// A, B: two floats of one member; C, D: two repetitions of a structure
// {int32, int16} (6 bytes each).
const TavroTplItem kTpl[] = {{TAVRO_DT_STRUCT, 0, 2, 1}, {TAVRO_DT_FLOAT, 0, 4, 2},
                             {TAVRO_DT_STRUCT, 0, 2, 2}, {TAVRO_DT_INT32, 0, 4, 1},
                             {TAVRO_DT_INT16, 0, 2, 1}};
// Each name takes a letter and a zero; the zero after D is the literal's own terminator, which
// makes 4 * 2 = 8 bytes.
const char kNames[] = "A\0B\0C\0D";  // width 2
// One record: 4 bytes each for A and B, then 6 each for C and D, 20 in all.
const char kValues[] = "aaaabbbbccccccdddddd";
// Two pair values belong to each tag, so tag i starts at index 2 * i.
const uint32_t kPairs[] = {1, 2, 3, 4, 5, 6, 7, 8};
const TavroDeadband kDeadbands[] = {{1, 1.0f}, {1, 2.0f}, {1, 3.0f}, {1, 4.0f}};
// Three statuses belong to each tag, so tag i starts at index 3 * i.
const uint32_t kStatuses[] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};

TagList Sample() {
  return TagList{4, kNames, 2, kTpl, 5, kPairs, kDeadbands, kStatuses, kValues, 20};
}

TEST(TagLists, RemoveKeepsEachTagsPartsTogether) {
  TagList in = Sample(), out{};
  StatusBlock st;
  const char cancel[] = "  B\0C  ";  // blanks around the names do not count
  // Width 4 splits the eight bytes into two blanks with B and C with two blanks, each closed by a
  // zero.
  ASSERT_EQ(removeTagsFromList(&in, 2, cancel, 4, &out, &st), 2);
  EXPECT_LE(st.code[0], 0);
  ASSERT_EQ(out.count, 2);
  EXPECT_EQ(out.tplItems, 5u);
  // Removing B lowers the float count from 2 to 1, and removing C lowers the structure's
  // repetitions from 2 to 1. No item reaches zero, so all five stay.
  const TavroTplItem expected[] = {{7, 0, 2, 1}, {1, 0, 4, 1}, {7, 0, 2, 1}, {4, 0, 4, 1},
                                   {2, 0, 2, 1}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(out.tpl[i].type, expected[i].type) << i;
    EXPECT_EQ(out.tpl[i].size, expected[i].size) << i;
    EXPECT_EQ(out.tpl[i].count, expected[i].count) << i;
  }
  // 20 bytes less 4 for B and 6 for C.
  ASSERT_EQ(out.valuesSize, 10u);
  EXPECT_EQ(std::string(out.values, 10), "aaaadddddd");
  EXPECT_EQ(std::string(out.names, 4), std::string("A\0D\0", 4));
  // D is now the second tag, so its pair 7, 8 starts at index 2 and its statuses at index 3.
  EXPECT_EQ(out.pairs[2], 7u);
  EXPECT_FLOAT_EQ(out.deadbands[1].value, 4.0f);
  EXPECT_EQ(out.statuses[3], 4u);

  // Nothing or everything removed: the count only.
  EXPECT_EQ(removeTagsFromList(&in, 1, "b", 2, &out, &st), 4) << "names are case-sensitive";
  EXPECT_EQ(removeTagsFromList(&in, 4, kNames, 2, &out, &st), 0);

  TavroTplItem bad[5];
  std::memcpy(bad, kTpl, sizeof bad);
  // Spoils the type of the item that describes A and B, so the template can no longer be matched
  // to the tags.
  bad[1].type = 9;
  in.tpl = bad;
  EXPECT_EQ(removeTagsFromList(&in, 1, "A", 2, &out, &st), -1);
  EXPECT_EQ(st.code[0], kErrTagRemovalTemplate);
}

TEST(TagLists, MergeCountsTopLevelMembersAndWidensNames) {
  TagList old = Sample(), merged{};
  const TavroTplItem newTpl[] = {{TAVRO_DT_STRUCT, 0, 1, 1}, {TAVRO_DT_FLOAT, 0, 4, 1}};
  const TavroDeadband newDeadband[] = {{2, 9.0f}};
  // The name needs 8 characters and a zero, hence width 9. Pairs, statuses and values are absent,
  // which the merge has to fill in.
  TagList added{1, "LONGNAME", 9, newTpl, 2, nullptr, newDeadband, nullptr, nullptr, 4};
  StatusBlock st;
  mergeTagLists(&old, &added, &merged, &st);
  ASSERT_LE(st.code[0], 0);
  ASSERT_EQ(merged.count, 5);
  EXPECT_EQ(merged.tpl[0].size, 3u) << "two old members and one new, not their sub-items";
  uint32_t items = 0, record = 0;
  // Measures the merged template independently: 5 old items and 2 new ones share one top
  // structure, giving 6, and the record grows from 20 to 24 bytes.
  TAVRO_DCONV_SIZE(merged.tpl, merged.tplItems, &items, &record, &st);
  ASSERT_LE(st.code[0], 0);
  EXPECT_EQ(items, 6u);
  EXPECT_EQ(record, 24u);
  ASSERT_EQ(merged.valuesSize, 24u);
  EXPECT_EQ(std::string(merged.values, 20), kValues);
  // The added list has a size of 4 but no values, so its part of the record is zeroed.
  EXPECT_EQ(std::string(merged.values + 20, 4), std::string(4, '\0'));
  ASSERT_EQ(merged.nameWidth, 9u);
  // Old names are padded with blanks to the new width, keeping the zero in the last byte.
  EXPECT_EQ(std::string(merged.names, 9), std::string("A       \0", 9));
  EXPECT_STREQ(merged.names + 4 * 9, "LONGNAME");
  EXPECT_EQ(merged.pairs[8], 0u) << "the new tag has no pair";
  // Index 12 is 4 * 3, the first status of the fifth tag; index 11 is still D's last.
  EXPECT_EQ(merged.statuses[12], 0u);
  EXPECT_EQ(merged.statuses[11], 4u);
  EXPECT_FLOAT_EQ(merged.deadbands[4].value, 9.0f);

  // The top item is a plain float, not a structure, so there are no members to append.
  TavroTplItem bad[2] = {{TAVRO_DT_FLOAT, 0, 4, 1}, {TAVRO_DT_FLOAT, 0, 4, 1}};
  added.tpl = bad;
  mergeTagLists(&old, &added, &merged, &st);
  EXPECT_EQ(st.code[0], kErrTagMergeNewTemplate);
}

}  // namespace
