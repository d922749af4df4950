/*
 * Turns the gateway's XML answers into property lists. The text becomes UTF-8, passes a nesting
 * bound, and is read by Boost.PropertyTree with whitespace trimmed; every value is converted back
 * before anything is written. ListWriter then sets the values, replacing any existing item whose
 * name matches ignoring ASCII case. Reader errors (a missing element, nesting too deep) and
 * UException are logged under the function's name and give 1, with the list left as it was; 0
 * means every value was written. NormalizeConnectionParams rewrites one list into a new one.
 */
#include "gateway/session_params.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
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
  // Derived from ptree_error so that the parse-error handlers log it like a reader failure. The
  // message names the bound.
  TooDeep() : pt::ptree_error("elements nest deeper than 64 levels") {}
};

// The XML text read with whitespace trimming, after the nesting check.
void ReadXml(const std::string& text, pt::ptree& tree) {
  // Checked before reading, because the reader recurses once per level.
  if (!XmlNestingWithin(text.data(), text.size(), kMaxGatewayXmlDepth)) throw TooDeep();
  std::istringstream in(text);
  pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
}

// The first child of that name, in document order.
pt::ptree& FirstChild(pt::ptree& tree, const char* name) {
  // Searches direct children only. A missing name throws ptree_bad_path, a ptree_error, so the
  // callers return 1.
  for (auto& child : tree)
    if (child.first == name) return child.second;
  throw pt::ptree_bad_path(std::string("No such node (") + name + ")", pt::ptree::path_type(name));
}

// Answers are ASCII as a rule: those take a plain copy each way; any other text goes through the
// UTF-8 conversions of the base library.
std::string Utf8Of(const CString& text) {
  const LPCWSTR units = text;
  const size_t length = static_cast<size_t>(text.GetLength());
  WCHAR high = 0;
  // ORs every unit together. Any unit at or above 0x80 sends the whole text through toStdString,
  // while "abc" is copied unit by unit.
  for (size_t i = 0; i < length; ++i) high |= units[i];
  if (high >= 0x80) return toStdString(text);
  std::string out(length, '\0');
  char* bytes = &out[0];
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(units[i]);
  return out;
}

CString TextOf(const std::string& utf8) {
  unsigned char high = 0;
  // The same test on bytes: only pure ASCII takes the widening copy.
  for (const char c : utf8) high |= static_cast<unsigned char>(c);
  if (high >= 0x80) return toCString(utf8);
  CString out;
  const int length = static_cast<int>(utf8.size());
  LPWSTR units = out.GetBuffer(length);
  const char* bytes = utf8.data();
  for (int i = 0; i < length; ++i) units[i] = static_cast<WCHAR>(bytes[i]);
  out.ReleaseBuffer(length);
  return out;
}

// Replace-or-append by name ignoring case (A to Z), as UPropertyList::setProperty does, with an
// index of the names instead of a search of the list per name.
class ListWriter {
 public:
  // The index keeps the first item of each folded name, since emplace ignores later duplicates.
  explicit ListWriter(UPropertyList& list) : list_(list) {
    for (int i = 0; i < list.getCount(); ++i) index_.emplace(Fold(list.getItem(i)->m_key), list.getItem(i));
  }
  void Set(const CString& name, const CString& value) {
    auto found = index_.find(Fold(name));
    if (found != index_.end()) {
      // An existing item's value is replaced in place and its name keeps its own case, so setting
      // "DNS" over "dns" leaves the name "dns".
      found->second->m_value = value;
      return;
    }
    list_.addItem(name, value);
    // New items are appended at the end and indexed at once, so a second Set of the same name
    // updates them.
    index_.emplace(Fold(name), list_.getItem(list_.getCount() - 1));
  }
  bool Has(LPCWSTR name) const { return index_.count(Fold(name)) != 0; }

 private:
  // Only A to Z are folded. A null name folds like an empty one.
  static std::u16string Fold(LPCWSTR name) {
    std::u16string out(name ? name : u"");
    for (char16_t& c : out)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return out;
  }

  UPropertyList& list_;
  std::unordered_map<std::u16string, UHashTableItem*> index_;  // the first item of each name
};

// Reader and conversion failures as the caller logs them.
void LogFailure(LPCWSTR function, const char* what) { U_LOG(U_LOG_ERROR, function, toCString(what)); }

}  // namespace

int ParseFavoriteSettings(const CString& xml, UPropertyList& list) {
  static const WCHAR kName[] = u"ParseFavoriteSettings";
  try {
    pt::ptree tree;
    ReadXml(Utf8Of(xml), tree);
    // Only the first favorite and its first object are read; a later object is ignored.
    pt::ptree& object = FirstChild(FirstChild(tree, "favorite"), "object");
    std::map<std::string, std::string> settings;
    for (auto& child : object) {
      // Attributes and comments of object are no settings.
      if (child.first == "<xmlattr>" || child.first == "<xmlcomment>") continue;
      // std::map orders names by UTF-8 bytes and lets a later element of a name replace an earlier
      // one. Only each element's own text is taken, not its children.
      settings[child.first] = std::move(child.second.data());
    }
    std::vector<std::pair<CString, CString>> converted;
    converted.reserve(settings.size());
    // Conversion finishes before the writer touches the list, so a failure here leaves the list
    // unchanged.
    for (const auto& item : settings) converted.emplace_back(TextOf(item.first), TextOf(item.second));
    ListWriter writer(list);
    for (const auto& item : converted) writer.Set(item.first, item.second);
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
    // Null bytes read as an empty text, which the reader refuses.
    ReadXml(std::string(bytes ? bytes : "", bytes ? length : 0), tree);
    std::vector<std::pair<CString, CString>> favorites;
    for (const auto& favorite : FirstChild(tree, "favorites")) {
      if (favorite.first != "favorite") continue;
      std::string name, params;
      for (const auto& field : favorite.second) {
        // Within one favorite, the last name and the last params win. A missing one gives an empty
        // value.
        if (field.first == "name") name = field.second.data();
        else if (field.first == "params") params = field.second.data();
      }
      favorites.emplace_back(TextOf(name), TextOf(params));
    }
    ListWriter writer(list);
    CString key;
    for (size_t i = 0; i < favorites.size(); ++i) {
      // Keys are numbered from 0 in document order: three favorites give favName0 to favName2,
      // favParams0 to favParams2, and favCount "3".
      key.Format(u"favName%d", static_cast<int>(i));
      writer.Set(key, favorites[i].first);
      key.Format(u"favParams%d", static_cast<int>(i));
      writer.Set(key, favorites[i].second);
    }
    key.Format(u"%d", static_cast<int>(favorites.size()));
    writer.Set(u"favCount", key);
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
  ListWriter writer(out);
  for (int i = 0; i < settings.getCount(); ++i) {
    const UHashTableItem* item = settings.getItem(i);
    CString name = item->m_key;
    const int length = name.GetLength();
    // "_0" is tested before "0", and only one suffix goes: "Route_0" gives "Route", "A_00" gives
    // "A_0", and "DNS0" gives "DNS".
    if (length >= 2 && name[length - 2] == u'_' && name[length - 1] == u'0')
      name = name.Left(length - 2);
    else if (length >= 1 && name[length - 1] == u'0')
      name = name.Left(length - 1);
    // The name is compared exactly and the value ignoring case. Any other GzipDeflate value falls
    // through as an ordinary setting.
    if (name == u"GzipDeflate" && item->m_value.CompareNoCase(u"yes") == 0) {
      writer.Set(u"NegotiateGZIPCompression", u"Negotiate");
      continue;
    }
    if (name == u"hdlc_framing") {
      // "no" in any case gives "1". Every other value, empty included, gives "0".
      writer.Set(u"fastpppmode", item->m_value.CompareNoCase(u"no") == 0 ? u"1" : u"0");
      continue;
    }
    CString value = item->m_value;
    value.Replace(u',', u' ');
    value.Replace(u';', u' ');
    writer.Set(name, value);
  }
  // The defaults are appended after every setting. A name found ignoring case, such as "ipv4",
  // suppresses its default.
  if (!writer.Has(u"IPv4")) out.addItem(u"IPv4", u"1");
  if (!writer.Has(u"IPv6")) out.addItem(u"IPv6", u"0");
  return out;
}
