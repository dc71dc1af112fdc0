/*
 * Turns the words that come back from a layer swap or a media sync into rollout outcomes, and
 * folds one kiosk's layer outcomes into a single result. Names and labels for printing are found
 * by the outcome's numeric value, and is_failure compares that value, so the order of the enum is
 * a contract shared by this code.
 */
#include "hv/hvk/rollout.hpp"

#include <array>
#include <utility>

namespace hv::hvk {
namespace {

// Indexed by the numeric value of RolloutOutcome, so a new outcome needs its label at the same
// position.
constexpr std::array<std::string_view, 14> labels = {
    "적용됨",
    "이미 그 버전",
    "파일이 같아 그대로",
    "받아들이지 않음",
    "이 기기에서는 원격으로 바꿀 수 없음",
    "적힌 버전이 뜨지 못해 다른 것이 돎",
    "되돌림",
    "판정을 받지 못함",
    "보냈지만 결과를 모름",
    "보내지 못함",
    "받지 못함",
    "받는 중에 기한이 지남",
    "꺼져 있어 건너뜀",
    "보내지 않음",
};

struct Named {
    std::string_view name;
    RolloutOutcome outcome;
};

constexpr Named layer_names[] = {
    {"applied", RolloutOutcome::Applied},        {"already", RolloutOutcome::Already},
    {"timeout", RolloutOutcome::ApplyTimeout},   {"vanished", RolloutOutcome::Vanished},
    {"rolled_back", RolloutOutcome::RolledBack}, {"unsupported", RolloutOutcome::Unsupported},
    {"fallen_back", RolloutOutcome::FallenBack}, {"send_failed", RolloutOutcome::SendFailed},
};

constexpr Named media_names[] = {
    {"synced", RolloutOutcome::Applied},      {"failed", RolloutOutcome::FetchFailed},
    {"already", RolloutOutcome::Already},     {"timeout", RolloutOutcome::FetchTimeout},
    {"offline", RolloutOutcome::Offline},     {"vanished", RolloutOutcome::Vanished},
    {"unchanged", RolloutOutcome::Unchanged}, {"unsupported", RolloutOutcome::Unsupported},
};

// The first row with this name wins. A word without a row gives otherwise, so a new word has to be
// added to its table to be told apart.
template <std::size_t N>
RolloutOutcome match(const Named (&table)[N], std::string_view name, RolloutOutcome otherwise) {
    for (const auto& n : table)
        if (n.name == name) return n.outcome;
    return otherwise;
}

}  // namespace

// Rests on declaration order: what stands after Unchanged counts as a failure, Offline included,
// which is why ship_lines asks for Offline separately.
bool is_failure(RolloutOutcome outcome) { return outcome > RolloutOutcome::Unchanged; }

std::string_view outcome_name(RolloutOutcome outcome) {
    return hv_json_names(static_cast<const RolloutOutcome*>(nullptr)).names[static_cast<std::size_t>(outcome)];
}

std::string_view outcome_label(RolloutOutcome outcome) { return labels[static_cast<std::size_t>(outcome)]; }

// An unknown word becomes Refused, which stops a ship run.
RolloutOutcome outcome_from_name(std::string_view name) { return match(layer_names, name, RolloutOutcome::Refused); }

RolloutOutcome media_outcome_from_name(std::string_view name) {
    return match(media_names, name, RolloutOutcome::SendFailed);
}

std::string_view layer_label(Layer layer) { return layer == Layer::Agent ? "에이전트" : "런처"; }

// Starts from Already; Applied lifts it, and the first failing layer sets both result and detail
// and ends the scan. Applied then RolledBack gives RolledBack, while an empty list stays Already.
DeviceResult device_result(proto::KioskId kiosk_id, std::string from, std::vector<LayerResult> layers) {
    DeviceResult out{std::move(kiosk_id), RolloutOutcome::Already, std::move(from), std::nullopt, {}};
    for (const auto& layer : layers) {
        if (is_failure(layer.result)) {
            out.result = layer.result;
            out.detail = layer.detail;
            break;
        }
        if (layer.result == RolloutOutcome::Applied) out.result = RolloutOutcome::Applied;
    }
    out.layers = std::move(layers);
    return out;
}

}  // namespace hv::hvk
