// A pre-scan of an XML text that bounds the nesting of its elements before a recursive reader
// sees it.
#pragma once

#include <cstddef>

// True when no element of the text nests deeper than maxDepth. Comments, CDATA sections,
// processing instructions, the document type declaration and quoted attribute values are
// skipped; anything else that starts with "<" and is not an end tag or an empty-element tag
// counts as one more level, so the scan never counts fewer levels than a reader would open.
bool XmlNestingWithin(const char* text, size_t length, int maxDepth);
