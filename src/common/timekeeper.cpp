/*
 * Keeps the process-wide time keeper pointer in an atomic, without owning it.
 */
#include "common/timekeeper.h"

#include <atomic>

namespace zf {
namespace {
std::atomic<TimeKeeper*> g_keeper{nullptr};
}

TimeKeeper* timeKeeper() { return g_keeper.load(); }
void setTimeKeeper(TimeKeeper* keeper) { g_keeper.store(keeper); }

}  // namespace zf
