#pragma once
// The table of the commands the pages call, from name to handler. A handler reads its arguments
// through CommandArgs, whose readers word a missing or unreadable argument the one way every
// command shares, and answers compact JSON text or an error, which the page gets as its chain
// joined by ": ". A feature adds its commands with one `add` per command in its own
// `add_..._commands(CommandTable&)`, called from `kiosk_commands` (commands.hpp).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/kiosk/shared.hpp"

namespace hv::kiosk {

Error missing_key_error(std::string_view command, std::string_view key);
Error invalid_args_error(std::string_view command, std::string_view arg, const Error& reader);

// A command's page arguments: one JSON object, as the page sent it.
class CommandArgs {
public:
    // An empty text or null stands for no arguments; anything else must be an object.
    static Result<CommandArgs> read(std::string command, std::string text);

    const std::string& command() const { return command_; }
    // The member `key`, none when absent.
    const hv::json::Value* find(std::string_view key) const;

    template <class T>
    Result<T> required(std::string_view key) const {
        const hv::json::Value* v = find(key);
        if (!v) return fail(missing_key_error(command_, key));
        return read_as<T>(key, *v);
    }
    // Absent and null are both none.
    template <class T>
    Result<std::optional<T>> optional(std::string_view key) const {
        const hv::json::Value* v = find(key);
        if (!v || v->is_null()) return std::optional<T>();
        auto r = HV_TRY(read_as<T>(key, *v));
        return std::optional<T>(std::move(r));
    }

private:
    template <class T>
    Result<T> read_as(std::string_view key, const hv::json::Value& v) const {
        auto r = hv::json::decode_value<T>(v);
        if (!r) return fail(invalid_args_error(command_, key, r.error()));
        return r;
    }

    std::string command_;
    // The document's strings point into the text: both stay where they are when args move.
    std::unique_ptr<std::string> text_;
    std::unique_ptr<hv::json::Document> doc_;
};

// A handler's answer: compact JSON text ("null" for nothing).
using CommandReply = Result<std::string>;
// Handlers are plain functions or captureless lambdas: a coroutine's captures die with the
// lambda object, long before it ends. What they need lives in Shared.
using CommandHandler = std::function<boost::asio::awaitable<CommandReply>(Shared&, const CommandArgs&)>;

class CommandTable {
public:
    // A second handler for one name is a program fault.
    void add(std::string name, CommandHandler handler);
    bool contains(std::string_view name) const { return handlers_.contains(name); }

    // Runs the command `name` with the page's argument text.
    boost::asio::awaitable<CommandReply> run(Shared& shared, std::string name, std::string args) const;

private:
    std::map<std::string, CommandHandler, std::less<>> handlers_;
};

}  // namespace hv::kiosk
