// The Prometheus page of a site (north::metrics_text) against the copy of
// the site's state each scrape takes first: sites of 1 and 16 devices, each
// with the largest record (two AC inputs, forty modules with their four
// user-defined values, two DC units with full value groups) and a few
// active alarms.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "north/metrics/metrics_text.h"
#include "record/norv_538_data.h"
#include "site/state/site_state.h"

namespace {

std::array<unsigned char, kNorvRecordSize> full_record() {
  norv_538_Data_t r{};
  r.acDist.channel_count = 2;
  for (auto& ch : r.acChannel) {
    ch.a.set(230.1f);
    ch.b.set(229.8f);
    ch.c.set(230.4f);
    ch.f.set(50.0f);
  }
  for (auto& t : r.acDist.tail) t.set(12.25f);
  r.rc_common.set(53.5f);
  r.rc_channel_count = 40;
  for (auto& m : r.rcChannel) {
    m.value.set(8.2f);
    m.p41_41_count = 4;
    for (auto& u : m.p41_41) u.set(1.5f);
  }
  for (norv_dc_t* d : {&r.dcDist, &r.dcDist2}) {
    d->dc_v.set(53.5f);
    d->dc_i.set(45.6f);
    d->m_count = 3;
    for (auto& v : d->m) v.set(1.2f);
    d->n_count = 6;
    for (auto& v : d->n) v.set(15.2f);
    d->p_count = 5;
    for (auto& v : d->p) v.set(25.0f);
  }
  std::array<unsigned char, kNorvRecordSize> img{};
  std::memcpy(img.data(), static_cast<const void*>(&r), img.size());
  return img;
}

std::vector<site::DeviceView> devices(int n) {
  std::vector<site::DeviceView> out;
  const auto rec = full_record();
  for (int i = 0; i < n; ++i) {
    site::DeviceView d;
    d.name = "unit" + std::to_string(i + 1);
    d.line = "bus";
    d.address = i + 1;
    d.device_type = "norv_538";
    d.has_record = true;
    d.record = rec;
    d.record_time = norv::WallClock::now();
    d.health.state = site::HealthState::Answering;
    for (unsigned k = 0; k < 3; ++k) {
      site::ActiveAlarm a;
      a.key = "norvRC_" + std::to_string(k);
      a.signal_id = "419430501";
      a.number = 15 + k;
      a.level = 3;
      d.alarms.push_back(a);
    }
    out.push_back(d);
  }
  return out;
}

void BM_SnapshotCopy(benchmark::State& state) {
  site::SiteState s;
  s.reset("bench", 15, devices(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(s.snapshot());
}

void BM_MetricsPage(benchmark::State& state) {
  site::SiteState s;
  s.reset("bench", 15, devices(static_cast<int>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = north::metrics_text(s.snapshot());
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_SnapshotCopy)->Arg(1)->Arg(16);
BENCHMARK(BM_MetricsPage)->Arg(1)->Arg(16);

}  // namespace
