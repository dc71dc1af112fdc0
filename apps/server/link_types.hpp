#pragma once
// The records the kiosk links carry through the fleet view and the session table. The server
// keeps each of them whole and never reads inside, so until their codec lands in libs/proto
// they are held as shared handles to the declared types; swapping in the values themselves
// changes only these aliases.
#include <memory>

#include "registry.hpp"
#include "sessions.hpp"

namespace hv::proto {
struct LauncherReport;
struct HostInfo;
struct DeviceCommand;
struct CommandReply;
}  // namespace hv::proto

namespace hv::server {

using LinkReport = std::shared_ptr<const proto::LauncherReport>;
using LinkHost = std::shared_ptr<const proto::HostInfo>;
using LinkCommand = std::shared_ptr<const proto::DeviceCommand>;
using LinkReply = std::shared_ptr<const proto::CommandReply>;

using DeviceRegistry = BasicDeviceRegistry<LinkReport, LinkHost>;
using SessionTable = BasicSessionTable<LinkCommand, LinkReply>;

// Compiled once, in registry.cpp and sessions.cpp.
extern template class BasicDeviceRegistry<LinkReport, LinkHost>;
extern template class BasicSessionTable<LinkCommand, LinkReply>;

}  // namespace hv::server
