#include "gateway/session_params.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "gateway/xml_depth.h"

namespace pt = boost::property_tree;

namespace {

// Raised for an answer the reader is not given.
class TooDeep : public pt::ptree_error {
 public:
  TooDeep() : pt::ptree_error("elements nest deeper than 64 levels") {}
};

// The XML text read with whitespace trimming, after the nesting check.
void ReadXml(const std::string& text, pt::ptree& tree) {
  if (!XmlNestingWithin(text.data(), text.size(), kMaxGatewayXmlDepth)) throw TooDeep();
  std::istringstream in(text);
  pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
}

// The first child of that name, in document order.
const pt::ptree& FirstChild(const pt::ptree& tree, const char* name) {
  for (const auto& child : tree)
    if (child.first == name) return child.second;
  throw pt::ptree_bad_path(std::string("No such node (") + name + ")", pt::ptree::path_type(name));
}

// Reader and conversion failures as the caller logs them.
void LogFailure(LPCWSTR function, const char* what) { U_LOG(U_LOG_ERROR, function, toCString(what)); }

}  // namespace

int ParseFavoriteSettings(const CString& xml, UPropertyList& list) {
  static const WCHAR kName[] = u"ParseFavoriteSettings";
  try {
    pt::ptree tree;
    ReadXml(toStdString(xml), tree);
    const pt::ptree& object = FirstChild(FirstChild(tree, "favorite"), "object");
    std::map<std::string, std::string> settings;
    for (const auto& child : object) {
      // Attributes and comments of object are no settings.
      if (child.first == "<xmlattr>" || child.first == "<xmlcomment>") continue;
      settings[child.first] = child.second.data();
    }
    std::vector<std::pair<CString, CString>> converted;
    converted.reserve(settings.size());
    for (const auto& item : settings) converted.emplace_back(toCString(item.first), toCString(item.second));
    for (const auto& item : converted) list.setProperty(item.first, item.second);
    return 0;
  } catch (const pt::ptree_error& e) {
    LogFailure(kName, e.what());
  } catch (const UException& e) {
    U_LOG(U_LOG_ERROR, kName, e.getMessage());
  }
  return 1;
}

int ParseFavorite(const char* bytes, size_t length, UPropertyList& list) {
  static const WCHAR kName[] = u"ParseFavorite";
  try {
    pt::ptree tree;
    ReadXml(std::string(bytes ? bytes : "", bytes ? length : 0), tree);
    std::vector<std::pair<CString, CString>> favorites;
    for (const auto& favorite : FirstChild(tree, "favorites")) {
      if (favorite.first != "favorite") continue;
      std::string name, params;
      for (const auto& field : favorite.second) {
        if (field.first == "name") name = field.second.data();
        else if (field.first == "params") params = field.second.data();
      }
      favorites.emplace_back(toCString(name), toCString(params));
    }
    CString key;
    for (size_t i = 0; i < favorites.size(); ++i) {
      key.Format(u"favName%d", static_cast<int>(i));
      list.setProperty(key, favorites[i].first);
      key.Format(u"favParams%d", static_cast<int>(i));
      list.setProperty(key, favorites[i].second);
    }
    list.setProperty(u"favCount", static_cast<int>(favorites.size()));
    return 0;
  } catch (const pt::ptree_error& e) {
    LogFailure(kName, e.what());
  } catch (const UException& e) {
    U_LOG(U_LOG_ERROR, kName, e.getMessage());
  }
  return 1;
}

UPropertyList NormalizeConnectionParams(const UPropertyList& settings) {
  UPropertyList out;
  for (int i = 0; i < settings.getCount(); ++i) {
    const UHashTableItem* item = settings.getItem(i);
    CString name = item->m_key;
    const int length = name.GetLength();
    if (length >= 2 && name[length - 2] == u'_' && name[length - 1] == u'0')
      name = name.Left(length - 2);
    else if (length >= 1 && name[length - 1] == u'0')
      name = name.Left(length - 1);
    if (name == u"GzipDeflate" && item->m_value.CompareNoCase(u"yes") == 0) {
      out.setProperty(u"NegotiateGZIPCompression", u"Negotiate");
      continue;
    }
    if (name == u"hdlc_framing") {
      out.setProperty(u"fastpppmode", item->m_value.CompareNoCase(u"no") == 0 ? u"1" : u"0");
      continue;
    }
    CString value = item->m_value;
    value.Replace(u',', u' ');
    value.Replace(u';', u' ');
    out.setProperty(name, value);
  }
  if (!out.findItem(u"IPv4")) out.addItem(u"IPv4", u"1");
  if (!out.findItem(u"IPv6")) out.addItem(u"IPv6", u"0");
  return out;
}
