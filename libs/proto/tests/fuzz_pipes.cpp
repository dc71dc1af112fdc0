// libFuzzer target: the lines of the application pipe and the agent pipe never crash their
// readers, and what they read, written back, reads again to the same text.
#include <cstdint>
#include <string_view>

#include "hv/proto/agent_pipe.hpp"
#include "hv/proto/app_pipe.hpp"
#include "hv/testing/round_trip.hpp"

namespace proto = hv::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    hv::testing::stable(text, proto::read_app_up_text, proto::encode_app_up);
    hv::testing::stable(text, proto::read_app_down_text, proto::encode_app_down);
    hv::testing::stable(text, proto::read_agent_ask, proto::encode_agent_ask);
    hv::testing::stable(text, proto::read_agent_answer, proto::encode_agent_answer);
    return 0;
}
