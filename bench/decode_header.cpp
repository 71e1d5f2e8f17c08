// Decoding the subjects and sender names of one 50-row message list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mail/mime/encoded_words.hpp"

namespace {

// Builds one 50-row list by cycling through seven header kinds: a plain ASCII line, and encoded
// words in several charsets, with B and Q encodings, one folded across two encoded words and one
// followed by plain text.
std::vector<std::string> list_of_subjects() {
    const std::vector<std::string> kinds = {
        "Re: weekly status report for the platform team",
        "=?UTF-8?B?7JWI64WV7ZWY7IS47JqULCDtmozsnZgg7J287KCVIOyViOuCtOuTnOumveuLiOuLpA==?=",
        "=?UTF-8?B?7JWI64WV7ZWY7IS47JqU?=\r\n =?UTF-8?B?LCDtmozsnZgg7J287KCV?=",
        "=?EUC-KR?B?vsiz58fPvLy/5CwgyLjA5yDAz8Gkwfa/5A==?=",
        "=?ks_c_5601-1987?Q?=BE=C8=B3=E7_=C7=CF=BC=BC=BF=E4?= [notice]",
        "=?ISO-8859-1?Q?R=E9union_d'=E9quipe?=",
        "=?utf-8?q?Invoice_=E2=84=96_2024-117?=",
    };
    std::vector<std::string> out;
    // With seven kinds and 50 rows (7 × 7 + 1), the first kind appears 8 times and each other kind
    // 7 times.
    for (int i = 0; i < 50; ++i) out.push_back(kinds[i % kinds.size()]);
    return out;
}

void BM_DecodeFiftySubjects(benchmark::State& state) {
    const std::vector<std::string> subjects = list_of_subjects();
    for (auto _ : state) {
        for (const std::string& s : subjects) {
            // DoNotOptimize keeps each decoded result alive so the call cannot be dropped as
            // unused.
            benchmark::DoNotOptimize(velmorind::mail::decode_mime_header(s));
        }
    }
    // Items are iterations × 50, so the reported rate counts single headers decoded.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(subjects.size()));
}
BENCHMARK(BM_DecodeFiftySubjects);

}  // namespace

BENCHMARK_MAIN();
