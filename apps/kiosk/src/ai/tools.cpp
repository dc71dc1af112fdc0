/*
 * Builds the JSON definitions of the tools offered to the model and turns its music and video
 * calls into actions. build_tools puts the device, place and weather tools first, then the media
 * tools the catalogs allow, then the routine tools if asked for. The ids a model may choose are
 * written into the definitions from the catalogs, and run_media_tool looks the chosen id up again,
 * so both need the same catalogs. A media call plays nothing itself: it appends an action to the
 * caller's list and returns a text for the model. routine_tool_records shapes routines into the
 * records whose ids run_routine asks for.
 */
#include "hv/kiosk/ai/tools.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "hv/kiosk/media/tracks.hpp"

namespace hv::kiosk::ai {
namespace {

namespace json = hv::json;
using json::OwnedValue;

OwnedValue object_of(std::size_t members) {
    OwnedValue o = OwnedValue::object();
    o.reserve(members);
    return o;
}

// {"type": type, "description": description}
OwnedValue property(std::string_view type, std::string_view description) {
    OwnedValue p = object_of(2);
    p.set("type", type);
    p.set("description", description);
    return p;
}

// {"type": "object", "properties": ..., "required": [...]}, without "required" when none is.
OwnedValue object_schema(OwnedValue properties, std::initializer_list<std::string_view> required) {
    OwnedValue s = object_of(required.size() ? 3 : 2);
    s.set("type", "object");
    s.set("properties", std::move(properties));
    if (required.size()) s.set("required", OwnedValue::strings(required));
    return s;
}

// The shared outer shape of every tool here. The schema is taken by value and moved in, so a
// nested schema is handed over rather than copied at this step.
OwnedValue definition(std::string_view name, std::string_view description, OwnedValue input_schema) {
    OwnedValue d = object_of(3);
    d.set("name", name);
    d.set("description", description);
    d.set("input_schema", std::move(input_schema));
    return d;
}

// The schema fixes only the outer shape, a list of device and set pairs. Which keys and values
// "set" may hold differs by device, so that is left to the device list in the prompt and to the
// checks in plan_changes.
OwnedValue control_devices() {
    static constexpr std::string_view description =
        "이 공간의 기기를 바꾼다. 질문 앞의 [이 공간의 기기] 목록에서 '바꿀 수 있는 것'이 있는 기기만, 적힌 항목 "
        "이름과 값 범위 그대로 쓴다. 여러 기기를 한 번에 바꿀 수 있다. 결과로 기기마다 성공했는지가 온다.";
    OwnedValue item = object_of(2);
    item.set("device", property("string", "기기 번호. 예: d3"));
    item.set("set", property("object", R"(바꿀 항목과 값. 예: {"switch": "ON", "color.brightness": 60})"));
    OwnedValue changes = object_of(3);
    changes.set("type", "array");
    // plan_changes refuses an empty list as well, so the schema and the check agree.
    changes.set("minItems", OwnedValue::uint(1));
    changes.set("items", object_schema(std::move(item), {"device", "set"}));
    OwnedValue properties = object_of(1);
    properties.set("changes", std::move(changes));
    return definition("control_devices", description, object_schema(std::move(properties), {"changes"}));
}

OwnedValue search_nearby() {
    static constexpr std::string_view description =
        "이 키오스크 근처의 장소를 카카오 지도에서 찾는다. 가까운 순으로 이름, 분류, 거리(m), 주소, 전화가 온다.";
    OwnedValue properties = object_of(2);
    properties.set("query", property("string", "검색어. 예: 약국, 카페, 편의점, 국밥집"));
    // The default and the maximum are told to the model in words only; the schema itself carries
    // just the type, and "radius" is not among the required members.
    properties.set("radius", property("integer", "찾을 반경(m). 기본 1000, 최대 20000"));
    return definition("search_nearby", description, object_schema(std::move(properties), {"query"}));
}

OwnedValue get_weather() {
    static constexpr std::string_view description =
        "이 키오스크가 있는 곳의 날씨를 알아본다. 지금 날씨, 미세먼지, 시간별 예보(12시간), 일별 예보(7일)가 "
        "온다. 다른 지역의 날씨는 알 수 없다.";
    // A tool without input still gets an object schema with empty properties; the empty list
    // leaves "required" out.
    return definition("get_weather", description, object_schema(OwnedValue::object(), {}));
}

OwnedValue list_routines() {
    static constexpr std::string_view description =
        "이 공간의 주인이 묶어 둔 루틴(모드, 씬이라고도 부른다)의 목록을 본다. 루틴마다 id, 이름, 실행하면 바뀌는 "
        "기기와 무엇으로 바뀌는지가 온다.";
    return definition("list_routines", description, object_schema(OwnedValue::object(), {}));
}

// The id asked for here comes from list_routines, which is why build_tools offers the two together
// or not at all.
OwnedValue run_routine() {
    static constexpr std::string_view description =
        "루틴 하나를 실행한다. 사람이 그 루틴의 이름을 말하며 실행해 달라고 했을 때만 부른다. 부르면 화면에 확인 "
        "창이 뜨고, 사람이 거기서 실행을 눌러야 실행된다. routine_id 는 list_routines 로 받은 id 다. 결과로 "
        "서버가 받았는지와 바뀌는 기기가 온다.";
    OwnedValue properties = object_of(1);
    properties.set("routine_id", property("string", "list_routines 로 받은 id"));
    return definition("run_routine", description, object_schema(std::move(properties), {"routine_id"}));
}

// {"type": "string", "enum": ids}, the one property of play_music and play_video.
OwnedValue choice(std::string_view name, std::span<const std::string> ids) {
    // The enum holds exactly the ids passed in, so the model is told every valid choice. Callers
    // pass a list that is not empty, because media_tool_definitions skips an empty catalog.
    OwnedValue p = object_of(2);
    p.set("type", "string");
    p.set("enum", OwnedValue::strings(ids));
    OwnedValue properties = object_of(1);
    properties.set(name, std::move(p));
    return properties;
}

// The description grows with the catalog: two sentences are added only when they apply, then one
// line for each style. A change in the catalog therefore changes the text the model reads.
OwnedValue play_music(const media::MusicCatalog& music) {
    std::string description =
        "키오스크 스피커로 음악을 튼다. 아래 스타일 가운데 하나를 고르면 그 스타일의 곡들을 섞어서 이어 튼다.";
    // One track with similar tracks is enough to promise that other styles follow, so the sentence
    // is about the catalog as a whole and not about each style.
    if (std::ranges::any_of(music.tracks, [](const media::Track& t) { return !t.similar.empty(); }))
        description += " 그 뒤로 소리가 비슷한 다른 스타일의 곡이 이어진다.";
    if (std::ranges::any_of(music.styles, [](const media::Style& s) { return !s.videos.empty(); }))
        description +=
            " 두 번째 화면에는 음악에 어울리는 영상이 저절로 나온다. 영상을 말하지 않았으면 play_video 는 부르지 "
            "않는다.";
    // The ids and the description lines come from one loop, so the enum and the text list the same
    // styles in the same order.
    std::vector<std::string> ids;
    ids.reserve(music.styles.size());
    for (const media::Style& s : music.styles) {
        fmt::format_to(std::back_inserter(description), "\n{}: {} ({})", s.id, s.name, s.description);
        ids.push_back(s.id);
    }
    return definition("play_music", description, object_schema(choice("style", ids), {"style"}));
}

// Works like play_music: each video adds a line with its id, name and mood, and the same id goes
// into the enum.
OwnedValue play_video(const media::VideoCatalog& video) {
    std::string description = "키오스크 옆 두 번째 화면에 영상을 반복해서 튼다. 소리는 나지 않는다. 영상:";
    std::vector<std::string> ids;
    ids.reserve(video.videos.size());
    for (const media::Video& v : video.videos) {
        fmt::format_to(std::back_inserter(description), "\n{}: {} (분위기 {})", v.id, v.name, v.mood);
        ids.push_back(v.id);
    }
    return definition("play_video", description, object_schema(choice("video", ids), {"video"}));
}

// A member of the input that is a text, else the empty text.
std::string_view input_text(const json::Value& input, std::string_view name) {
    // A missing member and one of another type both give empty text, so callers have a single path
    // for an unknown id. The view points into the input and must not outlive it.
    const json::Value* v = json::find_member(input, name);
    return v && v->is_string() ? v->as_string() : std::string_view{};
}

}  // namespace

OwnedValue build_tools(const media::MusicCatalog& music, const media::VideoCatalog& video, bool with_routines) {
    OwnedValue tools = OwnedValue::array();
    // Room for the largest set: three fixed tools, up to four for media and two for routines.
    tools.reserve(9);
    tools.push(control_devices());
    tools.push(search_nearby());
    tools.push(get_weather());
    // The definitions come back as a temporary vector that lives until the loop ends, so each one
    // can be moved out instead of copied.
    for (OwnedValue& d : media_tool_definitions(music, video)) tools.push(std::move(d));
    if (with_routines) {
        tools.push(list_routines());
        tools.push(run_routine());
    }
    return tools;
}

// Gives one record for each routine in the order received. What happens to a device is joined into
// one text, so "a" and "b" become "a, b", and a routine without devices keeps an empty "changes"
// array.
OwnedValue routine_tool_records(std::span<const Routine> routines) {
    OwnedValue records = OwnedValue::array();
    records.reserve(routines.size());
    for (const Routine& r : routines) {
        OwnedValue changes = OwnedValue::array();
        changes.reserve(r.devices.size());
        for (const Touched& t : r.devices) {
            OwnedValue change = object_of(2);
            change.set("device", t.name);
            change.set("does", fmt::format("{}", fmt::join(t.says, ", ")));
            changes.push(std::move(change));
        }
        OwnedValue record = object_of(4);
        record.set("id", r.id);
        record.set("name", r.name);
        record.set("favorite", OwnedValue::boolean(r.favorite));
        record.set("changes", std::move(changes));
        records.push(std::move(record));
    }
    return records;
}

// Each stop tool comes only with its play tool. An empty catalog drops both, which also avoids
// offering an enum with no choices.
std::vector<OwnedValue> media_tool_definitions(const media::MusicCatalog& music, const media::VideoCatalog& video) {
    std::vector<OwnedValue> definitions;
    if (!music.styles.empty()) {
        definitions.push_back(play_music(music));
        definitions.push_back(
            definition("stop_music", "틀고 있는 음악을 끈다.", object_schema(OwnedValue::object(), {})));
    }
    if (!video.videos.empty()) {
        definitions.push_back(play_video(video));
        definitions.push_back(definition("stop_video", "두 번째 화면의 영상을 끄고 시계 화면으로 돌린다.",
                                         object_schema(OwnedValue::object(), {})));
    }
    return definitions;
}

// Handles the four media tools by name. The second value of the outcome is true when the call is
// refused, and in that case media_list is left as it was.
ToolOutcome run_media_tool(std::string_view tool, const json::Value& input, const media::MusicCatalog& music,
                           const media::VideoCatalog& video, std::vector<MediaAction>& media_list,
                           std::optional<std::uint64_t> shuffle_seed) {
    if (tool == "play_music") {
        const std::string_view wanted = input_text(input, "style");
        // Ids must match exactly, including case, unlike the choices of a device control.
        const auto style = std::ranges::find(music.styles, wanted, &media::Style::id);
        if (style == music.styles.end()) return {fmt::format("{} 라는 스타일은 없다", wanted), true};
        // The test is whether a seed was given, not its value, so a seed of 0 is passed on like
        // any other.
        std::vector<std::string> tracks = shuffle_seed ? media::shuffled_style_tracks(music, style->id, *shuffle_seed)
                                                       : media::shuffled_style_tracks(music, style->id);
        // Counted before the next line moves the tracks away, since the reply still needs the
        // number.
        const std::size_t count = tracks.size();
        media_list.push_back(PlayMusic{style->id, style->name, std::move(tracks), std::nullopt});
        return {fmt::format("{} {}곡을 틀었다. 답이 화면에 나온 뒤 재생이 시작된다.", style->name, count), false};
    }
    if (tool == "stop_music") {
        // Added without looking at what is playing or already in the list, so a stop after a play
        // leaves both actions there in that order.
        media_list.push_back(StopMusic{});
        return {"음악을 껐다.", false};
    }
    if (tool == "play_video") {
        const std::string_view wanted = input_text(input, "video");
        const auto found = std::ranges::find(video.videos, wanted, &media::Video::id);
        if (found == video.videos.end()) return {fmt::format("{} 라는 영상은 없다", wanted), true};
        media_list.push_back(PlayVideo{found->id, found->name});
        return {fmt::format("두 번째 화면에 {} 영상을 틀었다.", found->name), false};
    }
    if (tool == "stop_video") {
        media_list.push_back(StopVideo{});
        return {"두 번째 화면의 영상을 껐다.", false};
    }
    // The device, place, weather and routine tools from build_tools also end here as unknown, so
    // the caller must send those elsewhere first.
    return {fmt::format("{} 라는 도구는 없다", tool), true};
}

}  // namespace hv::kiosk::ai
