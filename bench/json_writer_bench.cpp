// Throughput of json::appendString on 64 MiB texts, against a plain copy of
// the same bytes measured in the same run. Most cases reuse one output
// string, so their figures leave out allocation and page faults; the two
// "FreshOutput" cases include them, as a response does.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "json_writer.h"

namespace {

constexpr size_t kTextSize = 64 << 20;

// English-like words and punctuation, with an accented letter in about one
// word of forty and no byte that needs escaping.
const std::string& proseText() {
  static const std::string text = [] {
    const char* words[] = {"the", "quick", "brown", "fox",     "jumps", "over",   "lazy",
                           "dog", "app",   "store", "version", "build", "review", "status",
                           "and", "of",    "to",    "in",      "is",    "for",    "with"};
    const char* accented[] = {"caf\xc3\xa9", "na\xc3\xafve",
                              "\xc3\xbc"
                              "ber",
                              "se\xc3\xb1or"};
    std::mt19937 random(1);
    std::string out;
    out.reserve(kTextSize + 16);
    while (out.size() < kTextSize) {
      const auto pick = random();
      out += pick % 40 == 0 ? accented[pick % 4] : words[pick % std::size(words)];
      out += pick % 11 == 0 ? ". " : pick % 7 == 0 ? ", " : " ";
    }
    out.resize(kTextSize);
    while ((static_cast<unsigned char>(out.back()) & 0xC0) == 0x80 ||
           static_cast<unsigned char>(out.back()) >= 0xC0) {
      out.back() = ' ';
    }
    return out;
  }();
  return text;
}

// An API response body: JSON text, so a quote every few bytes.
const std::string& jsonBodyText() {
  static const std::string text = [] {
    std::string out;
    out.reserve(kTextSize + 256);
    for (int i = 0; out.size() < kTextSize; ++i) {
      out += R"({"type":"apps","id":")" + std::to_string(1000000 + i) +
             R"(","attributes":{"name":"Example App","bundleId":"com.example.app)" +
             std::to_string(i) + R"(","sku":"SKU)" + std::to_string(i) +
             R"(","primaryLocale":"en-US"}},)";
    }
    out.resize(kTextSize);
    return out;
  }();
  return text;
}

// Nothing but characters that must be escaped: quotes, backslashes,
// newlines, other control characters and U+2028.
const std::string& escapeText() {
  static const std::string text = [] {
    const std::string pieces[] = {"\"",   "\\",          "\n", "\t", std::string(1, '\x01'),
                                  "\x1f", "\xe2\x80\xa8"};
    std::mt19937 random(2);
    std::string out;
    out.reserve(kTextSize + 8);
    while (out.size() < kTextSize) out += pieces[random() % std::size(pieces)];
    out.resize(kTextSize);
    while ((static_cast<unsigned char>(out.back()) & 0x80) != 0) out.back() = '"';
    return out;
  }();
  return text;
}

void BM_CopyBaseline(benchmark::State& state) {
  const std::string& text = proseText();
  std::string out = text;
  for (auto _ : state) {
    out.clear();
    out.append(text);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void runAppendString(benchmark::State& state, const std::string& text, bool escapeHTML) {
  // One untimed call sizes the output, so that page faults of fresh memory
  // (costly on virtual machines) stay out of the loop.
  std::string out;
  support::json::appendString(out, text, escapeHTML);
  for (auto _ : state) {
    out.clear();
    support::json::appendString(out, text, escapeHTML);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["out/in"] = static_cast<double>(out.size()) / static_cast<double>(text.size());
}

void BM_AppendString_Prose(benchmark::State& state) { runAppendString(state, proseText(), false); }
void BM_AppendString_ProseHTML(benchmark::State& state) {
  runAppendString(state, proseText(), true);
}
void BM_AppendString_JSONBody(benchmark::State& state) {
  runAppendString(state, jsonBodyText(), false);
}
void BM_AppendString_AllEscapes(benchmark::State& state) {
  runAppendString(state, escapeText(), false);
}

// The first call of appendString into an empty string: what a response
// pays, allocation included, and how much the output holds at the end.
void BM_AppendString_ProseFreshOutput(benchmark::State& state) {
  const std::string& text = proseText();
  double capacityRatio = 0;
  for (auto _ : state) {
    std::string out;
    support::json::appendString(out, text, false);
    benchmark::DoNotOptimize(out.data());
    capacityRatio = static_cast<double>(out.capacity()) / static_cast<double>(text.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["capacity/in"] = capacityRatio;
}

void BM_CopyBaselineFreshOutput(benchmark::State& state) {
  const std::string& text = proseText();
  for (auto _ : state) {
    std::string out;
    out.append(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendString_Prose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendString_ProseHTML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendString_JSONBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendString_AllEscapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyBaselineFreshOutput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendString_ProseFreshOutput)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
