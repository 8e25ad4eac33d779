// What the Stream Deck task costs while no Stream Deck is attached: a run
// that finds nothing every second, for one minute, measured as the
// process's CPU time (user + system).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "desk_task.hpp"

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_desk_task_idle_minute(benchmark::State& state) {
    constexpr auto MINUTE = std::chrono::seconds(60);
    for (auto _ : state) {
        kiosk_runtime::Runtime runtime;
        auto [sender, receiver] = kiosk_runtime::make_channel<kiosk_input::InputEvent>(kiosk_input::INPUT_CHANNEL_CAPACITY);
        const double before = cpu_seconds();
        auto task = kiosk_input::spawn_desk_task(std::move(sender));
        std::this_thread::sleep_for(MINUTE);
        const double used = cpu_seconds() - before;
        task.abort();
        state.counters["cpu_ms_per_idle_minute"] = used * 1000.0;
        state.counters["cpu_percent"] = used / 60.0 * 100.0;
    }
}
BENCHMARK(BM_desk_task_idle_minute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
