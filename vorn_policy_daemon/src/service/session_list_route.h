#pragma once

// sessions.list: the stored sessions, newest first, as many as the request's
// page size asks for (all of them when it names none). Reads the store on
// the request thread, without the policy runtime mutex.

#include <cstdint>

#include "base/json.h"
#include "base/status.h"
#include "service/packets.h"

namespace vorn_policy::store {
class Store;
}

namespace vorn_policy::service {

// page_size: absent means every session (-1).
base::Result<std::int64_t> ReadPageSize(const base::Json& data);

// sessions.list, answered by the dispatcher from the store.
FinalResponse AnswerSessionsList(const RequestFields& request, store::Store* store);

}  // namespace vorn_policy::service
