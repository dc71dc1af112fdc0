#pragma once
// Audit rows of relayed commands on their way to the store. A relay answers only once its
// row is committed; rows handed over while a commit is under way are committed together by
// the next one, so relays finishing at the same moment share one disk flush instead of each
// waiting out the flushes of those before it.
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hv/async/channel.hpp"
#include "hv/error.hpp"
#include "hv/server/store.hpp"
#include "hv/server/workers.hpp"

namespace hv::server {

class AuditLog {
public:
    AuditLog(Store& store, Workers& thread) : store_(store), thread_(thread) {}
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    // Gives the outcome of the commit that took the row. The row is committed, or not at
    // all, whether or not the waiting task is still there.
    boost::asio::awaitable<Status> write(Store::AuditRow row);
    // The same from any thread, the outcome sent to `done`.
    void hand_over(Store::AuditRow row, async::OneShotSender<Status> done);
    // The same, `done` called on the store's thread as soon as the commit is over (or dropped
    // unrun when the thread goes first). It runs before the next commit begins: it must be short.
    void hand_over(Store::AuditRow row, std::move_only_function<void(Status)> done);

private:
    struct Waiting {
        Store::AuditRow row;
        std::move_only_function<void(Status)> done;
    };
    // On the store's thread: every row handed over so far, in one transaction.
    void commit_waiting();

    Store& store_;
    Workers& thread_;  // the store's one thread
    std::mutex mu_;    // taken alone, never with another lock
    std::vector<Waiting> waiting_;
    bool scheduled_ = false;  // a commit is posted and has not taken the rows yet
};

}  // namespace hv::server
