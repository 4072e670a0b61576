#include "ssh/ssh_connection.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "ssh/ssh_session.hpp"

namespace ssh {

namespace {

constexpr auto check_interval = std::chrono::milliseconds(100);
constexpr auto first_output_wait = std::chrono::seconds(3);
constexpr const char* timeout_text = "Connection timeout: no response from server";

}  // namespace

base::Result<std::unique_ptr<SshConnection>> SshConnection::connect(SshConfig config,
                                                                    base::OwnedThread* winding_down) {
    auto made = Inbox::create();
    if (!made) return std::move(made).error();
    std::shared_ptr<Inbox> inbox = std::move(made).value();
    auto output = std::make_shared<OutputBuffer>();
    auto session_error = std::make_shared<SessionError>();

    // A thread's body is copied, so the config goes behind a pointer, for the worker to move out.
    auto login = std::make_shared<SshConfig>(std::move(config));
    // The worker's last step: "ended" is said only once it has let go of libssh.
    auto started = base::start_thread([login, inbox, output, session_error]() {
        const base::Status run = run_ssh_session(std::move(*login), *inbox, *output);
        if (!run) session_error->set(run.error().chain_text());
        inbox->release_receiver();
        output->set_ended();
    });
    if (!started) return std::move(started).error();
    base::OwnedThread worker = std::move(started).value();

    // Both queues end on every way out but success: the worker stops before it sends a secret or
    // opens anything, and a step that waits for the server is cut short.
    auto give_up = [&](base::Error error) -> base::Result<std::unique_ptr<SshConnection>> {
        inbox->end_input();
        inbox->end_resize();
        if (winding_down != nullptr) {
            *winding_down = std::move(worker);
        } else {
            worker.join();
        }
        return error;
    };

    const auto start = std::chrono::steady_clock::now();
    std::size_t last_length = 0;
    bool mark = false;
    for (;;) {
        std::this_thread::sleep_for(check_interval);
        if (auto failed = session_error->get()) return give_up(base::Error(*failed));
        const std::size_t length = output->size();
        if (length != 0) {
            if (length != last_length) {
                last_length = length;
                mark = false;
            } else if (mark) {
                break;
            } else {
                mark = true;
            }
        }
        if (std::chrono::steady_clock::now() - start > first_output_wait) {
            if (auto failed = session_error->get()) return give_up(base::Error(*failed));
            if (length > 0) break;
            return give_up(base::Error(timeout_text));
        }
    }
    return std::unique_ptr<SshConnection>(new SshConnection(inbox, output, std::move(worker)));
}

SshConnection::~SshConnection() {
    close();
    worker_.join();
}

base::Status SshConnection::write(std::string_view bytes, base::InputDone done) {
    InputBlock block{std::string(bytes), std::move(done)};
    switch (inbox_->push_input(block)) {
        case Inbox::Sent::queued:
            return {};
        case Inbox::Sent::no_sender:
            return base::Error("No active SSH channel");
        case Inbox::Sent::receiver_gone:
            break;
    }
    return base::Error(send_failed_text);
}

base::Result<std::string> SshConnection::read() {
    auto [bytes, ended] = output_->take();
    // A full buffer had stopped the worker reading the channel: tell it there is room again.
    if (bytes.size() >= OutputBuffer::max_bytes) inbox_->wake();
    std::lock_guard<std::mutex> l(utf8_mutex_);
    std::string text = utf8_.decode(bytes);
    if (ended) {
        text += utf8_.finish();
        if (text.empty()) return base::Error("Session ended");
    }
    return text;
}

base::Status SshConnection::resize_pty(std::uint32_t cols, std::uint32_t rows) {
    switch (inbox_->push_resize(PtySize{cols, rows})) {
        case Inbox::Sent::queued:
        case Inbox::Sent::no_sender:
            return {};
        case Inbox::Sent::receiver_gone:
            break;
    }
    return base::Error("Failed to send resize: channel closed");
}

void SshConnection::close() noexcept {
    inbox_->end_input();
    inbox_->end_resize();
}

}  // namespace ssh
