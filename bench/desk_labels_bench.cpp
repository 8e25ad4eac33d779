// What labelling a Stream Deck costs at the start of a run: drawing every
// key's label and turning it into the key picture the device takes.
#include <benchmark/benchmark.h>

#include "key_label.hpp"
#include "streamdeck.hpp"

namespace sd = kiosk_input::streamdeck;

namespace {

// All 32 keys of an Xl: draw, resize, turn, JPEG.
void BM_xl_all_labels(benchmark::State& state) {
    for (auto _ : state) {
        for (std::uint8_t key = 0; key < 32; ++key) {
            auto bytes = sd::convert_key_image(sd::Model::Xl, kiosk_input::render_key_label(key));
            benchmark::DoNotOptimize(bytes);
        }
    }
    state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_xl_all_labels)->Unit(benchmark::kMillisecond);

// The two halves of the above, per label.
void BM_render_label(benchmark::State& state) {
    std::uint8_t key = 0;
    for (auto _ : state) benchmark::DoNotOptimize(kiosk_input::render_key_label(key++ % 32));
}
BENCHMARK(BM_render_label)->Unit(benchmark::kMicrosecond);

void BM_xl_convert(benchmark::State& state) {
    const auto label = kiosk_input::render_key_label(31);
    for (auto _ : state) benchmark::DoNotOptimize(sd::convert_key_image(sd::Model::Xl, label));
}
BENCHMARK(BM_xl_convert)->Unit(benchmark::kMicrosecond);

void BM_original_convert(benchmark::State& state) {
    const auto label = kiosk_input::render_key_label(14);
    for (auto _ : state) benchmark::DoNotOptimize(sd::convert_key_image(sd::Model::Original, label));
}
BENCHMARK(BM_original_convert)->Unit(benchmark::kMicrosecond);

}  // namespace
