/*
 * Copies well-formed input unchanged and hands anything else to to_utf8_lossy().
 */
#include "utils/console.h"

#include "utils/text.h"

namespace qc::utils {

std::string decode_console_output(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return to_utf8_lossy(bytes);
}

}  // namespace qc::utils
