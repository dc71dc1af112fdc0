// The identity hv-boot hands the agent through its environment.
#include "hv/agent/run.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace hv::agent {
namespace {

// Puts rows of role, version and note into the process environment and checks what
// read_agent_identity makes of them. A nullopt unsets the variable, so no row inherits a value
// from the row before it.
void set(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

// The three fields are judged separately: a bad one comes back empty without spoiling the others.
TEST(AgentIdentity, ReadFromTheEnvironment) {
    using proto::AgentRole;
    // The first three columns go in, the last three are expected back. The last two rows mark the
    // length limit, 40 characters accepted and 41 refused; the 40-character row also carries a
    // note that is not valid UTF-8, which is dropped while the version stays.
    struct {
        std::optional<std::string> role, version, note;
        std::optional<AgentRole> want_role;
        std::optional<std::string> want_version, want_note;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"trial", "2026.11.09-1", "시험", AgentRole::Trial, "2026.11.09-1", "시험"},
        {"current", "1.2.3", " x ", AgentRole::Current, "1.2.3", " x "},
        {"previous", std::nullopt, std::nullopt, AgentRole::Previous, std::nullopt, std::nullopt},
        {"bundled", std::nullopt, std::nullopt, AgentRole::Bundled, std::nullopt, std::nullopt},
        // Letter case counts, and no other name is a role.
        {"Trial", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"unknown", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {" trial", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        // A text that is no release version is no version.
        {"", "", "", std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "-1.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "1.0 beta", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, std::string(41, 'a'), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, std::string(40, 'a'), "\xFF", std::nullopt, std::string(40, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        set("HV_AGENT_ROLE", c.role);
        set("HV_AGENT_VERSION", c.version);
        set("HV_AGENT_NOTE", c.note);
        const AgentIdentity id = read_agent_identity();
        // Names the row in a failure message, with "-" for an unset variable.
        const std::string shown = c.role.value_or("-") + " / " + c.version.value_or("-") + " / " + c.note.value_or("-");
        // EXPECT rather than ASSERT, so the remaining rows and the clean-up after the loop still
        // run.
        EXPECT_EQ(id.role, c.want_role) << shown;
        EXPECT_EQ(id.version ? std::optional<std::string>(id.version->str()) : std::nullopt, c.want_version) << shown;
        EXPECT_EQ(id.note, c.want_note) << shown;
    }
    set("HV_AGENT_ROLE", std::nullopt);
    set("HV_AGENT_VERSION", std::nullopt);
    set("HV_AGENT_NOTE", std::nullopt);
}

}  // namespace
}  // namespace hv::agent
