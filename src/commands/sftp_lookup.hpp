#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "base/error.hpp"
#include "bridge/answer.hpp"
#include "sftp/sftp_session.hpp"
#include "state/app_state.hpp"

namespace commands {

// The first step of every command that names an SFTP session: a share of the session, taken under
// sftp_sessions, which is let go before any exchange with the server.
inline base::Result<std::shared_ptr<sftp::SftpSession>> find_sftp_session(app::AppState& state,
                                                                          std::uint64_t id) {
    auto list = state.sftp_sessions.lock();
    if (!list) return std::move(list).error();
    if (id >= (*list)->size() || (**list)[id] == nullptr) return base::Error("SFTP session not found");
    return (**list)[id];
}

// Runs `use` on the session named by the call's "sftpId".
template <class Use>
bridge::Answer with_session(app::AppState& state, const bridge::Args& args, Use&& use) {
    auto session = find_sftp_session(state, args.u64("sftpId"));
    if (!session) return bridge::Answer::fail(session.error());
    return std::forward<Use>(use)(**session);
}

// A signal kept in reset_cancellations while this lives, for a remote write no command can cancel.
class ResetCancellation {
public:
    static base::Result<ResetCancellation> enter(app::AppState& state) {
        auto signal = std::make_shared<sftp::CancelSignal>();
        auto kept = state.reset_cancellations.lock();
        if (!kept) return std::move(kept).error();
        (*kept)->insert(signal);
        return ResetCancellation(state, std::move(signal));
    }
    ResetCancellation(ResetCancellation&& other) noexcept
        : state_(other.state_), signal_(std::move(other.signal_)) {}
    ResetCancellation& operator=(ResetCancellation&&) = delete;
    ~ResetCancellation() {
        if (!signal_) return;
        if (auto kept = state_.reset_cancellations.lock()) (*kept)->erase(signal_);
    }

    const sftp::CancelSignal& signal() const { return *signal_; }

private:
    ResetCancellation(app::AppState& state, std::shared_ptr<sftp::CancelSignal> signal)
        : state_(state), signal_(std::move(signal)) {}

    app::AppState& state_;
    std::shared_ptr<sftp::CancelSignal> signal_;
};

}  // namespace commands
