// A pre-scan of an XML text that bounds the nesting of its elements before the property tree's
// recursive XML reader sees it.
#pragma once

#include <cstddef>

// True when no element of the text nests deeper than maxDepth (a top-level element is at depth
// 1). The scan follows the reader's grammar (comments, CDATA sections, processing instructions,
// the document type declaration, quoted attribute values) and also refuses what the reader
// would refuse, so an accepted text never opens deeper elements in the reader than counted.
bool XmlNestingWithin(const char* text, size_t length, int maxDepth);
