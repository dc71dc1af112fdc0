#pragma once
// The channel on the wire and the versions its kiosks are to run. Kept apart from the
// operator messages because the kiosk link's target message carries the same record.
#include <optional>

#include "hv/json/codec.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/identity_json.hpp"

namespace hv::proto {

// "dev" or "prod", exactly; no catch-all, so any other name refuses the message.
HV_NAMES(Channel, "dev", "prod");

// The application and media versions the kiosks of one channel are to run.
struct ChannelTarget {
    std::optional<ReleaseVersion> app;
    std::optional<ReleaseVersion> media;
    friend bool operator==(const ChannelTarget&, const ChannelTarget&) = default;
};
// `app` is written as null when absent, `media` left out. The operator tools' readers name
// the record "Target" in their failure texts and take an empty object or array.
HV_RECORD(ChannelTarget, "Target", HV_FIELD(app, hv::json::defaulted),
          HV_FIELD(media, hv::json::defaulted | hv::json::omit_none));

}  // namespace hv::proto
