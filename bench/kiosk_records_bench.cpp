// The kiosk application's biggest records: a 1 MiB routine list as the IoT service sends it and
// a 1 MiB device list as the screen hands it over, each read into its records and written back,
// beside nlohmann-json parsing and dumping the same bytes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hv/bench/side_by_side.hpp"
#include "hv/json/codec.hpp"
#include "hv/kiosk/records/devices.hpp"
#include "hv/kiosk/records/routine_wire.hpp"

namespace {

namespace json = hv::json;
namespace kiosk = hv::kiosk;

// Times a full round trip, text to records and back to text, for a routine list and a device list,
// each against nlohmann parsing and dumping the same text. A list is generated on first use, to
// just over 1 MiB, and kept in a static string that both sides read. The check passed by main runs
// both round trips once, and the ratio of 1.0 lets neither take longer than its nlohmann partner.
constexpr std::size_t target_bytes = 1 << 20;

std::string make_routines() {
    std::string out = "[";
    // The size is tested before an element is added, so the text passes 1,048,576 bytes by at most
    // one element, its comma and the closing bracket.
    for (int i = 0; out.size() < target_bytes; ++i) {
        if (i) out += ',';
        const std::string n = std::to_string(i);
        // The three actions differ in shape: a device with flat settings, a delay with no device,
        // and a device whose state nests a color object. Members that do not apply are null, so
        // the reader meets them both empty and filled.
        out += R"({"id":"routine-)" + n + R"(","name":"외출 모드 )" + n +
               R"(","placeId":"place-101","isManual":true,"isActive":true,"isFavorite":false,"favoriteOrder":)" + n +
               R"(,"actions":[{"id":"a-)" + n +
               R"(-1","type":"DEVICE","deviceId":"ac-1","order":1,"config":{"state":{"switch":"on","mode":"COOL",)"
               R"("temperature":24,"fan":"HIGH"},"delay":null,"routineId":null}},{"id":"a-)" +
               n +
               R"(-2","type":"DELAY","deviceId":null,"order":2,"config":{"state":null,"delay":{"seconds":30},)"
               R"("routineId":null}},{"id":"a-)" +
               n +
               R"(-3","type":"DEVICE","deviceId":"light-2","order":3,"config":{"state":{"switch":"on",)"
               R"("color":{"brightness":80,"temperature":4000}},"delay":null,"routineId":null}}]})";
    }
    return out + "]";
}

std::string make_devices() {
    std::string out = "[";
    for (int i = 0; out.size() < target_bytes; ++i) {
        if (i) out += ',';
        const std::string n = std::to_string(i);
        // The three controls cover different cases: a toggle with null limits, a range with
        // limits, unit and named ends but no values, and an enum with four values.
        out +=
            R"({"id":"device-)" + n + R"(","name":"거실 에어컨 )" + n +
            R"(","category":"에어컨","state":"켜짐, 냉방 24도","readings":"실내 26.5도, 습도 55%","controls":[)"
            R"({"key":"switch","label":"전원","ui":"toggle","values":["on","off"],"min":null,"max":null,)"
            R"("unit":null,"ends":null},{"key":"temperature","label":"희망 온도","ui":"range","values":[],)"
            R"("min":18.0,"max":30.0,"unit":"도","ends":{"min":{"name":"제일 시원하게","said":["최저","가장 낮게"]},)"
            R"("max":{"name":"제일 따뜻하게","said":["최고"]}}},{"key":"mode","label":"운전 모드","ui":"enum",)"
            R"("values":["COOL","HEAT","DRY","WIND"],"min":null,"max":null,"unit":null,"ends":null}]})";
    }
    return out + "]";
}

const std::string& routines() {
    static const std::string text = make_routines();
    return text;
}
const std::string& devices() {
    static const std::string text = make_devices();
    return text;
}

// What the routine code does with the service's list: each element read on its own.
std::string routines_round() {
    auto doc = json::parse(routines(), {.max_depth = 128});
    std::vector<kiosk::Wire> wires;
    // A separate read_wire call turns each element into its record, and the result is dereferenced
    // untested, so the generated text must hold nothing that call refuses.
    for (const auto& element : kiosk::read_routine_wires(doc->root)) wires.push_back(*kiosk::read_wire(element));
    return json::encode(wires);
}

std::string devices_round() {
    auto doc = json::parse(devices(), {.max_depth = 128});
    // Here one call reads the whole array and gives a single result to dereference, unlike the
    // routines.
    return json::encode(*kiosk::read_device_list(doc->root));
}

void BM_OurRoutineList(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(routines_round());
    // Counts the input once, although a round both reads and writes. The product is unsigned
    // because size() is, hence the cast.
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * routines().size()));
}
void BM_NlohmannRoutineList(benchmark::State& s) {
    // The parsed value is a temporary destroyed at the end of the expression, so freeing the tree
    // is timed, as freeing doc is in routines_round.
    for (auto _ : s) benchmark::DoNotOptimize(nlohmann::json::parse(routines()).dump());
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * routines().size()));
}
void BM_OurDeviceList(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(devices_round());
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * devices().size()));
}
void BM_NlohmannDeviceList(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(nlohmann::json::parse(devices()).dump());
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * devices().size()));
}
BENCHMARK(BM_OurRoutineList)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannRoutineList)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurDeviceList)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDeviceList)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return hv::bench::side_by_side_main(
        argc, argv,
        [] {
            // Both lists are read whole before any clock runs, and must read.
            if (routines_round().empty() || devices_round().empty()) std::abort();
        },
        {{"BM_OurRoutineList", "BM_NlohmannRoutineList", "routine list read and written", "nlohmann parse+dump"},
         {"BM_OurDeviceList", "BM_NlohmannDeviceList", "device list read and written", "nlohmann parse+dump"}},
        1.0);
}
