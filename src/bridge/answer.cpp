#include "bridge/answer.hpp"

namespace bridge {

std::string Answer::dump() const {
    const Json& j = ok ? value : Json(failure);
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Answer::envelope() const {
    return std::string(ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + dump() + "}";
}

Json bytes_json(const Bytes& bytes) {
    Json out = Json::array();
    for (auto b : bytes) out.push_back(b);
    return out;
}

}  // namespace bridge
