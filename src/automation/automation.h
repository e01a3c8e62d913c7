#pragma once
// The automation component under one name: the action model, the step classes, create_action,
// the flow context and the flow runner.

#include "automation/actions.h"      // IWYU pragma: export
#include "automation/flow_context.h" // IWYU pragma: export
#include "automation/flow_runner.h"  // IWYU pragma: export
