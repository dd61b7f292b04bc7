#pragma once

// Planning of a reconcile: the actions that bring one shared policy from
// its current state to the goal its remaining owners need. Pure functions,
// no store, no failures. A policy beyond its goal is never stepped back a
// stage at a time: it is rolled back fully and taken forward again.

#include <cstdint>
#include <string>
#include <vector>

#include "store/states.h"
#include "store/store.h"

namespace vorn_policy::policy {

// Action names (PolicyActionName texts) in the order they are to run; empty
// when the policy already stands where the goal wants it.
using ReconcilePlan = std::vector<std::string>;

// The goal itself when it lies in 1..6, else 0 (CREATED). Goals are always
// compared through it.
std::int32_t ClampGoal(std::int32_t goal);
inline std::int32_t ClampGoal(store::SessionStatus goal) { return ClampGoal(static_cast<std::int32_t>(goal)); }

// How far a state has come as the planner counts it: like PolicyStageRank,
// except that the four monitor states rank 6 (a stage beyond COMMITTED).
int ReconcileReachedRank(store::PolicyState state);

// "backup" and every following stage action up to the goal's own, for goals
// BACKED_UP..MONITORED_COMMITTED; nothing otherwise.
void AppendActionsFromBackup(ReconcilePlan& plan, store::SessionStatus goal);

// Nothing for CREATED; else "pre_check" followed by AppendActionsFromBackup.
void AppendActionsFromPreCheck(ReconcilePlan& plan, store::SessionStatus goal);

// The plan for a policy at or below its goal: resume where it stands.
ReconcilePlan PlanForwardActions(store::PolicyState state, store::SessionStatus goal);

// The entry point: rollback first when the policy stands beyond the goal or
// in ROLLBACK_FAILED, else the forward plan.
ReconcilePlan PlanReconcileActions(store::PolicyState state, store::SessionStatus goal);

}  // namespace vorn_policy::policy
