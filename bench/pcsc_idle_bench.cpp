// What the NFC reader task costs while nothing happens, measured as the
// process's CPU time (user + system) over one minute:
// - a contactless reader attached and no card on it (the run waits inside
//   pcscd);
// - pcscd running without any reader (a run fails and restarts every
//   second);
// - pcscd not running at all (the same, failing at the first call).
// pcscd is private to this process, as in the peer tests; its own CPU time
// is not counted.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "pcscd_peer.hpp"
#include "pcsc_task.hpp"

namespace {

constexpr auto MINUTE = std::chrono::seconds(60);

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

enum class Setup { EmptyReader, NoReader, NoPcscd };

void idle_minute(benchmark::State& state, Setup setup) {
    kiosk_test::private_pcscd_dir();
    for (auto _ : state) {
        std::vector<kiosk_test::Pcscd::Reader> readers;
        if (setup == Setup::EmptyReader) readers.push_back({"Virtual Contactless Reader", kiosk_test::free_port_pair()});
        kiosk_test::Pcscd pcscd(readers, setup != Setup::NoPcscd);
        {
            kiosk_runtime::Runtime runtime;
            auto [sender, receiver] =
                kiosk_runtime::make_channel<kiosk_input::InputEvent>(kiosk_input::INPUT_CHANNEL_CAPACITY);
            auto task = kiosk_input::spawn_pcsc_task(std::move(sender));
            std::this_thread::sleep_for(std::chrono::seconds(2));  // past start-up
            const double before = cpu_seconds();
            std::this_thread::sleep_for(MINUTE);
            const double used = cpu_seconds() - before;
            state.counters["cpu_ms_per_idle_minute"] = used * 1000.0;
            state.counters["cpu_percent"] = used / 60.0 * 100.0;
            task.abort();
            // A run waiting inside pcscd ends only when pcscd goes.
            pcscd.stop();
        }
    }
}

BENCHMARK_CAPTURE(idle_minute, empty_reader, Setup::EmptyReader)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(idle_minute, no_reader, Setup::NoReader)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(idle_minute, no_pcscd, Setup::NoPcscd)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
