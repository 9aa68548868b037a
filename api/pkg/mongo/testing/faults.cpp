#include "api/pkg/mongo/testing/faults.h"

#include <mutex>
#include <utility>

#include "api/pkg/mongo/pool.h"

namespace tagstore::mongotesting {

void Faults::InjectCursorFault(const mongo::Client& client, mongo::CursorFault fault) {
  const std::shared_ptr<mongo::internal::Pool>& pool = client.pool_;
  if (!pool) return;
  std::lock_guard<std::mutex> lock(pool->mu);
  pool->cursor_fault = std::move(fault);
}

void Faults::InjectFault(const mongo::Client& client, mongo::OperationFault fault) {
  const std::shared_ptr<mongo::internal::Pool>& pool = client.pool_;
  if (!pool) return;
  std::lock_guard<std::mutex> lock(pool->mu);
  pool->faults.at(static_cast<std::size_t>(fault.operation)) = std::move(fault.error);
  pool->has_faults.store(true, std::memory_order_release);
}

}  // namespace tagstore::mongotesting
