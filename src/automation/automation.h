#pragma once
// The automation component under one name: the action model, the step classes, create_action and
// the flow context.

#include "automation/actions.h"      // IWYU pragma: export
#include "automation/flow_context.h" // IWYU pragma: export
