#pragma once
// multipart/form-data bodies (RFC 7578), as an upload to a speech service is sent.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hv::http {

struct FormPart {
    std::string name;
    std::string value;                    // the bytes, as they are
    std::optional<std::string> filename;  // a file part: sent with its name and its content type
    std::string content_type;             // written only when not empty
};

struct FormBody {
    std::string content_type;  // "multipart/form-data; boundary=..."
    std::string body;
};

// The parts in order, each as
//   --<boundary>\r\nContent-Disposition: form-data; name="<name>"[; filename="<file>"]\r\n
//   [Content-Type: <type>\r\n]\r\n<value>\r\n
// and "--<boundary>--\r\n" after the last. In a name or a file name '"', CR and LF are written
// %22, %0D and %0A, as browsers send them. The boundary is "hv-" and 32 random hex digits.
FormBody multipart_form(std::span<const FormPart> parts);
// The same with a boundary of the caller's, for tests that compare bytes.
FormBody multipart_form(std::span<const FormPart> parts, std::string_view boundary);

}  // namespace hv::http
