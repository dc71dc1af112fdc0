#pragma once
// One resident's question to the assistant: the question with its time, place and devices
// ahead of it, the remembered conversation, the tool rounds with their on-screen
// confirmation, and the answer the page shows and speaks. Also the page commands ai_ask,
// ai_reset and ai_confirm.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/json/value.hpp"
#include "hv/kiosk/ai/tools.hpp"
#include "hv/kiosk/records/devices.hpp"
#include "hv/kiosk/records/plans.hpp"
#include "hv/kiosk/records/routine_preview.hpp"
#include "hv/kiosk/records/screen.hpp"
#include "hv/kiosk/shared.hpp"

namespace hv::kiosk {
class CommandTable;
}

namespace hv::kiosk::ai {

// At most this many rounds of tools in one question.
inline constexpr unsigned max_tool_rounds = 4;
// A confirmation the screen has not answered within this time counts as "no".
inline constexpr std::chrono::seconds confirm_limit{30};
// This many device changes in one question are confirmed on the screen first, however many
// calls they came in.
inline constexpr std::size_t confirmed_changes = 4;
// A question is at most as long as the page's input lets one be typed, in characters.
inline constexpr std::size_t question_chars = 500;

// The error of a question whose conversation was reset (the tab left, its idle time out)
// while it ran: it ends without sending anything more, and its answer is dropped.
struct ConversationEnded {
    bool operator==(const ConversationEnded&) const = default;
};

extern const std::string_view ask_system_prompt;

// What the tools of one question gathered for its answer.
struct Gathered {
    std::vector<Action> actions;
    std::vector<MediaAction> media;
    std::vector<std::string> routines_sent;  // confirmed for running in this question
    std::optional<PlacesAnswer> places;      // of the last search that succeeded
    // Devices changed in this question without asking the screen: a plan that would bring
    // them to confirmed_changes is asked about, as one of that size is.
    std::size_t unconfirmed_changes = 0;
    // The conversation's generation when the question began; once a reset raised it, the
    // question's tools send nothing.
    std::uint64_t generation = 0;
};

// Whether `generation` is still the conversation's: no reset came since.
bool conversation_current(Shared& shared, std::uint64_t generation);

// "[지금] ...\n[장소] ...\n[이 공간의 기기] ...\n\n{question}"; the place "모름" when none.
std::string question_text(std::string_view question, std::string_view now, const std::optional<std::string>& place,
                          std::span<const Device> devices);

// The answer to one question, or the error that ended it. Tools that ran before a failure keep
// their effects; only a question answered in words is remembered.
boost::asio::awaitable<Result<AssistantAnswer>> claude_ask(Shared& shared, std::string question, std::string now,
                                                           std::optional<std::string> place,
                                                           std::vector<Device> devices);

// One tool call of a reply, carried out; every failure is an outcome for the model.
boost::asio::awaitable<ToolOutcome> run_tool_call(const hv::json::Value& call, std::span<const Device> devices,
                                                  Shared& shared, Gathered& gathered);

// The routines the assistant may offer and run, read afresh from the IoT service.
boost::asio::awaitable<Result<std::vector<Routine>>> routines_for_tools(Shared& shared);

// What the screen is asked to confirm: device changes in plan order, or one routine run.
using ConfirmSubject = std::variant<std::vector<Planned>, Routine>;

// Shows the "ai-confirm" dialog on `main` and waits up to confirm_limit for its answer; true
// only for a "yes" to this very dialog in time. A newer confirmation or a reset of the
// conversation ends this one with false; a question of a conversation that was reset shows
// nothing and gets false at once.
boost::asio::awaitable<bool> ask_confirmation(ConfirmSubject subject, Shared& shared, std::uint64_t generation);

// The page's answer to the dialog `id`: handed to its confirmation when that is the one
// waiting in the current conversation, ignored otherwise. Never fails.
void answer_confirmation(Shared& shared, std::uint64_t id, bool ok);

// ai_ask, ai_reset and ai_confirm.
void add_ask_commands(CommandTable& table);

}  // namespace hv::kiosk::ai
