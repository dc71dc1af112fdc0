/*
 * Builds a multipart/form-data body along with the Content-Type value that announces its boundary.
 * One overload draws a random boundary and passes it to the other, which writes the parts in the
 * order given. Names and filenames are escaped on the way, values copied byte for byte.
 */
#include "hv/http/multipart.hpp"

#include "hv/crypto.hpp"
#include "hv/hex.hpp"

namespace hv::http {
namespace {

// A name inside the quotes of Content-Disposition.
void append_quoted_name(std::string& out, std::string_view name) {
    for (char c : name) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
}

}  // namespace

FormBody multipart_form(std::span<const FormPart> parts) {
    // 16 bytes become 32 hex digits, so the boundary has 35 characters, within MIME's limit of 70.
    return multipart_form(parts, "hv-" + hex_encode(crypto::random_bytes(16)));
}

FormBody multipart_form(std::span<const FormPart> parts, std::string_view boundary) {
    FormBody out;
    out.content_type = "multipart/form-data; boundary=" + std::string(boundary);
    std::size_t size = 0;
    for (const auto& p : parts) size += p.value.size() + p.name.size() + 128;
    // Only an estimate: filenames and content types aren't counted, and the string grows if
    // needed.
    out.body.reserve(size + boundary.size() * (parts.size() + 1));
    for (const auto& p : parts) {
        out.body += "--";
        out.body += boundary;
        out.body += "\r\nContent-Disposition: form-data; name=\"";
        append_quoted_name(out.body, p.name);
        out.body += '"';
        if (p.filename) {
            out.body += "; filename=\"";
            append_quoted_name(out.body, *p.filename);
            out.body += '"';
        }
        out.body += "\r\n";
        if (!p.content_type.empty()) {
            out.body += "Content-Type: ";
            out.body += p.content_type;
            out.body += "\r\n";
        }
        // The empty line ends the headers, so it is written even without a Content-Type.
        out.body += "\r\n";
        out.body += p.value;
        // This CRLF belongs to the next delimiter, not to the value.
        out.body += "\r\n";
    }
    out.body += "--";
    out.body += boundary;
    out.body += "--\r\n";
    return out;
}

}  // namespace hv::http
