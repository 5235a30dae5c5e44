// Tag lists of polled declarations: removing named tags and appending one
// list to another, with each tag's template member, value, deadband, last
// status and tag pair kept together.
#ifndef LISTS_TAG_LISTS_H
#define LISTS_TAG_LISTS_H

#include <cstdint>

#include "base/messaging.h"

struct TagList {
  int32_t count;
  const char *names;               // count slots of nameWidth bytes
  uint32_t nameWidth;              // first name's length plus one
  const TavroTplItem *tpl;         // data template, item 0 a structure
  uint32_t tplItems;               // items the template spans
  const uint32_t *pairs;           // 2 words per tag; null: zeros
  const TavroDeadband *deadbands;  // null: none
  const uint32_t *statuses;        // 3 words per tag; null: zeros
  const char *values;              // the last values record; null: zeros
  uint32_t valuesSize;             // bytes of values
};

// A tag is removed when its name, without leading and trailing blanks,
// equals one of the cancel names (cancelCount slots of cancelWidth bytes)
// so trimmed. Returns the number of tags left, -1 on failure (status
// loaded). When nothing or everything was removed, *out is not built;
// else it points at buffers of this module that the next call replaces.
int32_t removeTagsFromList(const TagList *in, int32_t cancelCount, const char *cancelNames,
                           uint32_t cancelWidth, TagList *out, StatusBlock *status);

// *out = the old list followed by the new one, names blank-padded to the
// wider width; the new tags' last values and statuses are zeros. Buffers
// of this module, replaced by the next call.
void mergeTagLists(const TagList *oldList, const TagList *newList, TagList *out,
                   StatusBlock *status);

#endif
