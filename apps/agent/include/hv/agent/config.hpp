#pragma once
// config.json in the agent folder: how the install script describes this kiosk PC to the
// agent. The agent only reads it.
#include <filesystem>
#include <optional>
#include <string>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"

namespace hv::agent {

struct AutoLogon {
    std::string user;    // Winlogon DefaultUserName
    std::string domain;  // DefaultDomainName; the computer's name for a local account
    friend bool operator==(const AutoLogon&, const AutoLogon&) = default;
};
HV_RECORD(AutoLogon, "AutoLogon", HV_FIELD(user), HV_FIELD(domain));

// Texts and paths are taken as written: nothing is trimmed, matched or looked up on disk.
struct Config {
    std::string kiosk_user_sid;
    std::string launcher;  // the installed launcher, started when no launcher release is in use
    std::string data_dir;  // the launcher's data folder
    std::string server;
    std::optional<std::string> releases;
    std::optional<std::string> iot_api;
    bool windowed = false;
    bool block_task_manager = false;
    std::optional<AutoLogon> auto_logon;  // written by the install script once auto-logon succeeded
    friend bool operator==(const Config&, const Config&) = default;
};
HV_RECORD(Config, "Config", HV_FIELD(kiosk_user_sid), HV_FIELD(launcher), HV_FIELD(data_dir), HV_FIELD(server),
          HV_FIELD(releases), HV_FIELD(iot_api), HV_FIELD(windowed, hv::json::defaulted),
          HV_FIELD(block_task_manager, hv::json::defaulted), HV_FIELD(auto_logon));

inline constexpr const char* config_file_name = "config.json";

// The whole file as one Config: byte order marks in front skipped, nothing but white space
// after the object. Every failure names the path as given.
Result<Config> load_config(const std::filesystem::path& path);

}  // namespace hv::agent
