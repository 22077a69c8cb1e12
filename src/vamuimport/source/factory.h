// The source factory: builds the kind of source that src_type names. Called once by the
// scheduler's set-up; keeps no state.
#pragma once

#include <memory>

#include "vamuimport/model/config.h"
#include "vamuimport/source/source.h"

namespace vamu::source {

// src_type compared exactly: "S3", "oss", "http", "local" and "tovix". Each kind gets its own copy of the settings.
// Any other value logs "unknown srcType =>" at error level and panics.
std::unique_ptr<Source> New(const model::Src& src);

}  // namespace vamu::source
