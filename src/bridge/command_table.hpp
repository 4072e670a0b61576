#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace bridge {

// How an argument travels in the page's JSON object.
enum class WireType { text, boolean, u16, u32, u64, i64, bytes, text_list, pair_list };

struct ArgSpec {
    std::string_view key;
    WireType type;
    bool optional = false;  // "X or null": a missing key and null both mean no value
};

// pool: a task on the worker pool. input: the serial input lane, which keeps the order in which
// the page sent a connection's keystrokes.
enum class Lane { pool, input };

struct CommandSpec {
    std::string_view name;
    std::vector<ArgSpec> args;
    Lane lane = Lane::pool;
};

// The 49 commands in declaration order.
std::span<const CommandSpec> command_table();

// The entry whose name equals `name` byte for byte, or null.
const CommandSpec* find_command(std::string_view name);

}  // namespace bridge
