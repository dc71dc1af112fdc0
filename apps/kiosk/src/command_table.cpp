/*
 * Maps command names to coroutine handlers and turns raw argument text into a JSON object for
 * them. run looks up the name, reads the text through CommandArgs::read and awaits the handler, so
 * a handler gets arguments only when their root is an object. Unknown names and unreadable
 * arguments end in failed replies, while adding a name twice throws.
 */
#include "hv/kiosk/command_table.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace hv::kiosk {

Error missing_key_error(std::string_view command, std::string_view key) {
    return Error(fmt::format("command {} missing required key {}", command, key));
}

Error invalid_args_error(std::string_view command, std::string_view arg, const Error& reader) {
    return Error(fmt::format("invalid args `{}` for command `{}`: {}", arg, command, reader.text()));
}

Result<CommandArgs> CommandArgs::read(std::string command, std::string text) {
    CommandArgs args;
    args.command_ = std::move(command);
    // Kept on the heap because the parsed document's texts point into it: moving CommandArgs then
    // leaves the characters where they are.
    args.text_ = std::make_unique<std::string>(std::move(text));
    auto doc = hv::json::parse(*args.text_, hv::json::ParseOptions{.max_depth = 128});
    if (!doc) return fail(std::move(doc.error()).context(fmt::format("명령 {} 의 인자를 읽지 못했다", args.command_)));
    args.doc_ = std::make_unique<hv::json::Document>(std::move(*doc));
    if (args.doc_->root.is_null()) args.doc_->root = hv::json::Value::object({});
    if (!args.doc_->root.is_object()) return fail(fmt::format("명령 {} 의 인자가 JSON 객체가 아니다", args.command_));
    return args;
}

const hv::json::Value* CommandArgs::find(std::string_view key) const {
    for (const hv::json::Value& member : doc_->root.items())
        if (member.key() == key) return &member;
    return nullptr;
}

void CommandTable::add(std::string name, CommandHandler handler) {
    if (!handlers_.try_emplace(name, std::move(handler)).second)
        throw std::logic_error(fmt::format("명령 {} 이 두 번 등록되었다", name));
}

boost::asio::awaitable<CommandReply> CommandTable::run(Shared& shared, std::string name, std::string args) const {
    auto it = handlers_.find(name);
    if (it == handlers_.end()) co_return fail(fmt::format("모르는 명령이다: {}", name));
    // An empty text and "null" both read as no arguments.
    if (args.find_first_not_of(" \t\r\n") == std::string::npos) args = "null";
    HV_CO_TRY(read, CommandArgs::read(name, std::move(args)));
    const CommandArgs& page_args = *read;
    // The handler holds a reference into this coroutine's frame, which stays alive until the
    // handler has finished.
    co_return co_await it->second(shared, page_args);
}

}  // namespace hv::kiosk
