// The routine checks over a large place: 200 manual routines of 49 steps each over 500 devices,
// a routine list answer of about 2 MiB, parsed and turned into previews, beside nlohmann-json
// parsing the same bytes and visiting every member.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hv/bench/side_by_side.hpp"
#include "hv/json/owned.hpp"
#include "hv/json/reader.hpp"
#include "hv/kiosk/iot/routines.hpp"

namespace {

namespace json = hv::json;
namespace iot = hv::kiosk::iot;

// Builds one large routine list answer and a device table, then times two ways of consuming the
// text: parsing it with hv::json and passing its items to build_routine_list, or parsing it with
// nlohmann and walking the tree. Text and table are built on first use and kept in statics. Both
// sides return a count that goes to DoNotOptimize, so the work cannot be dropped. The check in
// main requires all routines to come out with no problems, and the allowed ratio is 2.0.
constexpr int routine_count = 200;
constexpr int device_count = 500;
constexpr int steps = 49;  // the most a routine may have

// Indexed by device number modulo 5, in step with the cases of state_of: device 6 is an
// AIR_CONDITIONER and gets a mode, temperature and fan. Reordering one without the other would
// give a device the state of another kind.
constexpr const char* kinds[] = {"LIGHT", "AIR_CONDITIONER", "MOOD_LIGHT", "BLIND", "VENTILATION_FAN"};

std::string state_of(int device) {
    switch (device % 5) {
        case 0: return R"({"switch":"ON"})";
        case 1: return R"({"switch":"ON","mode":"COOL","temperature":24,"fan":"HIGH"})";
        case 2: return R"({"switch":"ON","color":{"brightness":80,"temperature":4000}})";
        case 3: return R"({"position":35,"transitionStatus":"PENDING"})";
        default: return R"({"switch":"OFF"})";
    }
}

// Ids as the service gives them: UUID texts, here made from a kind and two numbers.
std::string uuid(int kind, int a, int b = 0) {
    // Kind, a and b sit in separate groups, so ids stay distinct while a fits in 4 hex digits and
    // b in 3. uuid(2, 3, 5) gives 5eed0002-0003-4005-8021-0000002dc6ce.
    return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", 0x5eed0000 + kind, a, b, kind * 16 + 1,
                       static_cast<unsigned long long>(a) * 1000003ULL + static_cast<unsigned>(b));
}
std::string device_id(int d) { return uuid(3, d); }

std::string make_answer() {
    std::string out = R"({"data":{"routineList":{"items":[)";
    for (int r = 0; r < routine_count; ++r) {
        if (r) out += ',';
        // One routine in ten is a favourite and one in twenty has an order, counting down: r = 0
        // gets 200, r = 20 gets 180, while r = 10 is a favourite with a null order.
        out += fmt::format(
            R"({{"id":"{3}","name":"외출 모드 {0}","placeId":"place-101","isManual":true,"isActive":true,)"
            R"("isFavorite":{1},"favoriteOrder":{2},"actions":[)",
            r, r % 10 == 0 ? "true" : "false", r % 20 == 0 ? std::to_string(routine_count - r) : "null", uuid(1, r));
        for (int s = 0; s < steps; ++s) {
            // The 49 numbers are consecutive modulo 500, so none repeats: r = 70 takes 490 to 499,
            // then 0 to 38.
            const int device = (r * 7 + s) % device_count;  // distinct within one routine
            out += fmt::format(R"({}{{"id":"{}","type":"DEVICE","deviceId":"{}","order":{},)"
                               R"("config":{{"state":{},"delay":null,"routineId":null}}}})",
                               s ? "," : "", uuid(2, r, s), device_id(device), s + 1, state_of(device));
        }
        out += "]}";
    }
    return out + "]}}}";
}

const std::string& answer() {
    static const std::string text = make_answer();
    return text;
}

const std::unordered_map<std::string, iot::PlaceDevice>& devices() {
    static const auto table = [] {
        std::unordered_map<std::string, iot::PlaceDevice> t;
        for (int d = 0; d < device_count; ++d)
            t.emplace(device_id(d),
                      iot::PlaceDevice{fmt::format("기기 {}", d), kinds[d % 5],
                                       *json::OwnedValue::parse(R"({"modes":["COOL","HEAT"],"minTemperature":18})")});
        return t;
    }();
    return table;
}

std::size_t ours() {
    auto doc = json::parse(answer(), {.max_depth = 128});
    // items points into doc, so doc has to outlive the build. The list is dereferenced untested
    // below because main's check builds it from the same input first.
    const json::Value* items = json::pointer(doc->root, "/data/routineList/items");
    auto list = iot::build_routine_list(*items, "place-101", devices());
    return list->routines.size() + list->problems.size();
}

// Every member and element, as a reader that looks at each value would.
std::size_t visit(const nlohmann::json& v) {
    // One for the value itself, plus the lengths of keys and strings: {"a":"xy"} gives 1 for the
    // object, 1 for the key and 3 for the string, 5 in all.
    std::size_t n = 1;
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + visit(it.value());
    } else if (v.is_array()) {
        for (const auto& e : v) n += visit(e);
    } else if (v.is_string()) {
        // get_ref reads the string in place; a plain get would add a copy to the time.
        n += v.get_ref<const std::string&>().size();
    }
    return n;
}

std::size_t theirs() { return visit(nlohmann::json::parse(answer())); }

void BM_OurRoutineChecks(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(ours());
    // Both sides divide the same input size by their own time, so the byte rates compare directly.
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * answer().size()));
}
void BM_NlohmannParseVisit(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(theirs());
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * answer().size()));
}
BENCHMARK(BM_OurRoutineChecks)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseVisit)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return hv::bench::side_by_side_main(
        argc, argv,
        [] {
            // Every routine must come out offered, or the run would time the short road.
            auto doc = json::parse(answer(), {.max_depth = 128});
            auto list =
                iot::build_routine_list(*json::pointer(doc->root, "/data/routineList/items"), "place-101", devices());
            if (!list || list->routines.size() != routine_count || !list->problems.empty()) {
                std::fprintf(stderr, "the routines were not all offered: %s\n",
                             list && !list->problems.empty() ? list->problems.front().c_str() : "");
                std::abort();
            }
            std::printf("routine list answer: %zu bytes, %d routines of %d steps over %d devices\n", answer().size(),
                        routine_count, steps, device_count);
        },
        {{"BM_OurRoutineChecks", "BM_NlohmannParseVisit", "routine list parsed and checked", "nlohmann parse+visit"}},
        2.0);
}
