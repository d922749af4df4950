// Control-message costs: the TLV form of a route-information message with many scopes, and
// the short XER text of many statistics-shaped records, each beside a plain baseline of the
// same size (a memcpy of the bytes; the same text built line by line with snprintf).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lithweave/messages.h"
#include "lithweave/tlv_decoder.h"
#include "lithweave/tlv_encoder.h"
#include "lithweave/xer_encoder.h"
#include "page_faults.h"

namespace {

// Scopes with a DNS and a layer-4 filter each; without filters the decoder's own share of the
// decoding time shows, as the filters' syntax checks take the most of it.
UAutoRefPtr<URouteInfoMsg> routeInfo(int scopes, bool filters = true) {
  UAutoRefPtr<URouteInfoMsg> msg(new URouteInfoMsg());
  for (int i = 0; i < scopes; ++i) {
    UAutoRefPtr<USplitTunnelScope> s(new USplitTunnelScope());
    CString dns, tcp;
    dns.Format(u"*.dept%d.corp.example:53,5353", i);
    tcp.Format(u"10.%d.%d.0/255.255.255.0:80,443,8000-8080", (i >> 8) & 255, i & 255);
    if (filters) {
      s->dnsSplitIncludeFilter.m_value = dns;
      s->tcpSplitIncludeFilter.m_value = tcp;
    }
    // Every scope gets the same two codec entries whether or not filters are set, so the two
    // decode cases differ only in the filter text.
    s->codecs.lzoCodec = new UDataNULL();
    s->codecs.bzip2Codec = new UDataNULL();
    msg->add(s);
  }
  return msg;
}

void BM_RouteInfoEncode(benchmark::State& state) {
  UAutoRefPtr<URouteInfoMsg> msg = routeInfo(static_cast<int>(state.range(0)));
  UDataTLVEncoder encoder;
  for (auto _ : state) {
    // Reset before each visit so each iteration times one whole encoding, and the length read
    // after the loop is that of the last encoding.
    encoder.reset();
    msg->acceptVisitor(&encoder);
    benchmark::DoNotOptimize(encoder.getData());
  }
  state.SetBytesProcessed(state.iterations() * encoder.getLength());
  // "bytes" is one message's wire size, which the decode and copy benchmarks also work on.
  state.counters["bytes"] = encoder.getLength();
}
BENCHMARK(BM_RouteInfoEncode)->Arg(1000);

// The stream arrives in reads of 16 KiB, as a channel hands it over.
void BM_RouteInfoDecode(benchmark::State& state) {
  // The second argument picks the filters: {1000, 1} decodes scopes with both filters, {1000, 0}
  // decodes them without.
  UAutoRefPtr<URouteInfoMsg> msg = routeInfo(static_cast<int>(state.range(0)), state.range(1) != 0);
  UDataTLVEncoder encoder;
  msg->acceptVisitor(&encoder);
  // The wire bytes are encoded once, outside the timed loop, and every iteration decodes the same
  // bytes.
  const std::vector<BYTE> wire(encoder.getData(), encoder.getData() + encoder.getLength());
  UDataTLVDecoder decoder;
  ULithweaveMsg context;
  for (auto _ : state) {
    for (size_t at = 0; at < wire.size(); at += 16384) {
      // The last chunk takes what is left; for example 40,000 bytes go in as 16,384, 16,384 and
      // 7,232.
      const size_t n = wire.size() - at < 16384 ? wire.size() - at : 16384;
      UAutoRefPtr<UXBuf> input(new UXBuf(wire.data() + at, static_cast<LONG>(n)));
      decoder._processUXBuf(input, &context);
    }
    // A pass should leave exactly one decoded element. Removing the elements lets the next pass
    // check for one again rather than count the earlier ones.
    if (decoder.getElements().GetSize() != 1) state.SkipWithError("not decoded");
    decoder.getElements().RemoveAll();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_RouteInfoDecode)->Args({1000, 1})->Args({1000, 0});

void BM_RouteInfoCopyBaseline(benchmark::State& state) {
  UAutoRefPtr<URouteInfoMsg> msg = routeInfo(static_cast<int>(state.range(0)));
  UDataTLVEncoder encoder;
  msg->acceptVisitor(&encoder);
  // The buffer is sized to the encoded length, so the copy moves exactly the bytes the decoder is
  // given.
  std::vector<BYTE> out(encoder.getLength());
  for (auto _ : state) {
    std::memcpy(out.data(), encoder.getData(), out.size());
    benchmark::DoNotOptimize(out.data());
    // ClobberMemory makes the copied bytes count as used, so the memcpy cannot be dropped from the
    // loop.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_RouteInfoCopyBaseline)->Arg(1000);

// Shaped like a traffic-counter record: eight 64-bit and eight 32-bit counters.
class UCounters : public UDataSequence {
 public:
  UCounters() : UDataSequence(1, 1, u"UCounters") {}
  UDataUINT64 b1, b2, b3, b4, b5, b6, b7, b8;
  UDataUINT32 c1, c2, c3, c4, c5, c6, c7, c8;

 protected:
  // The member table is a function-level static, built on the first call and shared by every
  // record. Its tags 1 to 16 alternate 64-bit and 32-bit fields, the order the baseline's name
  // list follows.
  const UDataMemberMap& getMemberMap() const override {
    static const UDataMember members[] = {
        UDataMandatory<&UCounters::b1>(u"ingress_in", 1),    UDataMandatory<&UCounters::c1>(u"ingress_in_count", 2),
        UDataMandatory<&UCounters::b2>(u"ingress_in_buffer", 3),
        UDataMandatory<&UCounters::c2>(u"ingress_in_packets", 4),
        UDataMandatory<&UCounters::b3>(u"ingress_out", 5),   UDataMandatory<&UCounters::c3>(u"ingress_out_count", 6),
        UDataMandatory<&UCounters::b4>(u"ingress_out_buffer", 7),
        UDataMandatory<&UCounters::c4>(u"ingress_out_packets", 8),
        UDataMandatory<&UCounters::b5>(u"egress_in", 9),     UDataMandatory<&UCounters::c5>(u"egress_in_count", 10),
        UDataMandatory<&UCounters::b6>(u"egress_in_buffer", 11),
        UDataMandatory<&UCounters::c6>(u"egress_in_packets", 12),
        UDataMandatory<&UCounters::b7>(u"egress_out", 13),   UDataMandatory<&UCounters::c7>(u"egress_out_count", 14),
        UDataMandatory<&UCounters::b8>(u"egress_out_buffer", 15),
        UDataMandatory<&UCounters::c8>(u"egress_out_packets", 16),
    };
    static const UDataMemberMap map(members);
    return map;
  }
};

UAutoRefPtr<UDataSetImpl<UCounters>> counters(int records) {
  UAutoRefPtr<UDataSetImpl<UCounters>> set(new UDataSetImpl<UCounters>());
  for (int i = 0; i < records; ++i) {
    UAutoRefPtr<UCounters> r(new UCounters());
    // Only b1, c1 and b8 vary per record, and the other counters keep their defaults; for i = 3
    // they are 1234567890126, 21 and 3145728 (3 << 20).
    r->b1.m_value = 1234567890123ull + static_cast<ULONGLONG>(i);
    r->c1.m_value = static_cast<DWORD>(i) * 7u;
    r->b8.m_value = static_cast<ULONGLONG>(i) << 20;
    set->add(r);
  }
  return set;
}

void BM_XERShortForm(benchmark::State& state) {
  UAutoRefPtr<UDataSetImpl<UCounters>> set = counters(static_cast<int>(state.range(0)));
  int length = 0;
  // Faults are counted from before the loop to after it and handed to reportFaults, so the figure
  // covers every iteration's allocations.
  const long faults = minorFaults();
  for (auto _ : state) {
    // A new encoder each iteration puts its setup and the text's growth from empty in the timed
    // cost, as the baseline's fresh std::string does.
    UDataXEREncoder encoder;
    encoder.setShortForm(true);
    set->acceptVisitor(&encoder);
    length = encoder.getText().GetLength();
    benchmark::DoNotOptimize(length);
  }
  reportFaults(state, faults);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["chars"] = length;
  // With Complexity(oN) the time is fitted against the record count over the 1,000, 10,000 and
  // 50,000 runs.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_XERShortForm)->Arg(1000)->Arg(10000)->Arg(50000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// The same text, written line by line into one std::string with snprintf.
void BM_XERSnprintfBaseline(benchmark::State& state) {
  UAutoRefPtr<UDataSetImpl<UCounters>> set = counters(static_cast<int>(state.range(0)));
  // The names follow the member table's tag order, so each line pairs the same name and value as
  // the XER text.
  static const char* const names[] = {"ingress_in",          "ingress_in_count",   "ingress_in_buffer",
                                      "ingress_in_packets",  "ingress_out",        "ingress_out_count",
                                      "ingress_out_buffer",  "ingress_out_packets", "egress_in",
                                      "egress_in_count",     "egress_in_buffer",   "egress_in_packets",
                                      "egress_out",          "egress_out_count",   "egress_out_buffer",
                                      "egress_out_packets"};
  size_t length = 0;
  const long faults = minorFaults();
  for (auto _ : state) {
    std::string out;
    char line[256];
    out += "<sequence>\n";
    for (int i = 0; i < set->getCount(); ++i) {
      const UCounters& r = *set->getAt(i);
      out += "    <UCounters>\n";
      // Widening the 32-bit counters to unsigned long long lets one %llu format serve all sixteen
      // values.
      const unsigned long long values[] = {r.b1.m_value, r.c1.m_value, r.b2.m_value, r.c2.m_value,
                                           r.b3.m_value, r.c3.m_value, r.b4.m_value, r.c4.m_value,
                                           r.b5.m_value, r.c5.m_value, r.b6.m_value, r.c6.m_value,
                                           r.b7.m_value, r.c7.m_value, r.b8.m_value, r.c8.m_value};
      for (int m = 0; m < 16; ++m) {
        // The longest name has 19 characters and a value at most 20 digits, so a line stays near
        // 72 characters and n never exceeds the 256-byte buffer.
        const int n = std::snprintf(line, sizeof line, "        <%s>%llu</%s>\n", names[m], values[m], names[m]);
        out.append(line, static_cast<size_t>(n));
      }
      out += "    </UCounters>\n";
    }
    out += "</sequence>\n";
    length = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  reportFaults(state, faults);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["chars"] = static_cast<double>(length);
}
// The baseline runs only at 10,000 records, one of the XER benchmark's sizes, for a direct
// comparison.
BENCHMARK(BM_XERSnprintfBaseline)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
