#pragma once

// The page's call message, taken apart on the window's thread without reading its arguments.

#include <optional>
#include <string>

namespace shell {

struct PageCall {
    std::string name;
    std::string args;  // the JSON text of the argument value, unread; empty when the call has none
};

// Splits {"cmd":NAME,"args":VALUE} as the page's transport writes it ("cmd" first, "args" after
// it or left out; white space between tokens allowed). Only the name is decoded, so the work does
// not grow with the arguments; whether they are JSON is for their reader to find out. None when the
// message does not have that shape.
std::optional<PageCall> split_page_call(std::string message);

}  // namespace shell
