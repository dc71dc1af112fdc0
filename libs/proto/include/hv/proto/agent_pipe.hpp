#pragma once
// The two lines of one exchange on the session agent's pipe: the launcher writes one `AgentAsk`,
// the agent answers one `AgentAnswer`, each one compact JSON object on one line. The agent reads
// and writes the same records.
#include <string>
#include <string_view>
#include <variant>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/proto/agent_status.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/identity_json.hpp"

namespace hv::proto {

// The agent's pipe, for every launcher of the PC.
inline constexpr std::string_view agent_pipe_name = "\\\\.\\pipe\\halvora-kiosk-agent";

// ---- launcher to agent (tag `kind`) ----

struct AgentAskStatus {
    friend bool operator==(const AgentAskStatus&, const AgentAskStatus&) = default;
};
HV_VARIANT_RECORD(AgentAskStatus, "AgentAsk::Status");

// A staged build handed to the agent to be tried. `retry` lets a version reverted before be
// tried again; `allow_older` lets it be older than the builds the agent keeps. Both read as
// false when left out; `allow_older` is written only when set, so older agents see the same line.
struct TryLauncher {
    ReleaseVersion version;
    bool retry = false;
    bool allow_older = false;
    friend bool operator==(const TryLauncher&, const TryLauncher&) = default;
};
HV_VARIANT_RECORD(TryLauncher, "AgentAsk::TryLauncher", HV_FIELD(version), HV_FIELD(retry, hv::json::defaulted),
                  HV_FIELD(allow_older, hv::json::defaulted | hv::json::omit_default));

struct ConfirmLauncher {
    ReleaseVersion version;
    friend bool operator==(const ConfirmLauncher&, const ConfirmLauncher&) = default;
};
HV_VARIANT_RECORD(ConfirmLauncher, "AgentAsk::ConfirmLauncher", HV_FIELD(version));

struct TryAgent {
    ReleaseVersion version;
    bool retry = false;
    bool allow_older = false;
    friend bool operator==(const TryAgent&, const TryAgent&) = default;
};
HV_VARIANT_RECORD(TryAgent, "AgentAsk::TryAgent", HV_FIELD(version), HV_FIELD(retry, hv::json::defaulted),
                  HV_FIELD(allow_older, hv::json::defaulted | hv::json::omit_default));

// Unknown: a kind this reader does not know; never written by the launcher.
struct AgentAsk : std::variant<AgentAskStatus, TryLauncher, ConfirmLauncher, TryAgent, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(AgentAsk, "AgentAsk", "kind", hv::json::unit_alt<AgentAskStatus>("status"),
          hv::json::member_alt<TryLauncher>("try_launcher"), hv::json::member_alt<ConfirmLauncher>("confirm_launcher"),
          hv::json::member_alt<TryAgent>("try_agent"), hv::json::unknown_alt());

// ---- agent to launcher (tag `kind`) ----

struct AgentAnswerStatus {
    AgentStatus status;
    friend bool operator==(const AgentAnswerStatus&, const AgentAnswerStatus&) = default;
};
HV_VARIANT_RECORD(AgentAnswerStatus, "AgentAnswer::Status", HV_FIELD(status));

struct AgentAnswerDone {
    std::string message;
    friend bool operator==(const AgentAnswerDone&, const AgentAnswerDone&) = default;
};
HV_VARIANT_RECORD(AgentAnswerDone, "AgentAnswer::Done", HV_FIELD(message));

struct AgentAnswerFailed {
    std::string reason;
    friend bool operator==(const AgentAnswerFailed&, const AgentAnswerFailed&) = default;
};
HV_VARIANT_RECORD(AgentAnswerFailed, "AgentAnswer::Failed", HV_FIELD(reason));

// The agent does not support the request.
struct AgentAnswerUnsupported {
    friend bool operator==(const AgentAnswerUnsupported&, const AgentAnswerUnsupported&) = default;
};
HV_VARIANT_RECORD(AgentAnswerUnsupported, "AgentAnswer::Unsupported");

// Unknown: the answer of a newer agent that this reader does not know.
struct AgentAnswer
    : std::variant<AgentAnswerStatus, AgentAnswerDone, AgentAnswerFailed, AgentAnswerUnsupported, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(AgentAnswer, "AgentAnswer", "kind", hv::json::member_alt<AgentAnswerStatus>("status"),
          hv::json::member_alt<AgentAnswerDone>("done"), hv::json::member_alt<AgentAnswerFailed>("failed"),
          hv::json::unit_alt<AgentAnswerUnsupported>("unsupported"), hv::json::unknown_alt());

// The compact text of one line, without the line feed. Cannot fail for any value.
std::string encode_agent_ask(const AgentAsk& ask);
std::string encode_agent_answer(const AgentAnswer& answer);

// One line's text: one JSON value, only JSON white space (the line feed included) after it.
// Unknown kinds read as Unknown; one unreadable part makes the whole line unreadable.
Result<AgentAsk> read_agent_ask(std::string_view text);
Result<AgentAnswer> read_agent_answer(std::string_view text);

}  // namespace hv::proto
