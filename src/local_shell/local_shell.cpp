#include "local_shell/local_shell.hpp"

#include <signal.h>

#include <cstdlib>
#include <vector>

namespace local_shell {

namespace {

using bridge::Error;

// How often an idle writer looks whether its shell has exited by itself, to reap it.
constexpr auto reap_check_interval = std::chrono::seconds(1);
// A shell abandoned during start-up has this long to end after its hang-up before it is left.
constexpr auto abandoned_shell_grace = std::chrono::seconds(2);
// A released shell has this long to end after its hang-up before it is killed.
constexpr auto hung_up_shell_grace = std::chrono::seconds(2);

// The shell's writer thread: writes each block in order, answers it, and once the queue is
// closed lets go of its writer and reaps the shell.
void run_writer(std::shared_ptr<InputQueue> queue, std::shared_ptr<Locked<platform::PtyWriter>> writer,
                std::shared_ptr<platform::ChildProcess> child) {
    while (!queue->closed()) {
        auto block = queue->take(reap_check_interval);
        if (!block) {
            child->try_wait();
            continue;
        }
        bridge::Status written;
        {
            std::lock_guard<std::mutex> l(writer->mutex);
            written = writer->value.write_all(block->bytes, [&] { return !queue->closed(); });
        }
        if (!written && queue->closed()) written = queue->closing_answer();
        block->done(std::move(written));
    }
    writer.reset();
    // The hang-up ends a shell; one that ignores it must not keep its owner waiting.
    if (!child->wait_for(hung_up_shell_grace)) {
        ::kill(child->pid(), SIGKILL);
        child->wait();
    }
}

// Releases what start-up obtained, the pseudo-terminal first so that the shell is hung up.
Error abandon(platform::PtyPair pair, std::unique_ptr<platform::ChildProcess> child, Error error) {
    { [[maybe_unused]] const auto closing = std::move(pair); }
    child->wait_for(abandoned_shell_grace);
    return error;
}

// $SHELL when set and valid UTF-8, taken whole as the program's name; else the login shell.
std::string chosen_shell() {
    const char* value = std::getenv("SHELL");
    if (value != nullptr && platform::is_valid_utf8(value)) return value;
    return platform::login_shell();
}

}  // namespace

bridge::Result<std::string> Output::read() {
    // One pty read stops near 4 KiB (the terminal's own buffer), so read on while output waits:
    // a busy shell hands over a whole piece at each poll.
    std::string bytes;
    bool ended = false;
    while (bytes.size() < max_read_bytes) {
        auto got = pty.read(max_read_bytes - bytes.size());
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
    std::string text = utf8.decode(bytes);
    if (ended) text += utf8.finish();
    return text;
}

void InputQueue::push(std::string bytes, InputDone done) {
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

void InputQueue::close(bridge::Status left) {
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

bridge::Status InputQueue::closing_answer() {
    std::lock_guard<std::mutex> l(mutex_);
    return left_;
}

bridge::Result<std::shared_ptr<LocalShell>> LocalShell::create() {
    const std::string program = chosen_shell();

    auto pair = platform::open_pty(initial_size);
    if (!pair) return pair.error().wrap("Failed to create PTY");

    platform::PtyCommand command(program);
    command.set_env("TERM", shell_term);

    auto spawned = platform::spawn(command, pair->terminal);
    if (!spawned) return spawned.error().wrap("Failed to spawn shell");
    std::unique_ptr<platform::ChildProcess> child = std::move(spawned).value();
    // The shell holds its own terminal side; ours would keep its output from ever ending.
    pair->terminal.reset();

    auto reader = pair->master.clone_reader();
    if (!reader) {
        return abandon(std::move(pair).value(), std::move(child),
                       reader.error().wrap("Failed to clone reader"));
    }
    auto writer = pair->master.take_writer();
    if (!writer) {
        return abandon(std::move(pair).value(), std::move(child),
                       writer.error().wrap("Failed to get writer"));
    }

    std::shared_ptr<LocalShell> shell(new LocalShell());
    shell->master = std::make_shared<Locked<platform::PtyMaster>>(std::move(pair->master));
    shell->reader = std::make_shared<Locked<Output>>(Output(std::move(reader).value()));
    shell->writer = std::make_shared<Locked<platform::PtyWriter>>(std::move(writer).value());
    shell->child = std::move(child);
    shell->input = std::make_shared<InputQueue>();

    // Moved into the writer, not kept by the thread's function: its share of the writer must go when
    // the queue closes.
    auto started =
        bridge::start_thread([queue = shell->input, w = shell->writer, c = shell->child]() mutable {
            run_writer(std::move(queue), std::move(w), std::move(c));
        });
    if (!started) {
        // Nobody will reap the shell: release everything here and give it a moment to end.
        auto unreaped = shell->child;
        shell.reset();
        unreaped->wait_for(abandoned_shell_grace);
        return started.error().wrap("Failed to get writer");
    }
    shell->writer_thread_ = std::move(started).value();
    return shell;
}

std::shared_ptr<LocalShell> LocalShell::ended() {
    return std::shared_ptr<LocalShell>(new LocalShell());
}

bool LocalShell::finished() {
    if (!reader || !child) return false;
    {
        std::lock_guard<std::mutex> l(reader->mutex);
        if (!reader->value.ended()) return false;
    }
    return child->try_wait();
}

LocalShell::~LocalShell() {
    if (input) input->close(Error(not_found_text));
    master.reset();
    reader.reset();
    writer.reset();
    writer_thread_.join();
}

}  // namespace local_shell
