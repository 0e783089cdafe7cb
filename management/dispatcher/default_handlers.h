// The dispatch table of the management service: every work item type's handler from its own
// library. Immutable once made; safe from any thread.
#pragma once

#include "management/dispatcher/dispatcher.h"

WorkItemHandlers DefaultWorkItemHandlers();
