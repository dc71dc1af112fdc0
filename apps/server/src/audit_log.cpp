/*
 * Gathers audit rows from callers and commits them in batches on thread_. A row and its completion
 * callback wait in waiting_ under mu_ until commit_waiting takes the whole list, writes it with
 * one store call and answers each callback. The awaitable write suspends until that answer
 * arrives.
 */
#include "hv/server/audit_log.hpp"

#include <stdexcept>
#include <utility>

namespace hv::server {

boost::asio::awaitable<Status> AuditLog::write(Store::AuditRow row) {
    auto [done, answered] = async::one_shot<Status>();
    hand_over(std::move(row), std::move(done));
    auto [ec, got] = co_await answered.async_receive();
    if (ec || !got) throw std::runtime_error("저장 작업이 끝나기 전에 서버가 멈췄다");
    co_return std::move(*got);
}

void AuditLog::hand_over(Store::AuditRow row, async::OneShotSender<Status> done) {
    hand_over(std::move(row),
              [done = std::move(done)](Status written) mutable { std::move(done).send(std::move(written)); });
}

void AuditLog::hand_over(Store::AuditRow row, std::move_only_function<void(Status)> done) {
    bool post = false;
    {
        std::lock_guard lock(mu_);
        waiting_.push_back(Waiting{std::move(row), std::move(done)});
        // Three rows queued before the commit runs post it once, on the first.
        post = !std::exchange(scheduled_, true);
    }
    if (post) thread_.post([this] { commit_waiting(); });
}

void AuditLog::commit_waiting() {
    std::vector<Waiting> batch;
    {
        std::lock_guard lock(mu_);
        batch.swap(waiting_);
        // Cleared under the same lock as the swap, so a row queued afterwards posts a new commit
        // instead of being stranded.
        scheduled_ = false;
    }
    std::vector<Store::AuditRow> rows;
    rows.reserve(batch.size());
    for (auto& w : batch) rows.push_back(std::move(w.row));
    std::vector<Status> written = store_.write_audits(rows);
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(written[i]));
}

}  // namespace hv::server
