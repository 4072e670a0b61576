#include "database/database.hpp"
#include "database/statement.hpp"

namespace database {

Status Database::transaction(const std::function<Status()>& body) {
    if (auto s = exec_sql(conn(), "BEGIN DEFERRED"); !s) return s;
    Status done = body();
    if (done) done = exec_sql(conn(), "COMMIT");
    // A failed statement may already have ended the transaction; the rollback's own failure
    // then says nothing new.
    if (!done) (void)exec_sql(conn(), "ROLLBACK");
    return done;
}

Status Database::update_orders(const char* sql, std::int64_t user_id, const OrderList& orders) {
    return transaction([&]() -> Status {
        for (const auto& [id, order] : orders) {
            auto q = Query::prepare(conn(), sql);
            if (!q) return std::move(q).error();
            if (auto s = q->bind(1, order).bind(2, id).bind(3, user_id).run(); !s) return s;
        }
        return {};
    });
}

}  // namespace database
