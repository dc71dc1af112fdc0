#pragma once
// Error entries in the system log under a program's source name, as the Windows event log
// takes them (error type, category 0, event id 1, the text as the one insertion string).
// Here: syslog at error level with the source as its ident; with HV_EVENT_LOG set, one JSON
// line {source, type, category, id, text} appended to that file instead, for tests.
#include <string_view>

namespace hv::platform {

// Nothing is reported when the entry cannot be written.
void report_event(std::string_view source, std::string_view text);

}  // namespace hv::platform
