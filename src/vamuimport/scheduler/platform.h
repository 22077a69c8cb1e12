// The platform's services as the program gives them to the scheduler: the bucket-record client,
// the bucket-configuration client and the resource-service client. Built once at start.
#pragma once

#include "vamuimport/scheduler/services.h"

namespace vamu::scheduler {

// The services over the platform's clients (the real clock, the source factory).
Services PlatformServices();

}  // namespace vamu::scheduler
