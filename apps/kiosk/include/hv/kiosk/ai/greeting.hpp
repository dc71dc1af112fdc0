#pragma once
// The home screen's two-line greeting, written by the messages service from the weather: kept
// while the weather key stays the same, and not written anew more often than once per
// minimum interval while the key changes.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/json/value.hpp"
#include "hv/kiosk/command_table.hpp"
#include "hv/kiosk/records/weather.hpp"
#include "hv/kiosk/shared.hpp"

namespace hv::kiosk::ai {

struct Greeting {
    std::string line1;
    std::string line2;
    friend bool operator==(const Greeting&, const Greeting&) = default;
};

// The system prompt of the greeting request, six lines.
extern const std::string_view greeting_prompt;

// The request body for the weather brief `brief`: the model, the prompt, the two-string
// output schema and the one user message.
std::string greeting_request_body(std::string_view brief);

// The cached greeting when its weather key is unchanged; else, when the slot is empty or at
// least `min_interval` has passed since it was stored, a new one from the messages service,
// stored with the clock's time. `key` is the anthropic key.
boost::asio::awaitable<Result<Greeting>> make_greeting(std::chrono::seconds min_interval, Shared& shared,
                                                       std::optional<std::string> key, Weather weather);
// The same with the anthropic key loaded in `shared`.
boost::asio::awaitable<Result<Greeting>> make_greeting(std::chrono::seconds min_interval, Shared& shared,
                                                       Weather weather);

// {"line1":…,"line2":…}
std::string write_greeting(const Greeting& greeting);

// One line of the model's answer cleaned for the screen: a string's text (anything else is
// empty) with line breaks, quotation marks and backticks as blanks, runs of white space as
// one blank, no full stops at the end, at most 20 characters.
std::string tidy_greeting_line(const hv::json::Value& value);

// ai_greeting {weather} → the greeting, with a minimum interval of an hour.
inline constexpr std::chrono::seconds greeting_interval{3600};
void add_greeting_commands(CommandTable& table);

}  // namespace hv::kiosk::ai
