#pragma once
// The assistant's state in Shared: the remembered questions, and the one confirmation the
// screen may answer. Both are behind short locks, never held across a request or a wait.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "hv/async/channel.hpp"

namespace hv::kiosk::ai {

// Whether the routine tools are offered in this conversation; decided by its first question.
enum class RoutineTools { undecided, yes, no };

// Questions kept for follow-ups; the oldest goes first.
inline constexpr std::size_t remembered_questions = 10;
// And no more than this many bytes of their messages, which go with every later question: a
// few answers of megabytes (a reply may be 8 MiB) must not stay in memory, nor fill the model's
// window. Ten ordinary questions fit well within it.
inline constexpr std::size_t remembered_bytes = 256 * 1024;

struct Conversation {
    // One entry per answered question: each of its messages as compact JSON text, in order.
    std::deque<std::vector<std::string>> turns;
    // Raised by every reset, so a question that was running then stores nothing.
    std::uint64_t generation = 0;
    RoutineTools routine_tools = RoutineTools::undecided;
};

// The confirmation the page may still answer, by the id its dialog was shown with, and the
// conversation generation of the question that asked.
struct PendingConfirm {
    std::uint64_t id = 0;
    hv::async::OneShotSender<bool> answer;
    std::uint64_t generation = 0;
};

}  // namespace hv::kiosk::ai
