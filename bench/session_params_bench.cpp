// ParseFavoriteSettings on a 400 KB connection-parameter answer against a bare property-tree
// read of the same bytes (the reader alone: no UTF-16 text, no nesting pre-scan, no list).
// Two shapes of answer: a hundred settings with long values (route and DNS lists), and 4000
// short ones. (A program of its own: the platform's socket names and libcurl's system headers,
// which gateway_bench.cpp uses, do not meet in one file.)
#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <sstream>
#include <string>

#include "base/m_strings.h"
#include "gateway/session_params.h"

namespace {

constexpr size_t kAnswerBytes = 400 * 1024;

std::string Answer(int settings) {
  std::string object;
  const size_t each = kAnswerBytes / static_cast<size_t>(settings);
  for (int i = 0; i < settings; ++i) {
    const std::string name = "Setting" + std::to_string(i) + (i % 3 == 0 ? "_0" : "");
    std::string value;
    for (int n = 0; value.size() + 20 < each; ++n) value += "10." + std::to_string(n % 250) + ".0.0/16,";
    object += "<" + name + ">" + value + "</" + name + ">";
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><favorite><object>" + object + "</object></favorite>";
}

void ParseFavoriteSettingsBench(benchmark::State& state) {
  const std::string answer = Answer(static_cast<int>(state.range(0)));
  const CString wide = toCString(answer);
  for (auto _ : state) {
    UPropertyList list;
    benchmark::DoNotOptimize(ParseFavoriteSettings(wide, list));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}

void BarePropertyTreeRead(benchmark::State& state) {
  const std::string answer = Answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::istringstream in(answer);
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
    benchmark::DoNotOptimize(tree.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}

}  // namespace

BENCHMARK(ParseFavoriteSettingsBench)->Arg(100)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BarePropertyTreeRead)->Arg(100)->Arg(4000)->Unit(benchmark::kMillisecond);
