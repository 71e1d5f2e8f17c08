// Reading the Date headers of one 50-row message list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mail/mime/date.hpp"

namespace {

// Seven layouts cycle by i % 7 over 50 rows, so each appears seven or eight times. Rows 0 and 49
// both get the first one. The mix covers missing weekday, missing zone and a trailing zone
// comment.
std::vector<std::string> list_of_dates() {
    const std::vector<std::string> kinds = {
        "Mon, 01 Jan 2024 09:30:00 +0900",
        "Tue, 14 May 2024 17:02:11 -0700",
        "3 Jun 2024 08:15:42 +0000",
        "Wed, 05 Jun 2024 23:59:59 +0900 (KST)",
        "Thu, 06 Jun 2024 12:00:00 +0000 (UTC)",
        "Fri, 07 Jun 2024 06:45:10",
        "Sat, 08 Jun 2024 10:10:10 +0200",
    };
    std::vector<std::string> out;
    for (int i = 0; i < 50; ++i) out.push_back(kinds[i % kinds.size()]);
    return out;
}

void BM_ParseFiftyDates(benchmark::State& state) {
    const std::vector<std::string> dates = list_of_dates();
    for (auto _ : state) {
        for (const std::string& d : dates) {
            benchmark::DoNotOptimize(velmorind::mail::parse_date(d));
        }
    }
    // One item is one header, so 50 are counted per iteration and items/s reads as dates parsed
    // per second.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(dates.size()));
}
BENCHMARK(BM_ParseFiftyDates);

}  // namespace

BENCHMARK_MAIN();
