#pragma once
// The sim machine's files are asked for many times a second (every session query reads the
// session table), and they change seldom.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hv/error.hpp"

namespace hv::platform::detail {

struct SimText {
    std::shared_ptr<const std::string> text;  // none when the file does not exist
    // The same number only for the same text of the same unchanged file; 0 for a text read
    // afresh and not kept.
    std::uint64_t serial = 0;
};

// What read_file_if_present gives for `path`. A file unchanged since it was last read (same
// file, size, modification and change times), whose change time lies well before that read so
// that no later write can carry the same times, is taken from memory; anything else is read.
Result<SimText> read_sim_text(const std::filesystem::path& path, std::size_t limit);
Result<std::optional<std::string>> read_sim_file(const std::filesystem::path& path, std::size_t limit);

// The value last decoded from a kept text, given again for the same text instead of decoding it
// anew; a failure to decode is never kept.
template <class T>
class Decoded {
public:
    template <class Decode>
    Result<T> get(const SimText& t, Decode decode) {
        if (t.serial) {
            std::lock_guard lock(mu_);
            if (serial_ == t.serial) return value_;
        }
        Result<T> v = decode(*t.text);
        if (v && t.serial) {
            std::lock_guard lock(mu_);
            serial_ = t.serial;
            value_ = *v;
        }
        return v;
    }

private:
    std::mutex mu_;
    std::uint64_t serial_ = 0;
    T value_{};
};

}  // namespace hv::platform::detail
