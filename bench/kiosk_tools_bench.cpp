// The assistant's side of every question: the tools array of a request, the device list text
// for 300 devices, and a plan of 100 changes checked against those devices, beside the same
// objects and texts built with nlohmann-json from the same inputs, in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hv/bench/side_by_side.hpp"
#include "hv/json/owned.hpp"
#include "hv/kiosk/ai/tools.hpp"

namespace {

namespace json = hv::json;
namespace kiosk = hv::kiosk;
namespace media = hv::kiosk::media;
using ojson = nlohmann::ordered_json;

// Each timed run does the work this many times, so a run lasts milliseconds.
constexpr int batch = 100;
// Split by i % 3 into 100 lights, 100 blinds and 100 air conditioners. The changes step down three
// devices at a time from the last, so three times change_count must not exceed device_count, or
// the index in changes_text would go below zero.
constexpr int device_count = 300;
constexpr int change_count = 100;

// ---- inputs, made once ----

std::string fmt_style(int s);

// 12 styles and 240 tracks, with t % 12 giving each style 20 tracks. Track 17 alone lists a
// similar track, and style 4 alone lists a video, so both optional sentences of the play_music
// description are built.
std::string music_text() {
    std::string out = R"({"styles":[)";
    for (int s = 0; s < 12; ++s) out += (s ? "," : "") + fmt_style(s);
    out += R"(],"tracks":[)";
    for (int t = 0; t < 240; ++t) {
        out += t ? "," : "";
        out += R"({"id":"track-)" + std::to_string(t) + R"(","style":"style-)" + std::to_string(t % 12) +
               R"(","file":"t.mp3")" + (t == 17 ? R"(,"similar":["track-3"])" : "") + "}";
    }
    return out + "]}";
}

// Eight videos, video-0 to video-7, which include the video-1 that style 4 points at. Each has a
// mood, which ends up in brackets in the play_video description.
std::string video_text() {
    std::string out = R"({"videos":[)";
    for (int v = 0; v < 8; ++v)
        out += (v ? "," : "") + std::string(R"({"id":"video-)") + std::to_string(v) + R"(","name":"빗소리 창가 )" +
               std::to_string(v) + R"(","mood":"차분함","file":"v.mp4"})";
    return out + "]}";
}

// The place in this array is the device's identity for the assistant: index i is shown and
// addressed as d(i+1). The three shapes differ on purpose in what they leave out: the light has no
// readings, the blind has neither readings nor a label but has named ends, and the air conditioner
// has a fractional maximum of 30.5.
std::string devices_text() {
    std::string out = "[";
    for (int i = 0; i < device_count; ++i) {
        const std::string n = std::to_string(i);
        out += i ? "," : "";
        switch (i % 3) {
            case 0:
                out +=
                    R"({"id":"light-)" + n + R"(","name":"거실 조명 )" + n +
                    R"(","category":"LIGHT","state":"ON","controls":[{"key":"switch","label":"전원","ui":"toggle",)"
                    R"("values":["ON","OFF"]},{"key":"color.brightness","label":"밝기","ui":"range","min":0,"max":100,)"
                    R"("unit":"%"},{"key":"color.temperature","label":"색온도","ui":"range","min":2700,"max":6500,"unit":"K"}]})";
                break;
            case 1:
                out +=
                    R"({"id":"blind-)" + n + R"(","name":"블라인드 )" + n +
                    R"(","category":"BLIND","state":"닫힘","controls":[{"key":"position","ui":"range","min":0,"max":100,)"
                    R"("unit":"%","ends":{"min":{"name":"닫힘","said":["닫아","내려"]},"max":{"name":"열림","said":["열어"]}}}]})";
                break;
            default:
                out +=
                    R"({"id":"ac-)" + n + R"(","name":"에어컨 )" + n +
                    R"(","category":"AIR_CONDITIONER","state":"냉방 24도","readings":"실내 26.5도, 습도 55%",)"
                    R"("controls":[{"key":"switch","ui":"toggle","values":["ON","OFF"]},{"key":"mode","label":"운전 모드",)"
                    R"("ui":"enum","values":["COOL","HEAT","DRY","WIND"]},{"key":"temperature","label":"희망 온도",)"
                    R"("ui":"range","min":18,"max":30.5,"unit":"도"}]})";
        }
    }
    return out + "]";
}

// 100 changes over every third device from the last one down, so the plans must be put back in
// device order.
std::string changes_text() {
    std::string out = R"({"changes":[)";
    for (int k = 0; k < change_count; ++k) {
        // k = 0 gives index 299, written as d300, and k = 99 gives index 2, written as d3. No
        // device comes up twice, so the 100 changes make 100 plans.
        const int i = device_count - 1 - 3 * k;
        out += k ? "," : "";
        // The blanks around the number make both sides trim the device name before they read it.
        out += R"({"device":" d)" + std::to_string(i + 1) + R"( ","set":)";
        // The values are given loosely, so each needs work before it fits its control: "cool" must
        // become the listed COOL, and 24.4 must become the whole number 24.
        switch (i % 3) {
            case 0: out += R"({"switch":"on","color.brightness":"60.5","color.temperature":3000})"; break;
            case 1: out += R"({"position":"열어"})"; break;
            default: out += R"({"switch":"ON","mode":"cool","temperature":24.4})";
        }
        out += "}";
    }
    return out + "]}";
}

// Every input is held twice, once in the types the kiosk code takes and once as ordered_json, both
// read from the same text, so neither side gets easier data.
struct Inputs {
    media::MusicCatalog music;
    media::VideoCatalog video;
    std::vector<kiosk::Device> devices;
    json::OwnedValue changes;
    ojson music_j, video_j, devices_j, changes_j;
};

// Built on the first call and shared by reference after that, so the parsing costs nothing in
// later calls. The results are dereferenced without a test, so the generated texts must stay
// readable to these readers.
const Inputs& inputs() {
    static const Inputs in = [] {
        Inputs i;
        i.music = *media::read_music_catalog(music_text());
        i.video = *media::read_video_catalog(video_text());
        // The parsed document here is a temporary that ends with this statement. The changes below
        // are kept as a document instead, because plan_changes reads them in every run.
        i.devices = *kiosk::read_device_list(json::OwnedValue::parse(devices_text())->value());
        i.changes = *json::OwnedValue::parse(changes_text());
        i.music_j = ojson::parse(music_text());
        i.video_j = ojson::parse(video_text());
        i.devices_j = ojson::parse(devices_text());
        i.changes_j = ojson::parse(changes_text());
        return i;
    }();
    return in;
}

// Declared above music_text, which calls it, and defined here. Only s == 4 gets the videos member;
// the other styles leave it out rather than carrying an empty list.
std::string fmt_style(int s) {
    const std::string n = std::to_string(s);
    return R"({"id":"style-)" + n + R"(","name":"잔잔한 음악 )" + n +
           R"(","description":"비 오는 날의 피아노와 첼로 )" + n + R"(")" + (s == 4 ? R"(,"videos":["video-1"])" : "") +
           "}";
}

// ---- the same with nlohmann-json ----

ojson j_property(const char* type, const char* description) {
    // ordered_json writes members in the order they were added. check_same compares the dumped
    // texts, so the order of the assignments in this helper and the ones below is part of the
    // result.
    ojson p;
    p["type"] = type;
    p["description"] = description;
    return p;
}

// A tool without parameters must pass ojson::object(), since a default ojson is null and would be
// written as "properties":null. An empty required list leaves the member out altogether, so such a
// tool ends up as {"type":"object","properties":{}}.
ojson j_schema(ojson properties, std::initializer_list<const char*> required) {
    ojson s;
    s["type"] = "object";
    s["properties"] = std::move(properties);
    if (required.size()) {
        ojson r = ojson::array();
        for (const char* k : required) r.push_back(k);
        s["required"] = std::move(r);
    }
    return s;
}

// The schema is taken by value and moved in, so callers that pass a temporary or a moved object
// pay for no deep copy of the property tree.
ojson j_definition(const char* name, const std::string& description, ojson schema) {
    ojson d;
    d["name"] = name;
    d["description"] = description;
    d["input_schema"] = std::move(schema);
    return d;
}

// Builds the definitions in a fixed order, which is also their order in the text that gets
// compared. Three tools are always there; music, video and routines add two each when present, so
// the benchmark's inputs give nine.
ojson j_tools(const ojson& music, const ojson& video, bool with_routines) {
    ojson tools = ojson::array();
    {
        ojson item;
        item["device"] = j_property("string", "기기 번호. 예: d3");
        item["set"] = j_property("object", R"(바꿀 항목과 값. 예: {"switch": "ON", "color.brightness": 60})");
        ojson changes;
        changes["type"] = "array";
        changes["minItems"] = 1;
        changes["items"] = j_schema(std::move(item), {"device", "set"});
        ojson props;
        props["changes"] = std::move(changes);
        tools.push_back(j_definition(
            "control_devices",
            "이 공간의 기기를 바꾼다. 질문 앞의 [이 공간의 기기] 목록에서 '바꿀 수 있는 것'이 있는 기기만, 적힌 항목 "
            "이름과 값 범위 그대로 쓴다. 여러 기기를 한 번에 바꿀 수 있다. 결과로 기기마다 성공했는지가 온다.",
            j_schema(std::move(props), {"changes"})));
    }
    {
        ojson props;
        props["query"] = j_property("string", "검색어. 예: 약국, 카페, 편의점, 국밥집");
        props["radius"] = j_property("integer", "찾을 반경(m). 기본 1000, 최대 20000");
        tools.push_back(j_definition("search_nearby",
                                     "이 키오스크 근처의 장소를 카카오 지도에서 찾는다. 가까운 순으로 이름, 분류, "
                                     "거리(m), 주소, 전화가 온다.",
                                     j_schema(std::move(props), {"query"})));
    }
    tools.push_back(
        j_definition("get_weather",
                     "이 키오스크가 있는 곳의 날씨를 알아본다. 지금 날씨, 미세먼지, 시간별 예보(12시간), 일별 "
                     "예보(7일)가 온다. 다른 지역의 날씨는 알 수 없다.",
                     j_schema(ojson::object(), {})));
    // The const operator[] of nlohmann-json does not insert and must not be used with a key that
    // is missing, so both catalogs need their top-level lists even when those are empty. With no
    // styles, play_music and stop_music are both left out.
    const ojson& styles = music["styles"];
    if (!styles.empty()) {
        std::string d =
            "키오스크 스피커로 음악을 튼다. 아래 스타일 가운데 하나를 고르면 그 스타일의 곡들을 섞어서 이어 튼다.";
        // One track with a non-empty similar list is enough to add the sentence about other styles
        // following. The videos flag below works the same way over the styles.
        bool similar = false;
        for (const auto& t : music["tracks"])
            if (t.contains("similar") && !t["similar"].empty()) similar = true;
        bool videos = false;
        for (const auto& s : styles)
            if (s.contains("videos") && !s["videos"].empty()) videos = true;
        if (similar) d += " 그 뒤로 소리가 비슷한 다른 스타일의 곡이 이어진다.";
        if (videos)
            d += " 두 번째 화면에는 음악에 어울리는 영상이 저절로 나온다. 영상을 말하지 않았으면 play_video 는 "
                 "부르지 않는다.";
        // The ids go into the enum in the same order as their description lines, so the model sees
        // each id with its name and is held to that set. A style without a description still gets
        // its brackets, empty.
        ojson ids = ojson::array();
        for (const auto& s : styles) {
            d += "\n" + s["id"].get<std::string>() + ": " + s["name"].get<std::string>() + " (" +
                 s.value("description", "") + ")";
            ids.push_back(s["id"]);
        }
        ojson style;
        style["type"] = "string";
        style["enum"] = std::move(ids);
        ojson props;
        props["style"] = std::move(style);
        tools.push_back(j_definition("play_music", d, j_schema(std::move(props), {"style"})));
        tools.push_back(j_definition("stop_music", "틀고 있는 음악을 끈다.", j_schema(ojson::object(), {})));
    }
    const ojson& vids = video["videos"];
    // The same pattern as for music: an empty catalog leaves out both video tools, and the ids
    // fill the enum while the description explains them.
    if (!vids.empty()) {
        std::string d = "키오스크 옆 두 번째 화면에 영상을 반복해서 튼다. 소리는 나지 않는다. 영상:";
        ojson ids = ojson::array();
        for (const auto& v : vids) {
            d += "\n" + v["id"].get<std::string>() + ": " + v["name"].get<std::string>() + " (분위기 " +
                 v.value("mood", "") + ")";
            ids.push_back(v["id"]);
        }
        ojson vid;
        vid["type"] = "string";
        vid["enum"] = std::move(ids);
        ojson props;
        props["video"] = std::move(vid);
        tools.push_back(j_definition("play_video", d, j_schema(std::move(props), {"video"})));
        tools.push_back(j_definition("stop_video", "두 번째 화면의 영상을 끄고 시계 화면으로 돌린다.",
                                     j_schema(ojson::object(), {})));
    }
    // The two routine tools come as a pair because run_routine takes an id that only list_routines
    // hands out.
    if (with_routines) {
        tools.push_back(
            j_definition("list_routines",
                         "이 공간의 주인이 묶어 둔 루틴(모드, 씬이라고도 부른다)의 목록을 본다. 루틴마다 id, "
                         "이름, 실행하면 바뀌는 기기와 무엇으로 바뀌는지가 온다.",
                         j_schema(ojson::object(), {})));
        ojson props;
        props["routine_id"] = j_property("string", "list_routines 로 받은 id");
        tools.push_back(
            j_definition("run_routine",
                         "루틴 하나를 실행한다. 사람이 그 루틴의 이름을 말하며 실행해 달라고 했을 때만 "
                         "부른다. 부르면 화면에 확인 창이 뜨고, 사람이 거기서 실행을 눌러야 실행된다. "
                         "routine_id 는 list_routines 로 받은 id 다. 결과로 서버가 받았는지와 바뀌는 기기가 "
                         "온다.",
                         j_schema(std::move(props), {"routine_id"})));
    }
    return tools;
}

// Writes whole values without a decimal point and others in the shortest fixed form that reads
// back the same, so 60.0 becomes "60" and 30.5 stays "30.5". The buffer leaves room for fixed
// notation, where the largest double takes 309 digits.
void j_number(std::string& out, double v) {
    char buf[400];
    if (std::trunc(v) == v) {
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
        out.append(buf, r.ptr);
    } else {
        const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        out.append(buf, r.ptr);
    }
}

// The separator goes before every item but the first, so an empty list adds nothing. The items
// must be strings, since get_ref throws on any other type.
void j_join(std::string& out, const ojson& list, const char* sep) {
    bool first = true;
    for (const auto& s : list) {
        if (!first) out += sep;
        first = false;
        out += s.get_ref<const std::string&>();
    }
}

// Treats a null member like a missing one, so callers test a single pointer for both. The pointer
// leads into o and holds only while o is not changed.
const ojson* j_find(const ojson& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() || it->is_null() ? nullptr : &*it;
}

// Writes one control as key[label](what it accepts). The blind's position has no label and becomes
// "position(0~100%. 0=닫힘(닫아, 내려), 100=열림(열어). 숫자 대신 이름(닫힘, 열림)으로 써도 된다)".
void j_control(std::string& out, const ojson& c) {
    out += c["key"].get_ref<const std::string&>();
    const ojson* label = j_find(c, "label");
    // An empty label counts as none, which avoids an empty pair of square brackets.
    if (label && !label->get_ref<const std::string&>().empty()) {
        out += "[" + label->get<std::string>() + "](";
    } else {
        out += "(";
    }
    if (c["ui"].get_ref<const std::string&>() == "range") {
        const ojson* mn = j_find(c, "min");
        const ojson* mx = j_find(c, "max");
        // For display only, a missing bound is shown as 0 or 100. j_plan does not use these
        // defaults: there a missing bound means no limit on that side.
        const double lo = mn ? mn->get<double>() : 0;
        const double hi = mx ? mx->get<double>() : 100;
        j_number(out, lo);
        out += "~";
        j_number(out, hi);
        if (const ojson* unit = j_find(c, "unit")) out += unit->get_ref<const std::string&>();
        // Each end shows its number, its name and, when given, the other words people say for it,
        // which are the same words j_plan accepts in place of a number.
        if (const ojson* ends = j_find(c, "ends")) {
            const ojson& a = (*ends)["min"];
            const ojson& b = (*ends)["max"];
            out += ". ";
            j_number(out, lo);
            out += "=" + a["name"].get<std::string>() + "(";
            if (a.contains("said")) j_join(out, a["said"], ", ");
            out += "), ";
            j_number(out, hi);
            out += "=" + b["name"].get<std::string>() + "(";
            if (b.contains("said")) j_join(out, b["said"], ", ");
            out += "). 숫자 대신 이름(" + a["name"].get<std::string>() + ", " + b["name"].get<std::string>() +
                   ")으로 써도 된다";
        }
    } else if (const ojson* values = j_find(c, "values")) {
        // A toggle or enum lists its choices, as in "switch[전원](ON 또는 OFF)". A control that is no
        // range and has no values falls through to an empty pair of brackets.
        j_join(out, *values, " 또는 ");
    }
    out += ")";
}

// One line per device. Index 2 gives "d3 에어컨 2 (AIR_CONDITIONER) 상태: 냉방 24도 측정: 실내 26.5도, 습도 55% |
// 바꿀 수 있는 것: " followed by its three controls separated by commas.
std::string j_prompt(const ojson& devices) {
    if (devices.empty()) return "[이 공간의 기기] 없음";
    std::string out = "[이 공간의 기기]";
    std::size_t i = 0;
    for (const auto& d : devices) {
        // The counter goes up before it is written, so numbering starts at d1. j_plan subtracts
        // one to get back to the index, and the two must stay in step.
        out += "\nd" + std::to_string(++i) + " " + d["name"].get<std::string>();
        // Missing, null and empty all come back as an empty string, so the heading for that part
        // is dropped along with its value.
        const auto text = [&](const char* key) -> std::string {
            const ojson* v = j_find(d, key);
            return v ? v->get<std::string>() : std::string();
        };
        if (auto c = text("category"); !c.empty()) out += " (" + c + ")";
        if (auto s = text("state"); !s.empty()) out += " 상태: " + s;
        if (auto r = text("readings"); !r.empty()) out += " 측정: " + r;
        const ojson* controls = j_find(d, "controls");
        // A device that cannot be changed still takes up a number. Skipping it without counting
        // would shift every later device away from its index.
        if (!controls || controls->empty()) {
            out += " | AI 로 바꿀 수 없음";
            continue;
        }
        out += " | 바꿀 수 있는 것: ";
        bool first = true;
        for (const auto& c : *controls) {
            if (!first) out += ", ";
            first = false;
            j_control(out, c);
        }
    }
    return out;
}

// position is the zero-based index into the device list. It is the sort key and the way back to
// the device's controls when the summary is written.
struct JPlanned {
    std::size_t position;
    std::string device_id, name, summary;
    ojson args;
};

// For " d300 " the first kept character is at 1 and the last at 4, so four characters are taken.
// Text made only of blanks has no first kept character and gives an empty string.
std::string j_trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\n\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\n\r") - b + 1);
}

// Folds only the ASCII letters A to Z, so the bytes of Korean text must match exactly. The size
// test comes first, which keeps b[i] in range.
bool j_iequal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (l(a[i]) != l(b[i])) return false;
    }
    return true;
}

// Looks up what a plan sets for one control, or nothing when the plan leaves it alone. The dotted
// key is walked through nested objects: "color.brightness" goes to args["color"]["brightness"] and
// a 60 there gives "color.brightness=60".
std::optional<std::string> j_item_text(const ojson& args, const ojson& c) {
    const std::string& key = c["key"].get_ref<const std::string&>();
    const ojson* at = &args;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dot = key.find('.', from);
        // With no further dot the length is npos, which makes substr take the rest of the key as
        // the last part.
        const std::string part = key.substr(from, dot == std::string::npos ? dot : dot - from);
        if (!at->is_object()) return std::nullopt;
        auto it = at->find(part);
        if (it == at->end()) return std::nullopt;
        at = &*it;
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    // Strings are taken bare, because dump would put quotes around them in the summary.
    const std::string value = at->is_string() ? at->get<std::string>() : at->dump();
    std::string text = key + "=" + value;
    // A number on a control with named ends also gets its meaning in words. For the blind, 0 gives
    // "position=0(닫힘)", 100 gives "position=100(열림)" and 40 gives "position=40(40% 열림)".
    if (const ojson* ends = j_find(c, "ends"); ends && at->is_number()) {
        const double n = at->get<double>();
        const ojson* mn = j_find(c, "min");
        const ojson* mx = j_find(c, "max");
        const ojson* unit = j_find(c, "unit");
        if (mn && mn->get<double>() == n)
            text += "(" + (*ends)["min"]["name"].get<std::string>() + ")";
        else if (mx && mx->get<double>() == n)
            text += "(" + (*ends)["max"]["name"].get<std::string>() + ")";
        else
            text += "(" + value + (unit ? unit->get<std::string>() : "") + " " +
                    (*ends)["max"]["name"].get<std::string>() + ")";
    }
    return text;
}

// Plans or the refusal, the same checks in the same order.
std::variant<std::vector<JPlanned>, std::string> j_plan(const ojson& input, const ojson& devices) {
    auto changes = input.find("changes");
    // The first problem found returns its message at once, here and in every check below, so the
    // caller gets either the full set of plans or one refusal and never part of a plan.
    if (changes == input.end() || !changes->is_array() || changes->empty()) return std::string("changes 가 비어 있다");
    std::vector<JPlanned> plans;
    // Maps a device's index to its place in plans, with SIZE_MAX for not yet there. Several
    // changes to one device are thereby merged into one plan, later values replacing earlier ones
    // for the same key.
    std::vector<std::size_t> slot_of(devices.size(), SIZE_MAX);
    for (const auto& e : *changes) {
        // Stays empty when the device is missing or not a string, and then fails the length test
        // below.
        std::string device;
        if (auto d = e.find("device"); d != e.end() && d->is_string()) device = j_trim(d->get<std::string>());
        std::size_t number = 0;
        // Accepts d followed by digits with no leading zero, up to the device count. from_chars
        // must use up the whole text, which turns down "d3x". A number too large for size_t also
        // uses up its digits but leaves number at 0, so the test for zero catches that as well.
        // The length test must come first, as the others read device[1].
        if (device.size() < 2 || device[0] != 'd' || device[1] == '0' ||
            std::from_chars(device.data() + 1, device.data() + device.size(), number).ptr !=
                device.data() + device.size() ||
            number == 0 || number > devices.size())
            return device + " 는 목록에 없는 기기다";
        const ojson& d = devices[number - 1];
        const std::string& name = d["name"].get_ref<const std::string&>();
        const ojson* controls = j_find(d, "controls");
        if (!controls || controls->empty()) return device + "(" + name + ") 는 AI 로 바꿀 수 없는 기기다";
        auto set = e.find("set");
        if (set == e.end() || !set->is_object() || set->empty()) return device + " 의 set 이 비어 있다";
        // The plan is added only after the device and its set have passed their checks. An index
        // is stored rather than a pointer because plans may move its elements as it grows.
        if (slot_of[number - 1] == SIZE_MAX) {
            slot_of[number - 1] = plans.size();
            plans.push_back({number - 1, d["id"].get<std::string>(), name, {}, ojson::object()});
        }
        // Taken after the push_back above; nothing is added to plans while this reference is in
        // use.
        ojson& args = plans[slot_of[number - 1]].args;
        for (auto it = set->begin(); it != set->end(); ++it) {
            const std::string& key = it.key();
            const ojson* control = nullptr;
            // Keys are compared exactly, case included, unlike the values of enums and toggles
            // below.
            for (const auto& c : *controls)
                if (c["key"].get_ref<const std::string&>() == key) {
                    control = &c;
                    break;
                }
            if (!control) return device + "(" + name + ") 에는 " + key + " 항목이 없다";
            const std::string& ui = (*control)["ui"].get_ref<const std::string&>();
            ojson value;
            if (ui == "enum" || ui == "toggle") {
                // A value that is not a string is compared as empty text, so true or 1 does not
                // match ON.
                const std::string given = it->is_string() ? it->get<std::string>() : std::string();
                bool found = false;
                if (const ojson* values = j_find(*control, "values"))
                    for (const auto& v : *values)
                        if (j_iequal(given, v.get_ref<const std::string&>())) {
                            // Stores the listed spelling, not the given one, so "cool" is sent on
                            // as COOL.
                            value = v;
                            found = true;
                            break;
                        }
                if (!found) {
                    std::string joined;
                    if (const ojson* values = j_find(*control, "values")) j_join(joined, *values, ", ");
                    return device + "(" + name + ") " + key + " 는 " + joined + " 가운데 하나여야 한다";
                }
            } else if (ui == "range") {
                const ojson* mn = j_find(*control, "min");
                const ojson* mx = j_find(*control, "max");
                const ojson* ends = j_find(*control, "ends");
                double x = 0;
                if (it->is_number()) {
                    x = it->get<double>();
                } else if (it->is_string()) {
                    const std::string t = j_trim(it->get<std::string>());
                    // The text counts as a number only if all of it is used: "60.5" does, while
                    // "60%" leaves a character over and is then tried as the name of an end.
                    const auto r = std::from_chars(t.data(), t.data() + t.size(), x);
                    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
                        if (!ends) return device + "(" + name + ") " + key + " 는 숫자여야 한다";
                        const auto names = [&](const ojson& end) {
                            if (end["name"].get_ref<const std::string&>() == t) return true;
                            if (end.contains("said"))
                                for (const auto& s : end["said"])
                                    if (s.get_ref<const std::string&>() == t) return true;
                            return false;
                        };
                        // The lower end is tried first. The result is also null when the name
                        // matches but that bound is missing from the control, and the text is then
                        // refused like an unknown name.
                        const ojson* bound = names((*ends)["min"]) ? mn : names((*ends)["max"]) ? mx : nullptr;
                        if (!bound)
                            return device + "(" + name + ") " + key + " 는 숫자이거나 " +
                                   (*ends)["min"]["name"].get<std::string>() + ", " +
                                   (*ends)["max"]["name"].get<std::string>() + " 가운데 하나여야 한다";
                        x = bound->get<double>();
                    }
                } else {
                    return device + "(" + name + ") " + key + " 는 숫자여야 한다";
                }
                // A missing bound becomes the widest finite double, so that side turns down no
                // finite number.
                const double lo = mn ? mn->get<double>() : std::numeric_limits<double>::lowest();
                const double hi = mx ? mx->get<double>() : std::numeric_limits<double>::max();
                const double whole = std::round(x);
                // Both the given and the rounded value must lie in range. With a maximum of 30.5,
                // the value 30.5 itself passes but rounds to 31 and is refused. The negated form
                // also turns down NaN, for which every comparison is false.
                if (!(lo <= x && x <= hi) || !(lo <= whole && whole <= hi)) {
                    std::string text = device + "(" + name + ") " + key + " 는 ";
                    j_number(text, lo);
                    text += "~";
                    j_number(text, hi);
                    return text + " 사이여야 한다";
                }
                // Stored as an integer so that the text reads 24; a double would be dumped as 24.0
                // and differ in the comparison.
                value = static_cast<std::int64_t>(whole);
            } else {
                return device + "(" + name + ") " + key + " 는 AI 로 바꿀 수 없는 항목이다(" + ui + ")";
            }
            // Turns the dotted key into nested objects. Setting color.brightness and
            // color.temperature gives one color object with two members, because the second key
            // finds the object made by the first.
            ojson* at = &args;
            std::size_t from = 0;
            for (;;) {
                const std::size_t dot = key.find('.', from);
                if (dot == std::string::npos) {
                    (*at)[key.substr(from)] = std::move(value);
                    break;
                }
                // operator[] adds a null for a new name, and the next line turns that null into an
                // object before the walk goes deeper.
                ojson& next = (*at)[key.substr(from, dot - from)];
                if (!next.is_object()) next = ojson::object();
                at = &next;
                from = dot + 1;
            }
        }
    }
    // Positions are unique because of slot_of, so the order is fully determined. The benchmark's
    // plans arrive as indexes 299, 296 and so on down to 2, and leave from 2 upwards.
    std::ranges::sort(plans, {}, &JPlanned::position);
    // Summaries wait until all changes are merged, so they show final values. They follow the
    // order of the device's controls, not that of the request: an air conditioner gives
    // "switch=ON, mode=COOL, temperature=24".
    for (JPlanned& p : plans) {
        for (const auto& c : devices[p.position]["controls"])
            if (auto text = j_item_text(p.args, c)) p.summary += (p.summary.empty() ? "" : ", ") + *text;
    }
    return plans;
}

// ---- the timed runs ----

std::string ours_tools_text() { return json::encode(kiosk::ai::build_tools(inputs().music, inputs().video, true)); }

// Times the building of the tools value alone; turning it into text is left to check_same.
// DoNotOptimize keeps the compiler from dropping a result that nobody reads.
void BM_OurToolsArray(benchmark::State& s) {
    for (auto _ : s)
        for (int i = 0; i < batch; ++i)
            benchmark::DoNotOptimize(kiosk::ai::build_tools(inputs().music, inputs().video, true));
}
void BM_NlohmannToolsArray(benchmark::State& s) {
    for (auto _ : s)
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(j_tools(inputs().music_j, inputs().video_j, true));
}
// Here the result is the text itself, so this pair times formatting as well as reading the
// devices.
void BM_OurDevicePrompt(benchmark::State& s) {
    for (auto _ : s)
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(kiosk::ai::device_list_prompt(inputs().devices));
}
void BM_NlohmannDevicePrompt(benchmark::State& s) {
    for (auto _ : s)
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(j_prompt(inputs().devices_j));
}
// Parsing the changes is not part of the time on either side, since inputs() holds them already
// parsed.
void BM_OurPlan(benchmark::State& s) {
    for (auto _ : s)
        for (int i = 0; i < batch; ++i)
            benchmark::DoNotOptimize(kiosk::ai::plan_changes(inputs().changes, inputs().devices));
}
void BM_NlohmannPlan(benchmark::State& s) {
    for (auto _ : s)
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(j_plan(inputs().changes_j, inputs().devices_j));
}
// Each reported time covers a batch of 100 calls, by the wall clock, over at least two seconds.
// The function names are repeated as strings in main, so a rename has to be made in both places.
BENCHMARK(BM_OurToolsArray)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannToolsArray)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurDevicePrompt)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDevicePrompt)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurPlan)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannPlan)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// Both sides must make the same things before any clock runs.
void check_same() {
    // Ends the process, which the code below relies on: after a failed test it would otherwise
    // read a refused plan or index past the end of the shorter list.
    const auto fail = [](const char* what) {
        std::fprintf(stderr, "the two sides differ: %s\n", what);
        std::exit(2);
    };
    // Compares text rather than values, so a different member order counts as a difference too.
    if (ours_tools_text() != j_tools(inputs().music_j, inputs().video_j, true).dump()) fail("tools array");
    if (kiosk::ai::device_list_prompt(inputs().devices) != j_prompt(inputs().devices_j)) fail("device prompt");
    auto ours = kiosk::ai::plan_changes(inputs().changes, inputs().devices);
    auto theirs = j_plan(inputs().changes_j, inputs().devices_j);
    if (!ours || !std::holds_alternative<std::vector<JPlanned>>(theirs)) fail("plan refused");
    const auto& plans = std::get<std::vector<JPlanned>>(theirs);
    // The expected count also shows that no two changes were merged. Equal sizes are needed before
    // the loop indexes both lists with one counter.
    if (ours->size() != static_cast<std::size_t>(change_count) || plans.size() != ours->size()) fail("plan size");
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const kiosk::Planned& p = (*ours)[i];
        if (p.device_id != plans[i].device_id || p.summary != plans[i].summary ||
            json::encode(p.args) != plans[i].args.dump())
            fail("plan");
    }
}

}  // namespace

// Each entry names our benchmark, the nlohmann-json one it is set against, a label for the work
// and a label for the other side. check_same is handed over as a function, not called here.
int main(int argc, char** argv) {
    return hv::bench::side_by_side_main(
        argc, argv, check_same,
        {{"BM_OurToolsArray", "BM_NlohmannToolsArray", "tools array x100", "nlohmann ordered_json"},
         {"BM_OurDevicePrompt", "BM_NlohmannDevicePrompt", "device prompt of 300 x100", "nlohmann reading"},
         {"BM_OurPlan", "BM_NlohmannPlan", "100-change plan of 300 x100", "nlohmann ordered_json"}},
        1.0);
}
