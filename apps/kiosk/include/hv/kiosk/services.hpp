#pragma once
// The start-up steps that fill Shared with the services' keys and clients, and the
// `save-ai-keys` subcommand, which stores keys without opening a window.
#include <cstdio>

#include "hv/error.hpp"
#include "hv/http/client.hpp"
#include "hv/kiosk/shared.hpp"

namespace hv::kiosk {

// The data folder and the keys of this run: "ai-keys" in the data folder, read once.
void load_keys_at_start(Shared& shared);

struct ServiceSettings {
    // The picture fetcher's client; strict in the program.
    hv::http::ClientSettings pictures;
};
// The Kakao client (HV_KAKAO_BASE over its default; the kakao_rest key as loaded) and the
// picture fetcher, both over Shared's handed-out pictures. A failure stops the start-up.
Status build_place_services(Shared& shared, ServiceSettings settings = {});

// `save-ai-keys`: the keys in the environment merged into the stored ones and saved. Exit 2
// when the environment holds none, 1 when the data folder is unknown or the save fails, else
// 0. Prints the key names and the file's path, never a key.
int save_ai_keys_command(std::FILE* out, std::FILE* err);

}  // namespace hv::kiosk
