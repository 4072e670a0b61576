#include "local_shell/local_shell.hpp"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/utf8.hpp"

namespace local_shell {

namespace {

using base::Error;

// How often an idle writer looks whether its shell has exited by itself, to reap it.
constexpr auto reap_check_interval = std::chrono::seconds(1);
// A shell abandoned during start-up has this long to end after its hang-up before it is left.
constexpr auto abandoned_shell_grace = std::chrono::seconds(2);
// A released shell has this long to end after its hang-up before it is killed.
constexpr auto hung_up_shell_grace = std::chrono::seconds(2);

// Blocks of input, in the order given, for the shell's writer thread.
class InputQueue {
public:
    struct Block {
        std::string bytes;
        base::InputDone done;
    };

    // Queues the block; once the queue is closed the block is answered at once with the
    // queue's closing answer.
    void push(std::string bytes, base::InputDone done);
    // The next block, waiting at most `limit`; none on time-out or once closed.
    std::optional<Block> take(std::chrono::milliseconds limit);
    // Ends the queue: blocks still queued, or pushed later, are answered `left`. A second call
    // changes nothing.
    void close(base::Status left);
    bool closed();
    // What input answers once the queue is closed.
    base::Status closing_answer();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Block> blocks_;
    bool closed_ = false;
    base::Status left_;
};

void InputQueue::push(std::string bytes, base::InputDone done) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (!closed_) {
            blocks_.push_back({std::move(bytes), std::move(done)});
            wake_.notify_one();
            return;
        }
    }
    done(closing_answer());
}

std::optional<InputQueue::Block> InputQueue::take(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mutex_);
    wake_.wait_for(l, limit, [this] { return closed_ || !blocks_.empty(); });
    if (closed_ || blocks_.empty()) return std::nullopt;
    Block block = std::move(blocks_.front());
    blocks_.pop_front();
    return block;
}

void InputQueue::close(base::Status left) {
    std::deque<Block> queued;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (closed_) return;
        closed_ = true;
        left_ = left;
        queued.swap(blocks_);
        wake_.notify_all();
    }
    for (auto& block : queued) block.done(left);
}

bool InputQueue::closed() {
    std::lock_guard<std::mutex> l(mutex_);
    return closed_;
}

base::Status InputQueue::closing_answer() {
    std::lock_guard<std::mutex> l(mutex_);
    return left_;
}

// The shell's writer thread: writes each block in order and answers it, and reaps a shell that
// exits by itself, until the queue is closed.
void run_writer(InputQueue& queue, const platform::PtyMaster& pty, platform::ChildProcess& child) {
    while (!queue.closed()) {
        auto block = queue.take(reap_check_interval);
        if (!block) {
            child.try_wait();
            continue;
        }
        base::Status written = pty.write_all(block->bytes, [&] { return !queue.closed(); });
        if (!written && queue.closed()) written = queue.closing_answer();
        block->done(std::move(written));
    }
}

// $SHELL when set and valid UTF-8, taken whole as the program's name; else the login shell.
std::string chosen_shell() {
    const char* value = std::getenv("SHELL");
    if (value != nullptr && platform::is_valid_utf8(value)) return value;
    return platform::login_shell();
}

}  // namespace

// What a shell holds while it runs. The writer thread borrows the queue, the pseudo-terminal and
// the child; its owner joins it before any of them goes.
struct LocalShell::Running {
    Running(platform::PtyMaster master, std::unique_ptr<platform::ChildProcess> process)
        : pty(std::move(master)), child(std::move(process)) {}

    platform::PtyMaster pty;  // its reading side guarded by read_mutex; written by the writer alone
    std::mutex read_mutex;
    platform::Utf8Stream utf8;  // guarded by read_mutex
    std::unique_ptr<platform::ChildProcess> child;
    InputQueue input;
    base::OwnedThread writer;
};

base::Result<std::unique_ptr<LocalShell>> LocalShell::create() {
    const std::string program = chosen_shell();

    auto pair = platform::open_pty(initial_size);
    if (!pair) return pair.error().wrap("Failed to create PTY");

    platform::PtyCommand command(program);
    command.set_env("TERM", shell_term);

    auto spawned = platform::spawn(command, pair->terminal);
    if (!spawned) return spawned.error().wrap("Failed to spawn shell");
    // The shell holds its own terminal side; ours would keep its output from ever ending.
    pair->terminal.reset();

    auto running = std::make_unique<Running>(std::move(pair->master), std::move(spawned).value());
    auto started = base::start_thread([r = running.get()] { run_writer(r->input, r->pty, *r->child); });
    if (!started) {
        // Nobody will reap the shell: release everything here, the pseudo-terminal first so that
        // the shell is hung up, and give it a moment to end.
        const std::unique_ptr<platform::ChildProcess> unreaped = std::move(running->child);
        running.reset();
        unreaped->wait_for(abandoned_shell_grace);
        return started.error().wrap("Failed to get writer");
    }
    running->writer = std::move(started).value();
    return std::unique_ptr<LocalShell>(new LocalShell(std::move(running)));
}

LocalShell::LocalShell(std::unique_ptr<Running> running) : running_(std::move(running)) {}

LocalShell::~LocalShell() {
    if (!running_) return;
    running_->input.close(Error(not_found_text));
    // A write that waits for room gives up once the queue is closed.
    running_->writer.join();
    // Closing the pseudo-terminal hangs the shell up; one that ignores it must not keep its owner
    // waiting.
    const std::unique_ptr<platform::ChildProcess> child = std::move(running_->child);
    running_.reset();
    if (!child->wait_for(hung_up_shell_grace)) {
        ::kill(child->pid(), SIGKILL);
        child->wait();
    }
}

void LocalShell::write(std::string bytes, base::InputDone done) {
    if (!running_) {
        done({});
        return;
    }
    running_->input.push(std::move(bytes), std::move(done));
}

base::Result<std::string> LocalShell::read() {
    if (!running_) return std::string();
    std::lock_guard<std::mutex> l(running_->read_mutex);
    // One pty read stops near 4 KiB (the terminal's own buffer), so read on while output waits:
    // a busy shell hands over a whole piece at each poll.
    std::string bytes;
    bool ended = false;
    while (bytes.size() < max_read_bytes) {
        auto got = running_->pty.read(max_read_bytes - bytes.size());
        if (!got) {
            // What was read is handed over; the failure comes back with the next read.
            if (bytes.empty()) return std::move(got).error();
            break;
        }
        if (got->ended) {
            ended = true;
            break;
        }
        if (got->bytes.empty()) break;
        bytes += got->bytes;
    }
    std::string text = running_->utf8.decode(bytes);
    if (ended) text += running_->utf8.finish();
    return text;
}

base::Status LocalShell::resize_pty(std::uint32_t cols, std::uint32_t rows) {
    if (!running_) return {};
    return running_->pty.resize(
        platform::PtySize{static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols), 0, 0});
}

std::unique_ptr<LocalShell> LocalShell::release_if_finished() {
    if (!running_) return nullptr;
    {
        std::lock_guard<std::mutex> l(running_->read_mutex);
        if (!running_->pty.ended()) return nullptr;
    }
    if (!running_->child->try_wait()) return nullptr;
    // Input still queued reaches no program, as on the ended terminal.
    running_->input.close({});
    return std::unique_ptr<LocalShell>(new LocalShell(std::move(running_)));
}

pid_t LocalShell::pid() const {
    return running_ ? running_->child->pid() : -1;
}

}  // namespace local_shell
