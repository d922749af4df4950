// Resource-list answers of any bytes through ParseFavorite, and the nesting pre-scan against the
// XML reader: whenever the scan accepts a text, the tree the reader builds nests its elements
// no deeper than the bound. A refused or unreadable answer leaves the list as it was; a read
// one sets favCount and a name and params for each counted favourite.
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "base/error_log.h"
#include "gateway/session_params.h"
#include "gateway/xml_depth.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

// Element nesting of a tree read from XML (the reader's attribute and comment entries are no
// elements).
int Depth(const boost::property_tree::ptree& tree) {
  int deepest = 0;
  for (const auto& child : tree) {
    if (child.first == "<xmlattr>" || child.first == "<xmlcomment>" || child.first == "<xmltext>") continue;
    const int d = 1 + Depth(child.second);
    if (d > deepest) deepest = d;
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  // A small bound too, so short inputs reach the refusal.
  for (int bound : {kMaxGatewayXmlDepth, 3}) {
    if (!XmlNestingWithin(text, size, bound)) continue;
    boost::property_tree::ptree tree;
    std::istringstream in(std::string(text, size));
    try {
      boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
    } catch (const boost::property_tree::ptree_error&) {
      continue;
    }
    Check(Depth(tree) <= bound);
  }

  UPropertyList list;
  list.setProperty(u"keep", u"1");
  const int result = ParseFavorite(text, size, list);
  Check(result == 0 || result == 1);
  if (result == 1) {
    Check(list.getCount() == 1);
    return 0;
  }
  const int count = list.getProperty(u"favCount", -1);
  Check(count >= 0);
  Check(list.getCount() == 2 + 2 * count);
  CString name;
  for (int i = 0; i < count; ++i) {
    name.Format(u"favName%d", i);
    Check(list.findItem(name) != nullptr);
    name.Format(u"favParams%d", i);
    Check(list.findItem(name) != nullptr);
  }
  return 0;
}
