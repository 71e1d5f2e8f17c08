// Throughput of the JSON text of a message with one large attachment (bytes as numbers).
// Prints MB/s of attachment bytes; run: bench_json_attachment [--benchmark_filter=...]
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "mail/records.hpp"

namespace {

using velmorind::mail::Attachment;
using velmorind::mail::MailDetail;

// The fixed seed 42 gives the same attachment on every run, so sizes and timings compare across
// runs. Bytes span all 256 values.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    std::mt19937 gen(42);
    std::uniform_int_distribution<int> dist(0, 255);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(dist(gen));
    return bytes;
}

void BM_MailDetailWithAttachment(benchmark::State& state) {
    // The argument is in MiB: the shift by 20 turns Arg(1) into 1,048,576 bytes and Arg(20) into
    // 20,971,520.
    const auto size = static_cast<std::size_t>(state.range(0)) << 20;
    MailDetail detail;
    detail.uid = 1;
    detail.subject = "첨부 파일";
    detail.folder = "INBOX";
    detail.body_text = "see attachment";
    detail.attachments.push_back(Attachment{"big.bin", "application/octet-stream", size,
                                            random_bytes(size)});
    std::size_t out_size = 0;
    // The detail is built once before the loop, so only to_json is timed. DoNotOptimize on the
    // output keeps the unused string from being dropped.
    for (auto _ : state) {
        std::string json = detail.to_json();
        out_size = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    // Only attachment bytes are counted, not JSON text, so MB/s is attachment throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    // Reports the last output size in MiB, showing how much the text outgrows the attachment.
    state.counters["json_MB"] = static_cast<double>(out_size) / (1 << 20);
}
BENCHMARK(BM_MailDetailWithAttachment)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
