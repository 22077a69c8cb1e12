// The table of shared error values by their text: New(text) gives the one shared value for a
// text of the table (system errors, end-of-stream errors, "unmatched checksum") and a fresh plain
// error for any other text. Safe from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace vamu::liberrors {

base::Error New(const std::string& text);
const base::Error& ErrUnmatchedChecksum();

}  // namespace vamu::liberrors
