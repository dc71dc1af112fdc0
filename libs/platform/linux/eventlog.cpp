/*
 * Reports an error event either as one JSON line appended to the file named by HV_EVENT_LOG or,
 * when that is unset or empty, to syslog.
 */
#include "hv/platform/eventlog.hpp"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hv/fd.hpp"

namespace hv::platform {
namespace {

// Bytes of 0x80 and above pass unchanged, so UTF-8 stays as it is. The loop variable is unsigned
// because a signed one would be negative there and fall under the 0x20 test.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

void report_event(std::string_view source, std::string_view text) {
    if (const char* file = std::getenv("HV_EVENT_LOG"); file && *file) {
        const std::string line = "{\"source\":" + json_string(source) +
                                 ",\"type\":\"error\",\"category\":0,\"id\":1,"
                                 "\"text\":" +
                                 json_string(text) + "}\n";
        Fd fd(::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (fd) (void)write_all(fd.get(), line);
        return;
    }
    // openlog keeps the pointer it is given, so this copy must live until closelog; it also
    // supplies the terminating zero a string_view may lack.
    const std::string ident(source);
    ::openlog(ident.c_str(), LOG_PID, LOG_USER);
    ::syslog(LOG_ERR, "%.*s", static_cast<int>(text.size()), text.data());
    ::closelog();
}

}  // namespace hv::platform
