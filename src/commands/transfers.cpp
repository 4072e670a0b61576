/*
 * Answers the transfer commands that add_transfer_handlers puts into the handler table: file
 * upload, its cancellation, file download and folder upload. A file upload shares a CancelSignal
 * with cancel_upload through state.upload_cancellations, keyed by the caller's transferId, so a
 * cancel finds it only while the entry is there. A folder upload takes its signal from
 * ResetCancellation and has no entry in that map. Both uploads emit the same event, one with the
 * session's own counts, the other with a percentage of files.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "commands/handlers.hpp"
#include "commands/sftp_lookup.hpp"
#include "sftp/sftp_session.hpp"

namespace commands {

namespace {

using bridge::Answer;
using bridge::Args;
using bridge::Json;

constexpr const char* progress_event = "upload-progress";

// The signal's entry lives from before the local file is opened to the end, whatever the outcome.
Answer upload_file(app::AppState& state, bridge::EventSink& events, const Args& args) {
    auto session = find_sftp_session(state, args.u64("sftpId"));
    if (!session) return Answer::fail(session.error());
    const std::string& transfer_id = args.text("transferId");
    auto signal = std::make_shared<sftp::CancelSignal>();
    {
        // The braces release the lock before the upload starts; held any longer, it would keep
        // cancel_upload from reaching the signal until the transfer was over.
        auto cancels = state.upload_cancellations.lock();
        if (!cancels) return Answer::fail(cancels.error());
        (**cancels)[transfer_id] = signal;
    }
    // A failure stays in `sent` instead of being returned at once, so that the entry is removed on
    // that path too.
    const auto sent = (*session)->upload_file(
        args.text("localPath"), args.text("remotePath"),
        [&](std::uint64_t uploaded, std::uint64_t total) {
            events.emit(progress_event,
                        Json{{"transferId", transfer_id}, {"uploaded", uploaded}, {"total", total}});
        },
        *signal);
    {
        auto cancels = state.upload_cancellations.lock();
        if (!cancels) return Answer::fail(cancels.error());
        // Under an id used twice at once, whichever upload ends first removes the entry.
        (*cancels)->erase(transfer_id);
    }
    return sent ? Answer::of(Json(*sent)) : Answer::fail(sent.error());
}

Answer cancel_upload(app::AppState& state, const Args& args) {
    std::shared_ptr<sftp::CancelSignal> signal;
    {
        auto cancels = state.upload_cancellations.lock();
        if (!cancels) return Answer::fail(cancels.error());
        const auto it = (*cancels)->find(args.text("transferId"));
        if (it == (*cancels)->end()) return Answer::fail("Transfer not found");
        // The copied shared_ptr keeps the signal alive once the lock is released, even if the
        // upload ends and erases its entry before cancel() runs.
        signal = it->second;
    }
    signal->cancel();  // wakes the upload where it waits: outside the lock
    return Answer::null();
}

Answer download_file(app::AppState& state, const Args& args) {
    return with_session(state, args, [&](sftp::SftpSession& s) {
        const auto got = s.download_file(args.text("remotePath"), args.text("localPath"));
        return got ? Answer::of(Json(*got)) : Answer::fail(got.error());
    });
}

// n / total x 100 in double precision, cut towards zero: 57 of 100 gives 56.
std::uint64_t folder_percent(std::uint64_t done, std::uint64_t total) {
    // Both counts become doubles before the division, so 1 of 3 gives 33 and not 0. Nothing here
    // caps the result at 100.
    const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    // Written as a negation so that NaN, which 0 of 0 gives, is caught as well.
    if (!(percent > 0)) return 0;
    // The bound is 2 to the 64th, the first double too large for the cast below; the infinity from
    // a zero total also ends here.
    if (percent >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(percent);
}

Answer upload_folder(app::AppState& state, bridge::EventSink& events, const Args& args) {
    return with_session(state, args, [&](sftp::SftpSession& s) {
        // `reset` has to outlive the upload, which is given a pointer to its signal.
        auto reset = ResetCancellation::enter(state);
        if (!reset) return Answer::fail(reset.error());
        const auto counted = sftp::count_files(args.text("localPath"));
        // A failed count does not stop the upload: the total becomes 1, and the first file already
        // reports 100.
        const std::uint64_t total = counted ? *counted : 1;
        std::uint64_t done = 0;
        const auto sent = s.upload_folder_with_progress(
            args.text("localPath"), args.text("remotePath"),
            [&](const std::string& relative) {
                // Raised before the event, so the first of four files reports 25 and the fourth
                // 100.
                ++done;
                events.emit(progress_event, Json{{"transferId", args.text("transferId")},
                                                 {"uploaded", folder_percent(done, total)},
                                                 {"total", 100},
                                                 {"currentFile", relative}});
            },
            &reset->signal());
        return sent ? Answer::null() : Answer::fail(sent.error());
    });
}

}  // namespace

// The handlers keep `state` and `events` by reference, so both must outlive the table.
void add_transfer_handlers(bridge::HandlerTable& table, app::AppState& state, bridge::EventSink& events) {
    table.pool["sftp_upload_file"] = [&state, &events](const Args& a) {
        return upload_file(state, events, a);
    };
    table.pool["cancel_sftp_upload"] = [&state](const Args& a) { return cancel_upload(state, a); };
    table.pool["sftp_download_file"] = [&state](const Args& a) { return download_file(state, a); };
    table.pool["sftp_upload_folder"] = [&state, &events](const Args& a) {
        return upload_folder(state, events, a);
    };
}

}  // namespace commands
