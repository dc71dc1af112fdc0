#pragma once
// Errors are values: a message with the chain of context texts that led to it.
#include <any>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace hv {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Marks the outermost link with a kind (a value type with ==): what a caller decides by
    // rather than by text, such as a login that is needed or a refusal with the server's code.
    // The mark stays with its link while contexts are added in front of it.
    template <class Kind>
    Error&& kind(Kind k) && {
        mark(std::any(std::move(k)), &same_kind<Kind>);
        return std::move(*this);
    }
    template <class Kind>
    Error& kind(Kind k) & {
        mark(std::any(std::move(k)), &same_kind<Kind>);
        return *this;
    }
    // The kind of the outermost link that carries one of this type, or none. Texts alone
    // never make a kind: an error that only reads like one is not one.
    template <class Kind>
    const Kind* find_kind() const {
        for (const Mark& m : marks_)
            if (const Kind* k = std::any_cast<Kind>(&m.value)) return k;
        return nullptr;
    }

    // Adds an outer context text ("설정을 읽지 못했다") in front of the chain.
    Error&& context(std::string text) && {
        chain_.insert(chain_.begin(), std::move(text));
        return std::move(*this);
    }
    Error& context(std::string text) & {
        chain_.insert(chain_.begin(), std::move(text));
        return *this;
    }

    // Outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    // The innermost text: the failure itself, without its contexts.
    const std::string& root() const;
    // The chain joined by ": ".
    std::string text() const;

    friend bool operator==(const Error& a, const Error& b);

private:
    struct Mark {
        std::size_t from_root;  // which link: 0 for the root, counted outwards
        std::any value;
        bool (*same)(const std::any&, const std::any&);
    };
    template <class Kind>
    static bool same_kind(const std::any& a, const std::any& b) {
        const Kind* x = std::any_cast<Kind>(&a);
        const Kind* y = std::any_cast<Kind>(&b);
        return x && y && *x == *y;
    }
    void mark(std::any value, bool (*same)(const std::any&, const std::any&));

    std::vector<std::string> chain_;
    std::vector<Mark> marks_;  // outermost link first
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Wraps a failed result's error in a context text; passes a success through.
template <class T>
Result<T> with_context(Result<T> r, std::string text) {
    if (!r) r.error().context(std::move(text));
    return r;
}

// What a program prints when it stops on an error: "오류: " and the chain.
std::string stop_text(const Error& e);

// "<system message> (os error N)", the form every system error takes inside a text.
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);
// An error whose message is that text; callers add their own context.
inline Error os_error(int code) { return Error(os_error_text(code)); }
inline Error os_error(const std::error_code& ec) { return Error(os_error_text(ec)); }

}  // namespace hv

// Returns the error of `expr` (a Result) from the enclosing function, or yields its value.
#define HV_TRY(expr)                                                                       \
    __extension__({                                                                        \
        auto&& hv_try_r_ = (expr);                                                         \
        if (!hv_try_r_) return std::unexpected<::hv::Error>(std::move(hv_try_r_).error()); \
        std::move(hv_try_r_).value();                                                      \
    })

// The same for a Status (no value).
#define HV_TRY_VOID(expr)                                                                  \
    do {                                                                                   \
        auto&& hv_try_r_ = (expr);                                                         \
        if (!hv_try_r_) return std::unexpected<::hv::Error>(std::move(hv_try_r_).error()); \
    } while (0)

// The two for a coroutine, which leaves by `co_return`. g++ 12 cannot hold a `co_return` inside a
// statement expression, so HV_CO_TRY names the result instead of yielding its value: it declares
// `name` from `expr` and returns its error, leaving `name` a Result known to hold a value. It
// declares, so it stands as a statement of its own block, not as the body of an unbraced if.
#define HV_CO_TRY(name, expr) \
    auto name = (expr);       \
    if (!name) co_return std::unexpected<::hv::Error>(std::move(name).error())

#define HV_CO_TRY_VOID(expr)                                                                  \
    do {                                                                                      \
        auto hv_try_r_ = (expr);                                                              \
        if (!hv_try_r_) co_return std::unexpected<::hv::Error>(std::move(hv_try_r_).error()); \
    } while (0)

// The two with a context text put in front of the error's chain on the way up; `text` is worked
// out only on a failure.
#define HV_CO_TRY_CTX(name, expr, text) \
    auto name = (expr);                 \
    if (!name) co_return std::unexpected<::hv::Error>(std::move(name).error().context(text))

#define HV_CO_TRY_VOID_CTX(expr, text)                                                                      \
    do {                                                                                                    \
        auto hv_try_r_ = (expr);                                                                            \
        if (!hv_try_r_) co_return std::unexpected<::hv::Error>(std::move(hv_try_r_).error().context(text)); \
    } while (0)
